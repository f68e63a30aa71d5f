/*
 * Token bucket that never sleeps and is told the time: wait() says how long to hold off, spend()
 * charges the bytes, and negative credit is debt for the next wait.
 */
#include "ft/pacer.hpp"

#include <algorithm>

namespace ft {

void Pacer::set_rate(double bytes_per_second, Clock::time_point now) {
    rate_ = bytes_per_second;
    credit_ = BURST;
    credited_at_ = now;
}

void Pacer::earn(Clock::time_point now) {
    credit_ = std::min(BURST, credit_ + Seconds(now - credited_at_).count() * rate_);
    // Moved on with each credit, or the same time would be earned twice.
    credited_at_ = now;
}

Pacer::Seconds Pacer::wait(Clock::time_point now) {
    if (!capped()) return Seconds(0);
    earn(now);
    return Seconds(credit_ < 0 ? -credit_ / rate_ : 0);
}

void Pacer::spend(Clock::time_point now, std::size_t bytes) {
    if (!capped()) return;
    earn(now);
    credit_ -= static_cast<double>(bytes);
}

}  // namespace ft
