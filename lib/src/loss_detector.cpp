/*
 * Smooths round-trip samples and picks how long to wait before the next loss check: the earliest
 * of timeout, loss threshold and probe, in whole ticks.
 */
#include "ft/loss_detector.hpp"

namespace ft {

void LossDetector::sample(double rtt) {
    // The first sample is taken whole, with no average to blend it into.
    smoothed_rtt_ = rtt_known_ ? (1 - RttEstimator::ALPHA) * smoothed_rtt_ + RttEstimator::ALPHA * rtt : rtt;
    rtt_known_ = true;
}

double LossDetector::wait(const SendWindow& window, double at, double rto) const {
    if (!fast_) return rto;
    double due = at + rto;
    // The oldest send is due first, by either rule.
    if (const Sent* oldest = oldest_outstanding(window)) {
        const Record& r = record(oldest->pos);
        due = std::min(due, r.last_send + rto);
        if (rtt_known_ && r.sent_order < acked_sends_) due = std::min(due, r.last_send + loss_threshold());
    }
    if (rtt_known_ && !probed_ && window.in_flight() > 0) due = std::min(due, last_activity_ + probe_after());
    // 2.3 ticks become 3, and a moment already past still waits 1. The 1e-6 keeps rounding noise
    // from adding a tick.
    const double ticks = std::max(1.0, std::ceil((due - at) / RECOVERY_FLOOR - 1e-6));
    return std::min(rto, ticks * RECOVERY_FLOOR);
}

}  // namespace ft
