// A sender's patience with a receiver that stops answering, under the outage
// policy (SendPolicy::ride_out_outages): consecutive expiries without an ACK
// in between double the wait before the next resend, up to a ceiling, and
// the receiver is given up only once it has been silent longer than a
// receiver waits for its sender. Without the policy, or before the receiver
// has answered, it changes nothing: every wait is the RTO and the count of
// tries decides. It reads no clock: every call takes the time.
#pragma once

#include <limits>
#include <optional>

#include "ft/rtt.hpp"

namespace ft {

class Backoff {
public:
    // The longest wait between two resends, the RTO's own ceiling: once an
    // outage ends, a resend reaches the receiver within a second, far inside
    // its silence limit (10 s, 30 s), and a silent receiver costs a datagram
    // a second. Longer waits would save nothing worth the delay.
    static constexpr double CEILING = RttEstimator::MAX_TIMEOUT;

    // `silence_limit`: seconds without an ACK after which the receiver is gone.
    Backoff(bool enabled, double silence_limit) : enabled_(enabled), silence_limit_(silence_limit) {}

    // Whether the policy decides now: it is on and the receiver has answered.
    bool active() const { return heard_at_.has_value(); }
    // The receiver has answered at `at` (or is taken to have): from now on
    // silence, not tries, ends the transfer. Nothing once active already.
    void arm(double at) {
        if (enabled_ && !heard_at_) heard_at_ = at;
    }
    // An ACK from the receiver at `at`: the backoff ends and the silence
    // starts again.
    void heard(double at) {
        if (!active()) return;
        heard_at_ = at;
        expiries_ = 0;
    }
    // A wait for an ACK ran out at `at` without one.
    void expired(double at) {
        if (!active()) return;
        ++expiries_;
        expired_at_ = at;
    }
    // True while expiries go on without an ACK.
    bool backing_off() const { return expiries_ > 0; }

    // How long to wait for an ACK after a send at `sent_at` before the next
    // resend: `rto` doubled once per consecutive expiry, up to the ceiling
    // (never below `rto`), and never past the moment the receiver is gone.
    double wait(double rto, double sent_at) const;
    // Whether the receiver has been silent for the whole limit at `at`.
    bool gone(double at) const { return active() && at - *heard_at_ >= silence_limit_; }
    // Whether the ACK of a datagram last sent at `sent_at` (`resent`: not for
    // the first time) is a round-trip sample. Under the policy only a
    // datagram sent once, after the latest expiry, is: the ACK of one held up
    // by an outage or a paused receiver would stretch the estimate by the
    // whole outage, and that of a resend does not say which copy it answers.
    bool samples(double sent_at, bool resent) const {
        return !active() || (!resent && sent_at > expired_at_);
    }
    double silence_limit() const { return silence_limit_; }

private:
    bool enabled_;
    double silence_limit_;
    std::optional<double> heard_at_;  // the latest ACK; absent while inactive
    int expiries_ = 0;
    double expired_at_ = -std::numeric_limits<double>::infinity();
};

}  // namespace ft
