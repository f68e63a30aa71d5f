// A network simulated in the test's own process, on a virtual clock: a
// sender's core at one end (selective repeat's or stop-and-wait's), a
// receiver of the same protocol built from the library's reordering window
// and proof at the other, and between them two directions, each with its
// rate, delay, queue, seeded loss, reordering, duplication and outages. No
// socket and no real time: a transfer of seconds or minutes runs in
// milliseconds, so a test can sweep thousands. The simulator drives a core
// as the protocol's own driver does: it sends what poll() returns, listens
// for as long as wait() says, hands over a batch of what arrived (one
// datagram for stop-and-wait), and sleeps through a pause without
// listening, what arrives meanwhile waiting on the "socket".
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ft/chunks.hpp"
#include "ft/packet.hpp"
#include "ft/path_share.hpp"
#include "ft/proof.hpp"
#include "ft/reorder_window.hpp"
#include "ft/rtt.hpp"
#include "ft/selective_repeat_sender.hpp"
#include "ft/send_events.hpp"
#include "ft/stop_and_wait_sender.hpp"

namespace testing_support {

// One direction of the path.
struct Direction {
    double rate = 0;                                         // bytes a second on the wire; 0: no limit
    double delay = 0;                                        // one way, seconds
    std::size_t queue = std::numeric_limits<std::size_t>::max();  // bytes waiting for the wire at most
    double loss = 0;                                         // chance a datagram is lost
    double reorder = 0;                                      // chance it is held back `reorder_by` seconds
    double reorder_by = 0.002;
    double duplicate = 0;                                    // chance it arrives twice
    std::vector<std::pair<double, double>> outages;          // [from, to): everything is dropped
};

enum class Protocol { selective_repeat, stop_and_wait };

struct Scenario {
    Protocol protocol = Protocol::selective_repeat;
    std::size_t file_bytes = 1 << 20;
    // What the acceptance offered: a proof and this window (0: nothing, the
    // fixed window of a peer that takes nothing up). Stop-and-wait uses the
    // proof alone.
    std::size_t offered_window = 0;
    std::size_t receive_window = 4096;  // what the receiver's word says
    ft::SendPolicy policy{.fast_retransmit = true, .ride_out_outages = true};
    double silence_limit = 30.0;  // both ends'; stop-and-wait's own is 10 s
    Direction forward;  // sender to receiver
    Direction back;     // receiver to sender
    std::uint32_t seed = 1;
    double give_up_at = 3600;  // simulated seconds: a transfer still going then has hung
    // Selective repeat: a receiver that acknowledges at most once every this
    // many seconds (the proof shown, then one ACK now and then): 0 for a
    // real one.
    double ack_interval = 0;
    // Selective repeat: a receiver that also acknowledges this many
    // positions past each DATA it gets, received or not: an optimistic one,
    // after more than the path carries. 0 for a real one.
    std::size_t ack_ahead = 0;
    // Selective repeat: another transfer to the same host is under way, so
    // this one keeps its part of the slack and makes way with the other.
    bool shared = false;
};

struct Outcome {
    bool sender_done = false;     // the sender's FIN phase ended
    std::string sender_failure;   // what it failed with, when it did
    bool receiver_done = false;   // the receiver took the FIN
    bool receiver_gave_up = false;
    bool identical = false;       // the receiver holds exactly the file
    double elapsed = 0;           // until both ends stopped
    double stored_at = 0;         // when the receiver had the whole file
    std::size_t data_sent = 0;    // DATA datagrams, first sends and resends
    std::size_t resends = 0;
    std::size_t resent_after_ack = 0;  // resends of a position the sender knew acknowledged
    std::array<std::size_t, 4> resends_by_cause{};  // by ft::ResendCause
    std::size_t duplicates = 0;  // DATA the receiver had already: resends that were not needed
    std::size_t dropped = 0;     // datagrams the path dropped, either way
    std::size_t receiver_acks = 0;   // ACKs of DATA the receiver sent
    std::size_t sent_datagrams = 0;  // everything the sender sent
    double most_bytes_in_a_second = 0;  // over any one-second stretch of the sender's sends
    bool hung = false;
};

namespace detail {

// The receiver: takes DATA into the library's reordering window and
// acknowledges each, shows the proof the sender offered, and ends at a FIN
// that counts what it stored.
class Receiver {
public:
    Receiver(const Scenario& s, std::uint32_t proof_value)
        : window_(s.offered_window ? ft::bounded_window(std::min(s.receive_window, s.offered_window))
                                   : ft::WINDOW_SIZE),
          proof_(s.offered_window ? std::optional<std::uint32_t>(proof_value) : std::nullopt),
          word_(ft::word_datagram(proof_.outgoing(),
                                  s.offered_window ? static_cast<std::uint16_t>(window_.capacity()) : 0, {})),
          silence_limit_(s.silence_limit),
          ack_interval_(s.ack_interval),
          ack_ahead_(s.ack_ahead) {}

