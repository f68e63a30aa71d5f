/*
 * Passes UDP datagrams between clients and one server on the loopback, and loses, delays, repeats
 * or damages them as configured. One thread runs it all: run() polls the front socket, which
 * clients send to, and one upstream socket per client, which the server answers to. What arrives
 * goes through `handle`, which decides its fate, counts it and queues it in `pending`; a later
 * turn of the loop sends it on. State belongs to that thread, while the counters are shared with
 * the getters under mutex_.
 */
#include "support/relay.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "ft/errors.hpp"
#include "ft/net.hpp"
#include "ft/packet.hpp"
#include "support/peer.hpp"

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// A datagram waiting for its release: after a time, or behind `behind` more
// datagrams of its direction (a reordered one).
struct Pending {
    Clock::time_point due;
    int behind = 0;
    ft::Bytes bytes;
    bool to_client = false;
    ft::Endpoint client;
};

}  // namespace

struct Relay::State {
    ft::UdpSocket front;
    ft::Endpoint server;
    // A socket for each client gives each its own address towards the server, and tells whose
    // reply has arrived.
    std::map<ft::Endpoint, std::pair<ft::Endpoint, std::unique_ptr<ft::UdpSocket>>> upstream;
    std::vector<Pending> pending;
    std::mt19937_64 rng;
    bool first_ack_dropped = false;
    int fins_dropped = 0;
    bool fin_seen = false;
    bool words_swapped = false;
    std::set<ft::Bytes> payloads_seen[2];  // the DATA payloads seen, to the server and to the client
    std::vector<ft::Endpoint> clients;     // in the order they first sent something
    // Has the same index as `clients` and down_each_; the three grow together when a new client
    // appears.
    std::vector<std::set<ft::Bytes>> payloads_to_each;  // the DATA payloads seen by each client
    long server_forwarded = 0;
    std::optional<Clock::time_point> outage_until;
    ft::UdpSocket stranger;  // a third party that sends the client well-formed DATA
};

Relay::Relay(const RelayConfig& config) : config_(config), state_(new State) {
    state_->front.bind(ft::Endpoint::from_ipv4("127.0.0.1", 0));
    // 4 << 20 is 4194304 bytes (4 MiB), room for bursts that arrive while the thread is busy with
    // other datagrams.
    state_->front.set_receive_buffer(4 << 20);
    state_->server = ft::Endpoint::from_ipv4("127.0.0.1", config.server_port);
    state_->rng.seed(config.seed);
    // Read before the thread starts: the port is known as soon as the constructor returns.
    port_ = state_->front.local_endpoint().port();
    thread_ = std::thread([this] { run(); });
}

Relay::~Relay() {
    // The thread uses state_ until it is joined, so stopping must come before the delete.
    stop();
    delete state_;
}

