#include "ft/pacer.hpp"

#include <algorithm>
#include <cmath>

namespace ft {

void Pacer::set_rate(double bytes_per_second, double burst) {
    rate_ = std::max(0.0, bytes_per_second);
    burst_ = std::max(1.0, burst);
    credit_ = std::min(credit_, burst_);
}

double Pacer::credit_at(double at) const {
    if (std::isinf(credited_at_)) return burst_;  // the first send finds a full burst
    if (at <= credited_at_) return credit_;
    return std::min(burst_, credit_ + (at - credited_at_) * rate_);
}

void Pacer::earn(double at) {
    credit_ = credit_at(at);
    credited_at_ = std::max(credited_at_, at);
}

std::size_t Pacer::allowance(double at, std::size_t size) {
    if (!paced()) return std::numeric_limits<std::size_t>::max();
    earn(at);
    // A datagram may leave while any credit is left: the bucket runs into
    // debt by less than one datagram, which the next send waits out.
    if (credit_ <= 0) return 0;
    return static_cast<std::size_t>(std::ceil(credit_ / static_cast<double>(std::max<std::size_t>(size, 1))));
}

void Pacer::spend(double at, std::size_t bytes) {
    if (!paced()) return;
    earn(at);
    credit_ -= static_cast<double>(bytes);
}

double Pacer::next_send(double at) const {
    if (!paced()) return at;
    // Counted from the latest update, which a caller's clock may not have
    // passed yet.
    const double from = std::isinf(credited_at_) ? at : std::max(at, credited_at_);
    const double credit = credit_at(from);
    // A millionth of a byte past the debt, so that the credit is positive
    // then whatever the rounding.
    return credit > 0 ? from : from + (1e-6 - credit) / rate_;
}

}  // namespace ft