    template <typename Send>
    void start(double at, Send&& send) {
        heard_at_ = at;
        if (proof_.recognised()) send(ft::ByteView(word_));
    }
    template <typename Send>
    void on_datagram(ft::ByteView data, double at, Send&& send) {
        if (done_) return;
        const auto p = proof_.parse(data);
        if (proof_.take_unheard()) {
            send(ft::ByteView(word_));
            return;
        }
        if (!p) return;
        heard_at_ = at;
        if (ft::is_fin(*p)) {
            if (p->seq != window_.base()) return;
            const auto ack = ft::ack_datagram(p->seq, proof_.outgoing());
            send(ft::ByteView(ack));
            done_ = true;
            return;
        }
        if (!ft::is_data(*p)) return;
        // The simulated files stay below 65536 chunks: a number is a position.
        if (seen_.size() <= p->seq) seen_.resize(p->seq + 1u);
        if (seen_[p->seq]) ++duplicates_;
        seen_[p->seq] = true;
        switch (window_.place(p->seq)) {
            case ft::ReorderWindow::Place::window:
                window_.take(p->seq, p->payload,
                             [this](std::uint16_t, ft::ByteView payload) { file_.insert(file_.end(), payload.begin(), payload.end()); });
                [[fallthrough]];
            case ft::ReorderWindow::Place::previous: {
                if (ack_interval_ > 0 && at - last_ack_ < ack_interval_) break;
                last_ack_ = at;
                ++acks_;
                const auto ack = ft::ack_datagram(p->seq, proof_.outgoing());
                send(ft::ByteView(ack));
                for (std::size_t k = 1; k <= ack_ahead_; ++k) {
                    const auto ahead = static_cast<std::uint16_t>(p->seq + k);
                    if (ahead < seen_.size() && seen_[ahead]) continue;
                    const auto lie = ft::ack_datagram(ahead, proof_.outgoing());
                    send(ft::ByteView(lie));
                }
                break;
            }
            case ft::ReorderWindow::Place::outside: break;
        }
    }
    bool done() const { return done_; }
    bool gave_up(double at) const { return !done_ && at - heard_at_ >= silence_limit_; }
    double deadline() const { return done_ ? std::numeric_limits<double>::infinity() : heard_at_ + silence_limit_; }
    const ft::Bytes& file() const { return file_; }
    std::size_t duplicates() const { return duplicates_; }
    std::size_t acks() const { return acks_; }

private:
    ft::ReorderWindow window_;
    ft::SenderProof proof_;
    ft::Bytes word_;
    double silence_limit_;
    double ack_interval_;
    std::size_t ack_ahead_;
    double last_ack_ = -std::numeric_limits<double>::infinity();
    std::size_t acks_ = 0;
    double heard_at_ = 0;
    bool done_ = false;
    ft::Bytes file_;
    std::size_t duplicates_ = 0;
    std::vector<bool> seen_;
};

// Stop-and-wait's receiver: one expected number, alternating; every DATA
// answered to the sender, with its own number when it was the expected
// one and with the other number otherwise; a FIN answered with ACK 0.
class StopAndWaitReceiver {
public:
    StopAndWaitReceiver(const Scenario& s, std::uint32_t proof_value)
        : proof_(s.offered_window ? std::optional<std::uint32_t>(proof_value) : std::nullopt),
          word_(ft::word_datagram(proof_.outgoing(), 0, {})),
          silence_limit_(s.silence_limit) {}

