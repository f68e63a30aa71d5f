/*
 * While active, doubles the timeout per expiry, capped at CEILING or a larger rto, and at the
 * silence limit counted from *heard_at_.
 */
#include "ft/backoff.hpp"

#include <algorithm>
#include <cmath>

namespace ft {

double Backoff::wait(double rto, double sent_at) const {
    if (!active()) return rto;
    const double doubled = std::ldexp(rto, std::min(expiries_, 64));
    return std::min({doubled, std::max(rto, CEILING), *heard_at_ + silence_limit_ - sent_at});
}

}  // namespace ft
