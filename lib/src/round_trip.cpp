/*
 * Feeds one measured round trip to the estimates the caller's flags select.
 */
#include "ft/round_trip.hpp"

namespace ft {

void RoundTrip::sample(double rtt, double at, Feeds feeds) {
    latest_ = rtt;
    if (feeds.timeout) rto_.update(rtt);
    if (feeds.smoothed) {
        smoothed_ = smoothed_known_ ? (1 - RttEstimator::ALPHA) * smoothed_ + RttEstimator::ALPHA * rtt : rtt;
        smoothed_known_ = true;
    }
    // Once too old, the minimum yields even to a larger sample.
    if (feeds.least && (rtt < least_ || at - least_at_ > least_window_)) {
        least_ = rtt;
        least_at_ = at;
    }
}

}  // namespace ft