    template <typename Send>
    void start(double at, Send&& send) {
        heard_at_ = at;
        if (proof_.recognised()) send(ft::ByteView(word_));
    }
    template <typename Send>
    void on_datagram(ft::ByteView data, double at, Send&& send) {
        if (done_) return;
        const auto p = proof_.parse(data);
        if (proof_.take_unheard()) {
            send(ft::ByteView(word_));
            return;
        }
        if (!p) return;
        heard_at_ = at;
        if (ft::is_fin(*p)) {
            const auto ack = ft::ack_datagram(0, proof_.outgoing());
            send(ft::ByteView(ack));
            done_ = true;
            return;
        }
        if (!ft::is_data(*p)) return;
        std::uint16_t answer = static_cast<std::uint16_t>(1 - expected_);
        if (p->seq == expected_) {
            file_.insert(file_.end(), p->payload.begin(), p->payload.end());
            answer = expected_;
            expected_ = static_cast<std::uint16_t>(1 - expected_);
        } else {
            ++duplicates_;
        }
        ++acks_;
        const auto ack = ft::ack_datagram(answer, proof_.outgoing());
        send(ft::ByteView(ack));
    }
    bool done() const { return done_; }
    bool gave_up(double at) const { return !done_ && at - heard_at_ >= silence_limit_; }
    double deadline() const { return done_ ? std::numeric_limits<double>::infinity() : heard_at_ + silence_limit_; }
    const ft::Bytes& file() const { return file_; }
    std::size_t duplicates() const { return duplicates_; }
    std::size_t acks() const { return acks_; }

private:
    ft::SenderProof proof_;
    ft::Bytes word_;
    double silence_limit_;
    std::uint16_t expected_ = 0;
    std::size_t acks_ = 0;
    double heard_at_ = 0;
    bool done_ = false;
    ft::Bytes file_;
    std::size_t duplicates_ = 0;
};

// What the sender reports, checked as it happens.
class Watch final : public ft::SendObserver {
public:
    void sent(std::size_t, std::size_t) override { ++sent_first; }
    void acked(std::size_t pos, std::size_t) override { acked_.insert(pos); }
    void resent(std::size_t pos, ft::ResendCause cause, int, bool) override {
        ++resends;
        ++by_cause[static_cast<std::size_t>(cause)];
        if (acked_.count(pos)) ++resent_after_ack;
    }
    std::size_t sent_first = 0;
    std::size_t resends = 0;
    std::array<std::size_t, 4> by_cause{};
    std::size_t resent_after_ack = 0;

private:
    std::set<std::size_t> acked_;
};

}  // namespace detail

namespace detail {

// Runs `sender` against `receiver` through the scenario's path until both
// have stopped, and says how it went.
template <typename Core, typename Rx>
Outcome run(const Scenario& s, Core& sender, Rx& receiver, const Watch& watch, const ft::Bytes& file,
            std::mt19937& random) {
    // Datagrams on their way, earliest first.
    struct Flight {
        double at;
        std::uint64_t order;
        bool to_receiver;
        ft::Bytes data;
        bool operator>(const Flight& o) const { return at > o.at || (at == o.at && order > o.order); }
    };
    std::priority_queue<Flight, std::vector<Flight>, std::greater<>> flights;
    std::uint64_t order = 0;
    std::size_t dropped = 0;
    struct Wire {
        double free_at = 0;
    } wires[2];
    const auto transmit = [&](bool to_receiver, ft::ByteView data, double at) {
        const Direction& d = to_receiver ? s.forward : s.back;
        Wire& w = wires[to_receiver ? 0 : 1];
        for (const auto& [from, to] : d.outages)
            if (at >= from && at < to) return void(++dropped);
        double leaves = at;
        if (d.rate > 0) {
            const double start = std::max(at, w.free_at);
            if ((start - at) * d.rate + static_cast<double>(data.size()) > static_cast<double>(d.queue)) return void(++dropped);
            w.free_at = start + static_cast<double>(data.size()) / d.rate;
            leaves = w.free_at;
        }
        if (std::bernoulli_distribution(d.loss)(random)) return void(++dropped);
        double arrives = leaves + d.delay;
        if (std::bernoulli_distribution(d.reorder)(random)) arrives += d.reorder_by;
        flights.push({arrives, order++, to_receiver, ft::Bytes(data.begin(), data.end())});
        if (std::bernoulli_distribution(d.duplicate)(random))
            flights.push({arrives + 1e-5, order++, to_receiver, ft::Bytes(data.begin(), data.end())});
    };

    Outcome out;
    double t = 0;
    receiver.start(t, [&](ft::ByteView d) { transmit(false, d, t); });

    // What reached the sender's socket and was not read yet: it reads a
    // batch per receive, one datagram for stop-and-wait, and nothing while
    // it sleeps through a pacing pause.
    std::deque<ft::Bytes> inbox;
    const auto read = [&] {
        for (std::size_t n = 0; n < Core::BATCH && !inbox.empty(); ++n) {
            sender.on_datagram(inbox.front(), t);
            inbox.pop_front();
        }
    };
    const auto pause = [&]() -> std::optional<double> {
        if constexpr (requires { sender.pause(t); }) return sender.pause(t);
        return std::nullopt;
    };

    std::vector<std::pair<double, std::size_t>> sends;  // what the sender sent: when, how many bytes
    double closed_port_at = std::numeric_limits<double>::infinity();  // when the sender hears the port is closed
    bool refused = false;  // the kernel's word, for the sender's next receive
    for (std::size_t steps = 0;; ++steps) {
        if (!sender.finished()) {
            for (auto batch = sender.poll(t); !batch.empty(); batch = sender.poll(t)) {
                for (const ft::ByteView d : batch) {
                    sends.emplace_back(t, d.size());
                    transmit(true, d, t);
                }
            }
        }
        const bool sender_over = sender.finished();
        const bool receiver_over = receiver.done() || receiver.gave_up(t);
        if (sender_over && receiver_over) break;
        if (t > s.give_up_at || steps > 50'000'000) {
            out.hung = true;
            break;
        }
        const std::optional<double> paused = sender_over ? std::nullopt : pause();
        const bool listening = !sender_over && !paused;
        if (listening && !inbox.empty()) {
            read();
            continue;
        }
        double next = flights.empty() ? std::numeric_limits<double>::infinity() : flights.top().at;
        double wake = std::numeric_limits<double>::infinity();
        if (!sender_over) wake = t + (paused ? *paused : sender.wait(t));
        next = std::min(next, wake);
        if (!receiver_over) next = std::min(next, receiver.deadline());
        next = std::min(next, closed_port_at);
        if (next == std::numeric_limits<double>::infinity()) break;
        t = std::max(t, next);
        while (!flights.empty() && flights.top().at <= t) {
            Flight f = flights.top();
            flights.pop();
            if (f.to_receiver && receiver.done()) {
                // Its port is closed once it has the file: the kernel says so
                // to the sender, as an ICMP error a while later.
                closed_port_at = std::min(closed_port_at, t + s.back.delay);
            } else if (f.to_receiver) {
                receiver.on_datagram(f.data, t, [&](ft::ByteView d) { transmit(false, d, t); });
                if (receiver.done()) out.stored_at = t;
            } else if (!sender.finished()) {
                inbox.push_back(std::move(f.data));
            }
        }
        if (closed_port_at <= t) {
            refused = true;
            closed_port_at = std::numeric_limits<double>::infinity();
        }
        if (!listening || sender.finished()) continue;
        if (refused) {
            sender.on_receive_error(std::make_error_code(std::errc::connection_refused), t);
            refused = false;
        } else if (!inbox.empty()) {
            read();
        } else if (t >= wake) {
            if constexpr (requires { sender.on_timeout(t); }) sender.on_timeout(t);
        }
    }

    out.elapsed = t;
    out.sender_done = sender.phase() == Core::Phase::done;
    if (const auto failure = sender.failure()) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            out.sender_failure = e.what();
        }
    }
    out.receiver_done = receiver.done();
    out.receiver_gave_up = !receiver.done();
    out.identical = receiver.done() && receiver.file() == file;
    out.data_sent = watch.sent_first + watch.resends;
    out.resends = watch.resends;
    out.resends_by_cause = watch.by_cause;
    out.duplicates = receiver.duplicates();
    out.receiver_acks = receiver.acks();
    out.sent_datagrams = sends.size();
    out.dropped = dropped;
    out.resent_after_ack = watch.resent_after_ack;
    // Every stretch of a second that starts at a send, as a sliding sum.
    double bytes = 0;
    for (std::size_t i = 0, j = 0; i < sends.size(); ++i) {
        for (; j < sends.size() && sends[j].first < sends[i].first + 1.0; ++j) bytes += static_cast<double>(sends[j].second);
        out.most_bytes_in_a_second = std::max(out.most_bytes_in_a_second, bytes);
        bytes -= static_cast<double>(sends[i].second);
    }
    return out;
}

}  // namespace detail

