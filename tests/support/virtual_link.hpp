// A sender and a receiver joined over loopback sockets on one virtual clock,
// so that an outage of many seconds takes no real time. Each party's receive
// hook hands over what waits on its socket; when nothing does, it waits until
// every party waits too, and then the clock jumps to the earliest deadline.
// One scheduled outage either drops the datagrams of the directions it covers
// as they arrive, or pauses the receiver: it reads nothing, and what arrives
// meanwhile waits on its socket until the pause ends.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

#include "ft/errors.hpp"
#include "ft/inbox.hpp"
#include "ft/net.hpp"
#include "ft/packet.hpp"
#include "ft/protocol.hpp"

namespace testing_support {

class VirtualLink {
public:
    enum Party { sender = 0, receiver = 1 };

    struct Outage {
        std::size_t after = 0;  // begins once this many datagrams reached the receiver...
        bool at_fin = false;    // ...or when the sender's first FIN would
        double seconds = 0;
        bool to_sender = true;    // dropped directions
        bool to_receiver = true;
        bool pause = false;  // instead of dropping: the receiver stops reading
    };

    explicit VirtualLink(Outage outage) : outage_(outage) {}

    ft::Clock clock() {
        return [this] { return t_.load(); };
    }
    double now() const { return t_.load(); }
    // When the outage began, on the clock; absent until it did.
    std::optional<double> began() const {
        std::lock_guard lock(m_);
        return began_;
    }
    // DATA datagrams that reached the receiver's side during the outage and were dropped.
    std::size_t data_dropped() const {
        std::lock_guard lock(m_);
        return data_dropped_;
    }

    // `party`'s receive hook over its own socket, which hears `other`, the
    // other party's socket, alone: other programs on the host may send to
    // any port.
    ft::ReceiveHook hook(Party party, ft::UdpSocket& sock, const ft::Endpoint& other) {
        return [this, party, &sock, other](std::span<const std::span<std::uint8_t>> bufs,
                                           std::span<ft::ReceivedFrom> got, double timeout) {
            return receive(party, sock, other, bufs[0], got[0], timeout);
        };
    }
    // The party returned or failed: nobody waits for it any more.
    void finished(Party party) {
        std::lock_guard lock(m_);
        parties_[party].done = true;
        ++epoch_;
        changed_.notify_all();
    }

private:
    struct State {
        bool done = false;
        bool waiting = false;
        double deadline = 0;
        std::size_t checked = 0;  // the epoch at which it last found its socket empty
    };

    bool paused(Party party) const {
        return party == receiver && outage_.pause && began_ && t_.load() < *began_ + outage_.seconds;
    }
    bool in_outage() const { return began_ && t_.load() < *began_ + outage_.seconds; }

    // Whether a datagram that reached `party` now is handed over.
    bool keep(Party party, ft::ByteView data) {
        const auto p = ft::parse_packet_view(data);
        if (party == receiver && !began_) {
            if (outage_.at_fin ? p && ft::is_fin(*p) : ++delivered_ >= outage_.after) {
                began_ = t_.load();
                if (!outage_.at_fin) return true;  // the datagram that starts it arrived before it
            }
        }
        if (!in_outage() || outage_.pause) return true;
        if (!(party == receiver ? outage_.to_receiver : outage_.to_sender)) return true;
        if (p && ft::is_data(*p) && !ft::is_fin(*p)) ++data_dropped_;
        return false;
    }

    std::size_t receive(Party party, ft::UdpSocket& sock, const ft::Endpoint& other, std::span<std::uint8_t> buf,
                        ft::ReceivedFrom& got, double timeout) {
        std::unique_lock lock(m_);
        const double deadline = t_.load() + timeout;
        State& self = parties_[party];
        // Whatever this party sent before calling is on the other's socket now.
        ++epoch_;
        changed_.notify_all();
        for (;;) {
            if (!paused(party)) {
                for (;;) {
                    std::optional<ft::ReceivedFrom> r;
                    try {
                        r = sock.try_receive(buf);
                    } catch (const std::system_error&) {
                    }
                    if (!r) break;
                    if (r->from == other && keep(party, buf.first(r->size))) {
                        self.waiting = false;
                        got = *r;
                        return 1;
                    }
                }
            }
            const double until = paused(party) ? std::max(deadline, *began_ + outage_.seconds) : deadline;
            if (t_.load() >= until) {
                self.waiting = false;
                throw ft::ReceiveTimeout();
            }
            self.waiting = true;
            self.deadline = until;
            self.checked = epoch_;
            const bool all_wait = std::all_of(parties_.begin(), parties_.end(), [&](const State& s) {
                return s.done || (s.waiting && s.checked == epoch_);
            });
            if (all_wait) {
                double next = std::numeric_limits<double>::infinity();
                for (const State& s : parties_)
                    if (!s.done) next = std::min(next, s.deadline);
                t_.store(next);
                ++epoch_;
                changed_.notify_all();
                continue;
            }
            changed_.wait(lock);
        }
    }

    const Outage outage_;
    mutable std::mutex m_;
    std::condition_variable changed_;
    std::atomic<double> t_{1000.0};
    std::array<State, 2> parties_{};
    std::size_t epoch_ = 0;
    std::size_t delivered_ = 0;
    std::optional<double> began_;
    std::size_t data_dropped_ = 0;
};

}  // namespace testing_support