void Relay::stop() {
    // The loop looks at the flag once a turn, and its poll waits 5 ms at most. A second call finds
    // nothing to join.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

Counters Relay::to_server() const {
    std::lock_guard lock(mutex_);
    return up_;
}

Counters Relay::to_client() const {
    std::lock_guard lock(mutex_);
    return down_;
}

std::vector<Counters> Relay::to_each_client() const {
    std::lock_guard lock(mutex_);
    return down_each_;
}

void Relay::run() {
    State& s = *state_;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(config_.max_seconds));
    std::uniform_real_distribution<double> unit(0, 1);
    // A probability of zero draws no number, so an impairment that is switched off does not shift
    // the random sequence of the others.
    auto chance = [&](double p) { return p > 0 && unit(s.rng) < p; };

    auto send_now = [&](const Pending& p) {
        try {
            if (p.to_client)
                s.front.send_to(p.bytes, p.client);
            else
                s.upstream.at(p.client).second->send_to(p.bytes, s.server);
        } catch (const std::exception&) {
            // A relay that cannot send simply loses the datagram.
        }
    };

    // Applies the direction's impairments to one datagram and schedules it.
    auto handle = [&](ft::Bytes bytes, bool to_client, const ft::Endpoint& client) {
        const Impairment& imp = to_client ? config_.to_client : config_.to_server;
        // Held for the whole of the handling, so a getter never sees a datagram counted in part.
        std::lock_guard lock(mutex_);
        Counters& c = to_client ? down_ : up_;
        ++c.received;
        // The position in `clients` is the index into the lists kept for each client; run()
        // registers a client before its first datagram comes here.
        const auto which =
            static_cast<std::size_t>(std::find(s.clients.begin(), s.clients.end(), client) - s.clients.begin());
        Counters* each = to_client ? &down_each_.at(which) : nullptr;
        if (each) ++each->received;
        auto packet = ft::parse_packet(bytes);
        bool drop = chance(imp.loss);
        if (to_client && packet) {
            if (config_.drop_first_handshake_ack && !s.first_ack_dropped && ft::is_ack(*packet)) {
                s.first_ack_dropped = true;
                drop = true;
            }
            if (ft::is_fin(*packet)) {
                // With drop_fins at 2 the first two FINs are lost, and the third passes this check
                // and sets fin_seen.
                if (s.fins_dropped < config_.drop_fins) {
                    ++s.fins_dropped;
                    drop = true;
                } else {
                    s.fin_seen = true;
                }
            }
        }
        // Once a FIN has got this far, everything towards the server is dropped, not just ACKs.
        if (!to_client && config_.drop_fin_acks && s.fin_seen) drop = true;
        // server_forwarded counts the server's datagrams that were not dropped, for all clients
        // together. A cut_after of 10 lets ten through and drops the rest; 0 drops them from the
        // start, and a negative value turns the cut off.
        if (to_client && config_.cut_after >= 0 && s.server_forwarded >= config_.cut_after) drop = true;
        if (each && which == 0 && config_.cut_first_client_after >= 0 &&
            each->forwarded >= config_.cut_first_client_after)
            drop = true;
        // Happens once, as outage_until is never cleared. The datagram that triggers it falls into
        // the outage itself, which then covers both directions.
        if (to_client && !s.outage_until && config_.cue_after >= 0 && s.server_forwarded >= config_.cue_after) {
            s.outage_until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(config_.outage_seconds));
            // Runs on the relay's thread with mutex_ held, so a slow callback holds up the traffic
            // and the getters.
            if (config_.on_cue) config_.on_cue();
        }
        if (s.outage_until && Clock::now() < *s.outage_until) drop = true;
        if (drop) {
            ++c.dropped;
            if (each) ++each->dropped;
            // Leaving here keeps dropped datagrams out of the DATA counts below, which cover only
            // what goes on.
            return;
        }
        if (to_client) {
            ++s.server_forwarded;
            // Junk from the server's own address fails its checksum; the
            // stranger's DATA is well formed but comes from elsewhere.
            // Only once the transfer runs: the handshake deliberately takes
            // its answer from any address.
            for (int i = 0; i < config_.garbage && s.server_forwarded > 2; ++i) {
                // Between 0 and 1409 bytes, both included. This traffic skips the queue and
                // appears in no counter.
                ft::Bytes junk(std::uniform_int_distribution<std::size_t>(0, 1409)(s.rng));
                for (auto& b : junk) b = static_cast<std::uint8_t>(s.rng());
                if (junk.size() >= ft::HEADER_SIZE && ft::parse_packet(junk)) junk[0] ^= 1;  // keep it junk
                try {
                    s.front.send_to(junk, client);
                    s.stranger.send_to(ft::create_data_packet(s.rng() % 2, junk), client);
                } catch (const std::exception&) {
                }
            }
        }
        // Read from the header itself: a datagram that shows a transfer's
        // proof parses only with its key.
        const bool data = bytes.size() >= ft::HEADER_SIZE && (bytes[6] & ft::FLAG_DATA) && !(bytes[6] & ft::FLAG_FIN);
        // The first two bytes, high byte first: 0x01 0x02 gives 258. A datagram too short for them
        // gives -1.
        const long seq = bytes.size() >= 2 ? (bytes[0] << 8 | bytes[1]) : -1;
        if (data) {
            ++c.data;
            // emplace() reports true only for a payload not seen before in this direction, so a
            // retransmission raises `data` but not `data_payloads`.
            if (s.payloads_seen[to_client].emplace(bytes.begin() + ft::HEADER_SIZE, bytes.end()).second) ++c.data_payloads;
            if (each) {
                ++each->data;
                if (s.payloads_to_each.at(which).emplace(bytes.begin() + ft::HEADER_SIZE, bytes.end()).second)
                    ++each->data_payloads;
            }
        }
        if (to_client && data && !s.words_swapped && seq == config_.swap_words_in_data &&
            bytes.size() >= ft::HEADER_SIZE + 5) {
            // The header's odd size makes payload bytes 1-2 and 3-4 whole
            // words of the checksum's sum, which does not care about order.
            std::swap_ranges(bytes.begin() + ft::HEADER_SIZE + 1, bytes.begin() + ft::HEADER_SIZE + 3,
                             bytes.begin() + ft::HEADER_SIZE + 3);
            s.words_swapped = true;
            ++c.swapped;
        }
        if (chance(imp.corrupt) && bytes.size() > 0) {
            // XOR with a value other than zero always changes the byte, so each datagram counted
            // as corrupted really differs.
            bytes[std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(s.rng)] ^= 0x5A;
            ++c.corrupted;
        }
        if (chance(imp.truncate) && bytes.size() > 1) {
            // Leaves at least one byte and takes away at least one, hence the need for two or
            // more.
            bytes.resize(std::uniform_int_distribution<std::size_t>(1, bytes.size() - 1)(s.rng));
            ++c.truncated;
        }
        const int copies = chance(imp.duplicate) ? 2 : 1;
        c.duplicated += copies - 1;
        for (int i = 0; i < copies; ++i) {
            Pending p{Clock::now(), 0, bytes, to_client, client};
            if (imp.delay_ms > 0 || imp.jitter_ms > 0) {
                // Drawn for each copy, so two copies can part ways. A delay of 10 with a jitter of
                // 15 ranges from -5 to 25 ms, and what is below 0 counts as 0.
                double ms = imp.delay_ms + std::uniform_real_distribution<double>(-imp.jitter_ms, imp.jitter_ms)(s.rng);
                p.due += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(std::max(0.0, ms)));
            }
            if (chance(imp.reorder)) {
                p.behind = std::uniform_int_distribution<int>(1, 3)(s.rng);
                p.due += std::chrono::milliseconds(20);  // released by time if traffic stops
                ++c.reordered;
            }
            // Every datagram that goes by moves the held ones of its direction closer.
            for (auto& q : s.pending)
                if (q.to_client == to_client && q.behind > 0 && --q.behind == 0) q.due = Clock::now();
            s.pending.push_back(std::move(p));
            // Counted when queued, not when sent: a duplicated datagram adds two, and a send that
            // fails later still counts.
            ++c.forwarded;
            if (each) ++each->forwarded;
        }
    };

    std::array<std::uint8_t, 65536> buf{};
    while (!stop_ && Clock::now() < end) {
        // Release what is due, in the order it became due.
        const auto now = Clock::now();
        for (auto it = s.pending.begin(); it != s.pending.end();) {
            if (it->behind == 0 && it->due <= now) {
                send_now(*it);
                it = s.pending.erase(it);
            } else {
                ++it;
            }
        }

        std::vector<pollfd> fds{{s.front.poll_descriptor(), POLLIN, 0}};
        // keys[i - 1] belongs to fds[i]. A client added below changes the map but not these lists,
        // so the pairs stay right for this turn.
        std::vector<ft::Endpoint> keys;
        for (auto& [key, up] : s.upstream) {
            fds.push_back({up.second->poll_descriptor(), POLLIN, 0});
            keys.push_back(key);
        }
        // A shorter wait while something is queued keeps releases within about a millisecond of
        // their time.
        int wait_ms = s.pending.empty() ? 5 : 1;
        if (::poll(fds.data(), fds.size(), wait_ms) <= 0) continue;

        if (fds[0].revents & POLLIN) {
            try {
                auto r = s.front.receive(buf, 0.001);
                if (!s.upstream.count(r.from)) {
                    {
                        // down_each_ can be read by to_each_client() on another thread at this
                        // moment.
                        std::lock_guard lock(mutex_);
                        s.clients.push_back(r.from);
                        s.payloads_to_each.emplace_back();
                        down_each_.emplace_back();
                    }
                    auto sock = std::make_unique<ft::UdpSocket>();
                    sock->bind(ft::Endpoint::from_ipv4("127.0.0.1", 0));
                    sock->set_receive_buffer(4 << 20);
                    s.upstream.emplace(r.from, std::make_pair(r.from, std::move(sock)));
                }
                handle(ft::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.size)), false, r.from);
            } catch (const std::system_error&) {
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            auto& [client, sock] = s.upstream.at(keys[i - 1]);
            try {
                // The server's replies only: other programs on the host may
                // send to any port, this one's included.
                auto r = receive_from(*sock, s.server, buf, 0.001);
                handle(ft::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.size)), true, client);
            } catch (const std::system_error&) {
            }
        }
    }
}

std::string describe(const Counters& c) {
    // The values fill the labels by position, so both must keep the same order.
    return fmt::format(
        "recibidos {} reenviados {} perdidos {} duplicados {} reordenados {} corruptos {} truncados {} DATA {} "
        "(cargas distintas {}) intercambiados {}",
        c.received, c.forwarded, c.dropped, c.duplicated, c.reordered, c.corrupted, c.truncated, c.data,
        c.data_payloads, c.swapped);
}

}  // namespace testing_support