// Runs one transfer of a file of random bytes through the scenario.
inline Outcome simulate(const Scenario& s) {
    std::mt19937 random(s.seed);
    ft::Bytes file(s.file_bytes);
    for (auto& b : file) b = static_cast<std::uint8_t>(random());
    ft::ChunkList chunks;
    for (std::size_t at = 0, i = 0; at < file.size(); at += ft::MAX_PAYLOAD, ++i)
        chunks.emplace_back(i, ft::Bytes(file.begin() + static_cast<std::ptrdiff_t>(at),
                                         file.begin() + static_cast<std::ptrdiff_t>(std::min(file.size(), at + ft::MAX_PAYLOAD))));
    const std::uint32_t proof_value = 0x5A17C0DE;
    ft::Offer offer;
    if (s.offered_window) {
        offer.proof = proof_value;
        offer.window = static_cast<std::uint16_t>(s.offered_window);
    }

    detail::Watch watch;
    ft::RttEstimator rtt;
    ft::ChunkSource source(chunks);
    if (s.protocol == Protocol::stop_and_wait) {
        ft::StopAndWaitSender sender(source, offer, {s.policy, s.silence_limit, 20}, rtt, watch, 0);
        detail::StopAndWaitReceiver receiver(s, proof_value);
        return detail::run(s, sender, receiver, watch, file, random);
    }
    ft::PathShare path;
    const ft::PathShare::Member other(path);  // the other transfer, which sends nothing here
    ft::SelectiveRepeatSender sender(source, offer, {s.policy, s.silence_limit, 20, s.seed, s.shared ? &path : nullptr},
                                     rtt, watch, 0);
    detail::Receiver receiver(s, proof_value);
    return detail::run(s, sender, receiver, watch, file, random);
}

}  // namespace testing_support
