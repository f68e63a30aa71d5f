// What a sender reports as it goes, for whoever watches: the protocol's
// trace, a server's table of transfers, a test counting resends. Every
// callback has an empty default, so an observer overrides what it needs; the
// sender calls them on its own thread, and none may throw. Both senders'
// cores report here; a few events are one protocol's alone, as said.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ft/congestion.hpp"

namespace ft {

// What made a datagram go out again.
enum class ResendCause {
    fast_retransmit,  // three datagrams sent after it were acknowledged
    time_loss,        // a later one was acknowledged long enough ago
    probe,            // nothing acknowledged for a while: one datagram asks for news
    timeout,          // its retransmission timeout ran out
};

// The congestion controller's state after a change.
struct CongestionReport {
    CongestionControl::State state;
    std::size_t window;               // datagrams that may be outstanding
    std::optional<std::size_t> bound;  // set by a lossy stretch
    std::size_t agreed;               // the window agreed with the receiver
    double bandwidth;                 // datagrams a second
    std::optional<double> min_rtt;    // seconds
};

class SendObserver {
public:
    virtual ~SendObserver() = default;
    // The transfer is cut into `total` chunks.
    virtual void divided(std::size_t /*total*/) {}
    // Position `pos` went out for the first time, `base` being the oldest unacknowledged.
    virtual void sent(std::size_t /*pos*/, std::size_t /*base*/) {}
    // Position `pos` was acknowledged for the first time; `base` as it was before.
    virtual void acked(std::size_t /*pos*/, std::size_t /*base*/) {}
    // Position `pos` went out again, for the `tries`-th time since its first
    // send; `counted`: the tries count against a limit (no outage backoff).
    virtual void resent(std::size_t /*pos*/, ResendCause /*cause*/, int /*tries*/, bool /*counted*/) {}
    // Stop-and-wait: position `pos` of `total`, `bytes` of payload, goes out
    // now, for the first time, again, or again with the proof.
    virtual void transmitting(std::size_t /*pos*/, std::size_t /*total*/, std::size_t /*bytes*/) {}
    // Stop-and-wait: the wait of `waited` seconds for the ACK of position
    // `pos` ran out, the `tries`-th time; `limit`: the tries it is allowed,
    // absent under the outage backoff, where silence decides instead.
    virtual void expired(std::size_t /*pos*/, int /*tries*/, double /*waited*/, std::optional<int> /*limit*/) {}
    // A round-trip sample in seconds, and the retransmission timeout it gave.
    virtual void round_trip(double /*sample*/, double /*timeout*/) {}
    // The receiver showed the proof; `resent` datagrams went again with it.
    // Reported once, the first time, whichever datagram showed it (its
    // word, an ACK, in the FIN phase too) and whatever the send then does.
    virtual void proof_shown(std::size_t /*resent*/) {}
    // The receiver asked to start at byte `start`, chunk `chunk`.
    virtual void resumed(std::uint64_t /*start*/, std::size_t /*chunk*/) {}
    // The receiver asked for something the sender cannot do; `why` tells it.
    virtual void request_refused(std::string_view /*why*/) {}
    // The window agreed with the receiver grew to `window` datagrams.
    virtual void window_agreed(std::size_t /*window*/) {}
    // The congestion controller's state or bound changed.
    virtual void congestion(const CongestionReport& /*report*/) {}
    // The FIN went out; its ACK came; the receiver's port turned out closed;
    // the FIN could not be sent.
    virtual void fin_sent() {}
    virtual void fin_acked() {}
    virtual void fin_port_closed() {}
    virtual void fin_not_sent(std::string_view /*why*/) {}
};

// Hands every event to two observers, `first` first; either may be null.
class ObserverTee final : public SendObserver {
public:
    ObserverTee(SendObserver* first, SendObserver* second) : first_(first), second_(second) {}

    void divided(std::size_t total) override { each([&](SendObserver& o) { o.divided(total); }); }
    void sent(std::size_t pos, std::size_t base) override { each([&](SendObserver& o) { o.sent(pos, base); }); }
    void acked(std::size_t pos, std::size_t base) override { each([&](SendObserver& o) { o.acked(pos, base); }); }
    void resent(std::size_t pos, ResendCause cause, int tries, bool counted) override {
        each([&](SendObserver& o) { o.resent(pos, cause, tries, counted); });
    }
    void transmitting(std::size_t pos, std::size_t total, std::size_t bytes) override {
        each([&](SendObserver& o) { o.transmitting(pos, total, bytes); });
    }
    void expired(std::size_t pos, int tries, double waited, std::optional<int> limit) override {
        each([&](SendObserver& o) { o.expired(pos, tries, waited, limit); });
    }
    void round_trip(double sample, double timeout) override {
        each([&](SendObserver& o) { o.round_trip(sample, timeout); });
    }
    void proof_shown(std::size_t resent) override { each([&](SendObserver& o) { o.proof_shown(resent); }); }
    void resumed(std::uint64_t start, std::size_t chunk) override {
        each([&](SendObserver& o) { o.resumed(start, chunk); });
    }
    void request_refused(std::string_view why) override { each([&](SendObserver& o) { o.request_refused(why); }); }
    void window_agreed(std::size_t window) override { each([&](SendObserver& o) { o.window_agreed(window); }); }
    void congestion(const CongestionReport& report) override {
        each([&](SendObserver& o) { o.congestion(report); });
    }
    void fin_sent() override { each([](SendObserver& o) { o.fin_sent(); }); }
    void fin_acked() override { each([](SendObserver& o) { o.fin_acked(); }); }
    void fin_port_closed() override { each([](SendObserver& o) { o.fin_port_closed(); }); }
    void fin_not_sent(std::string_view why) override { each([&](SendObserver& o) { o.fin_not_sent(why); }); }

private:
    template <typename Event>
    void each(Event&& event) {
        if (first_) event(*first_);
        if (second_) event(*second_);
    }

    SendObserver* first_;
    SendObserver* second_;
};

}  // namespace ft
