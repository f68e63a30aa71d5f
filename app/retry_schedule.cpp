#include "retry_schedule.hpp"

#include <algorithm>
#include <cmath>

namespace app {

double jittered(double nominal, double draw) {
    return nominal * (1 - JITTER + 2 * JITTER * std::clamp(draw, 0.0, 1.0));
}

double handshake_wait(int attempt, int attempts, double budget, double spent, double draw) {
    const double left = std::max(0.0, budget - spent);
    if (attempt >= attempts) return left;
    // w, 2w, ... 2^(n-2)w add up to (2^(n-1) - 1)w: three quarters of the
    // budget, so that the last HANDSHAKE still has a quarter to be answered.
    const double first = 0.75 * budget / (std::ldexp(1.0, attempts - 1) - 1);
    return std::min(left, jittered(std::ldexp(first, attempt - 1), draw));
}

double retry_wait(int retry, double draw) {
    const double nominal = std::min(LONGEST_RETRY_WAIT, std::ldexp(FIRST_RETRY_WAIT, std::clamp(retry, 1, 64) - 1));
    return jittered(nominal, draw);
}

std::optional<double> next_retry(Outcome outcome, bool restartable, const RetryLimits& limits, int done,
                                 double elapsed, double draw) {
    if (!curable(outcome) || !restartable || done >= limits.retries) return std::nullopt;
    double wait = retry_wait(done + 1, draw);
    if (limits.max_time > 0) {
        const double left = limits.max_time - elapsed;
        if (left <= 0) return std::nullopt;
        wait = std::min(wait, left);
    }
    return wait;
}

}  // namespace app
