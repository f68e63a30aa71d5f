// Many selective-repeat transfers at once through one simulated bottleneck,
// on a virtual clock: each flow's sender core and receiver as in
// simulated_network.hpp, their DATA sharing one wire and its drop-tail
// queue towards the receivers, each ACK on its own uncongested way back.
// What a many-flow run on a real link shows (the share each flow gets, the
// link kept busy, the queue they hold between them) comes out in
// milliseconds of real time and is the same at every run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "simulated_network.hpp"

namespace testing_support {

struct SharedLink {
    std::size_t flows = 8;
    std::size_t file_bytes = 1 << 20;  // each flow's
    double rate = 12.5e6;              // bytes a second towards the receivers
    double delay = 0.025;              // one way, each way
    std::size_t queue = 625'000;       // bytes waiting for the wire at most
    double start_spread = 0.01;        // the flows start evenly over this long
    std::size_t window = 4096;         // offered and asked by every flow
    std::uint32_t seed = 1;
    double give_up_at = 600;
    // The flows share what serve's transfers to one host share (PathShare).
    bool shared = true;
    // The first this many flows have a receiver that also acknowledges 1,024
    // positions past each DATA it gets: optimistic, after more than the path
    // carries.
    std::size_t optimistic = 0;
    // One way, added to every other flow's path both ways: flows whose paths
    // differ beyond the shared bottleneck.
    double odd_extra_delay = 0;
};

struct SharedOutcome {
    std::vector<double> rates;  // each flow's file bytes a second, start to the whole file stored
    std::vector<std::string> failures;  // each flow's sender's, empty where it did not fail
    bool all_identical = false;
    bool hung = false;
    double elapsed = 0;          // until the last flow had its file
    double carried = 0;          // file bytes of all flows over that time, a share of the link's rate
    double jain = 0;             // Jain's fairness index of the rates
    double queue_median = 0;     // seconds the DATA waited for the wire
    double queue_p95 = 0;
};

namespace detail {

// One flow: its file, its sender core and its receiver, and what the
// sender's driver does between polls.
struct SharedFlow {
    SharedFlow(const SharedLink& link, std::size_t index, std::mt19937& random, ft::PathShare* path)
        : scenario(flow_scenario(link, index)), file(link.file_bytes) {
        for (auto& b : file) b = static_cast<std::uint8_t>(random());
        for (std::size_t at = 0, i = 0; at < file.size(); at += ft::MAX_PAYLOAD, ++i)
            chunks.emplace_back(i, ft::Bytes(file.begin() + static_cast<std::ptrdiff_t>(at),
                                             file.begin() + static_cast<std::ptrdiff_t>(
                                                                std::min(file.size(), at + ft::MAX_PAYLOAD))));
        source = std::make_unique<ft::ChunkSource>(chunks);
        offer.proof = PROOF + static_cast<std::uint32_t>(index);
        offer.window = static_cast<std::uint16_t>(link.window);
        started = link.start_spread * static_cast<double>(index) / static_cast<double>(link.flows);
        sender = std::make_unique<ft::SelectiveRepeatSender>(
            *source, offer, ft::SelectiveRepeatSender::Settings{scenario.policy, scenario.silence_limit, 20, scenario.seed, path},
            rtt, watch, started);
        receiver = std::make_unique<Receiver>(scenario, *offer.proof);
        wake = started;
    }

    static Scenario flow_scenario(const SharedLink& link, std::size_t index) {
        Scenario s;
        s.offered_window = link.window;
        s.receive_window = link.window;
        s.seed = link.seed * 1000 + static_cast<std::uint32_t>(index);
        if (index < link.optimistic) s.ack_ahead = 1024;
        return s;
    }

