// What selective repeat's sender knows of the path's round trip, kept once
// for all who read it: the retransmission timeout (RttEstimator, the
// protocol object's, which outlives a send), the smoothed round trip that
// the loss detector times losses by, the least one over a window of time
// that congestion control sizes its pipe by, and the latest sample. Each ACK's
// sample feeds the parts its sender chooses (see Feeds): an ACK that could
// answer either of two sends, or that an outage held up, would mislead some
// of them and not others. It reads no clock: every call takes the time.
#pragma once

#include <limits>
#include <optional>

#include "ft/rtt.hpp"

namespace ft {

class RoundTrip {
public:
    // What one sample feeds.
    struct Feeds {
        bool timeout = false;   // the retransmission timeout
        bool smoothed = false;  // the smoothed round trip of first transmissions
        bool least = false;     // the least round trip
    };

    // `rto`: the timeout's state, which outlives this; `least_window`: how
    // long the least round trip stands unless a lower one comes
    // (CongestionControl::MIN_RTT_WINDOW).
    RoundTrip(RttEstimator& rto, double least_window) : rto_(rto), least_window_(least_window) {}

    // A round trip of `rtt` seconds ended at `at`.
    void sample(double rtt, double at, Feeds feeds);
    // The least round trip starts over, unknown (a new controller's own).
    void forget_least() { least_ = NONE; }

    double timeout() const { return rto_.timeout(); }
    // The smoothed round trip: the first sample as it is, then each folded
    // in with RttEstimator::ALPHA; none before the first.
    std::optional<double> smoothed() const {
        return smoothed_known_ ? std::optional<double>(smoothed_) : std::nullopt;
    }
    // The least round trip of the latest window; none before the first.
    std::optional<double> least() const { return least_ == NONE ? std::nullopt : std::optional<double>(least_); }
    // The latest sample, whatever it fed; none before the first.
    std::optional<double> latest() const { return latest_; }

private:
    static constexpr double NONE = std::numeric_limits<double>::infinity();

    RttEstimator& rto_;
    const double least_window_;
    double smoothed_ = 0;
    bool smoothed_known_ = false;
    double least_ = NONE;
    double least_at_ = 0;
    std::optional<double> latest_;
};

}  // namespace ft
