/*
 * Works out how long the sender may wait before a timeout, a suspected loss or a probe falls due.
 */
#include "ft/loss_detector.hpp"

namespace ft {

double LossDetector::wait(const SendWindow& window, double at, double rto) const {
    if (!fast_) return rto;
    double due = at + rto;
    // The oldest send is due first, by either rule.
    if (const Sent* oldest = oldest_outstanding(window)) {
        const SentRecord& r = window.record(oldest->pos);
        due = std::min(due, r.last_sent + rto);
        if (round_trip() && r.order < acked_sends_) due = std::min(due, r.last_sent + loss_threshold());
    }
    if (round_trip() && !probed_ && window.in_flight() > 0) due = std::min(due, last_activity_ + probe_after());
    // Rounded up to whole ticks, at least one: 2.3 becomes 3, while the 1e-6 keeps 2.0000001 at 2.
    const double ticks = std::max(1.0, std::ceil((due - at) / RECOVERY_FLOOR - 1e-6));
    return std::min(rto, ticks * RECOVERY_FLOOR);
}

}  // namespace ft