    static constexpr std::uint32_t PROOF = 0x5A17C0DE;
    Scenario scenario;
    ft::Bytes file;
    ft::ChunkList chunks;
    std::unique_ptr<ft::ChunkSource> source;
    ft::Offer offer;
    Watch watch;
    ft::RttEstimator rtt;
    std::unique_ptr<ft::SelectiveRepeatSender> sender;
    std::unique_ptr<Receiver> receiver;
    std::deque<ft::Bytes> inbox;  // ACKs that reached the sender's socket, not read yet
    double started = 0;
    double wake = 0;       // when the sender's wait runs out
    double stored_at = -1;  // when the receiver had the whole file
};

}  // namespace detail

inline SharedOutcome simulate_shared(const SharedLink& link) {
    std::mt19937 random(link.seed);
    // Every flow is a transfer to the same host, as serve's to a client
    // that fetches several files at once.
    ft::PathShare path;
    std::vector<std::unique_ptr<detail::SharedFlow>> flows;
    for (std::size_t i = 0; i < link.flows; ++i)
        flows.push_back(std::make_unique<detail::SharedFlow>(link, i, random, link.shared ? &path : nullptr));

    struct Flight {
        double at;
        std::uint64_t order;
        std::size_t flow;
        bool to_receiver;
        ft::Bytes data;
        bool operator>(const Flight& o) const { return at > o.at || (at == o.at && order > o.order); }
    };
    std::priority_queue<Flight, std::vector<Flight>, std::greater<>> flights;
    std::uint64_t order = 0;
    double wire_free_at = 0;
    std::vector<double> waits;
    const auto extra = [&](std::size_t flow) { return flow % 2 ? link.odd_extra_delay : 0.0; };
    const auto forward = [&](std::size_t flow, ft::ByteView d, double at) {
        const double start = std::max(at, wire_free_at);
        if ((start - at) * link.rate + static_cast<double>(d.size()) > static_cast<double>(link.queue)) return;
        waits.push_back(start - at);
        wire_free_at = start + static_cast<double>(d.size()) / link.rate;
        flights.push({wire_free_at + link.delay + extra(flow), order++, flow, true, ft::Bytes(d.begin(), d.end())});
    };
    const auto back = [&](std::size_t flow, ft::ByteView d, double at) {
        flights.push({at + link.delay + extra(flow), order++, flow, false, ft::Bytes(d.begin(), d.end())});
    };

    // The sender's driver: reads what came, sends what the core has, and
    // sleeps for as long as it says, as the protocol's own loop does.
    const auto drive = [&](std::size_t i, double t) {
        detail::SharedFlow& f = *flows[i];
        for (;;) {
            for (std::size_t n = 0; n < ft::SelectiveRepeatSender::BATCH && !f.inbox.empty(); ++n) {
                f.sender->on_datagram(f.inbox.front(), t);
                f.inbox.pop_front();
            }
            for (auto batch = f.sender->poll(t); !batch.empty(); batch = f.sender->poll(t))
                for (const ft::ByteView d : batch) forward(i, d, t);
            if (f.sender->finished() || f.inbox.empty()) break;
        }
        f.wake = f.sender->finished() ? std::numeric_limits<double>::infinity() : t + f.sender->wait(t);
    };

    SharedOutcome out;
    double t = 0;
    for (std::size_t i = 0; i < flows.size(); ++i)
        flows[i]->receiver->start(flows[i]->started, [&](ft::ByteView d) { back(i, d, flows[i]->started); });
    for (std::size_t steps = 0;; ++steps) {
        double next = flights.empty() ? std::numeric_limits<double>::infinity() : flights.top().at;
        for (const auto& f : flows) next = std::min(next, f->wake);
        if (next == std::numeric_limits<double>::infinity()) break;
        if (next > link.give_up_at || steps > 50'000'000) {
            out.hung = true;
            break;
        }
        t = std::max(t, next);
        std::vector<bool> heard(flows.size());
        while (!flights.empty() && flights.top().at <= t) {
            Flight fl = flights.top();
            flights.pop();
            detail::SharedFlow& f = *flows[fl.flow];
            if (fl.to_receiver) {
                if (f.receiver->done()) continue;
                f.receiver->on_datagram(fl.data, t, [&](ft::ByteView d) { back(fl.flow, d, t); });
                if (f.receiver->done()) f.stored_at = t;
            } else if (!f.sender->finished()) {
                f.inbox.push_back(std::move(fl.data));
                heard[fl.flow] = true;
            }
        }
        for (std::size_t i = 0; i < flows.size(); ++i)
            if (heard[i] || flows[i]->wake <= t) drive(i, t);
    }

    out.all_identical = true;
    double sum = 0, squares = 0, bytes = 0;
    for (const auto& f : flows) {
        const bool stored = f->stored_at >= 0 && f->receiver->file() == f->file;
        out.all_identical = out.all_identical && stored;
        const double rate = stored ? static_cast<double>(f->file.size()) / (f->stored_at - f->started) : 0;
        out.rates.push_back(rate);
        std::string failure;
        if (const auto why = f->sender->failure()) {
            try {
                std::rethrow_exception(why);
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }
        out.failures.push_back(failure);
        sum += rate;
        squares += rate * rate;
        bytes += static_cast<double>(f->file.size());
        out.elapsed = std::max(out.elapsed, f->stored_at);
    }
    out.carried = out.elapsed > 0 ? bytes / out.elapsed / link.rate : 0;
    out.jain = squares > 0 ? sum * sum / (static_cast<double>(flows.size()) * squares) : 0;
    if (!waits.empty()) {
        std::sort(waits.begin(), waits.end());
        out.queue_median = waits[waits.size() / 2];
        out.queue_p95 = waits[waits.size() * 95 / 100];
    }
    return out;
}

}  // namespace testing_support
