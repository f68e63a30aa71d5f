/*
 * Smooths round-trip samples into a resend timeout, clamped between MIN_TIMEOUT and MAX_TIMEOUT.
 */
#include "ft/rtt.hpp"

#include <algorithm>
#include <cmath>

namespace ft {

void RttEstimator::update(double sample_rtt) {
    _estimated_rtt = (1 - ALPHA) * _estimated_rtt + ALPHA * sample_rtt;
    // Uses the mean just updated, so order matters.
    _dev_rtt = (1 - BETA) * _dev_rtt + BETA * std::fabs(sample_rtt - _estimated_rtt);
    _timeout = std::clamp(_estimated_rtt + 4 * _dev_rtt, MIN_TIMEOUT, MAX_TIMEOUT);
}

}  // namespace ft
