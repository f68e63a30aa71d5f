#include "ft/congestion.hpp"

#include <algorithm>
#include <cmath>

namespace ft {

void CongestionControl::acked(double sent_at) {
    if (sent_at <= recovery_start_) return;
    if (state_ == State::recovery) state_ = State::avoidance;
    window_ += window_ < threshold_ ? 1.0 : 1.0 / window_;
    window_ = std::min(window_, limit_);
}

void CongestionControl::lost(double sent_at, double at) {
    if (sent_at <= recovery_start_) return;
    recovery_start_ = at;
    threshold_ = std::max(window_ * LOSS_REDUCTION, static_cast<double>(WINDOW_SIZE));
    window_ = threshold_;
    state_ = State::recovery;
}

double CongestionControl::rate(double round_trip) const {
    const double gain = state_ == State::slow_start ? SLOW_START_GAIN : AVOIDANCE_GAIN;
    return gain * window_ / std::max(round_trip, TICK / 1000);
}

std::size_t CongestionControl::allowance(double at, std::optional<double> round_trip) {
    if (!round_trip) return std::numeric_limits<std::size_t>::max();
    const double r = rate(*round_trip);
    const double burst = std::max(MIN_BURST, 2 * r * TICK);
    // The first paced send may leave a burst at once; later ones what the
    // rate earned since, up to a burst after a pause.
    tokens_ = earned_at_ ? std::min(burst, tokens_ + r * std::max(0.0, at - *earned_at_)) : burst;
    earned_at_ = at;
    return tokens_ < 1 ? 0 : static_cast<std::size_t>(tokens_);
}

double CongestionControl::pause(std::optional<double> round_trip) const {
    if (!round_trip) return TICK;
    // Whole ticks, as the timers go: a steady value also spares the socket
    // a new timeout before every wait.
    const double ticks = std::ceil((1 - tokens_) / rate(*round_trip) / TICK - 1e-6);
    return std::max(1.0, ticks) * TICK;
}

}  // namespace ft
