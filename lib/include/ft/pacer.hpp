// A cap on the rate a socket sends at, as a token bucket that is told the
// time rather than reading a clock, so that a test drives it with a fake one.
#pragma once

#include <chrono>
#include <cstddef>

namespace ft {

class Pacer {
public:
    using Clock = std::chrono::steady_clock;
    using Seconds = std::chrono::duration<double>;

    // Bytes that may leave at once after a pause: a few datagrams, so that a
    // capped sender stays close to its rate over any short stretch.
    static constexpr double BURST = 4 * 1500;

    // `bytes_per_second` from `now` on, starting with a full burst; 0 lifts the cap.
    void set_rate(double bytes_per_second, Clock::time_point now);
    bool capped() const { return rate_ > 0; }

    // How long a send at `now` must wait for the earlier ones to fall back
    // to the rate; zero when it may leave at once (always, without a cap).
    Seconds wait(Clock::time_point now);
    // Counts `bytes` sent at `now` (after the wait). The whole amount is
    // taken as debt rather than waited for beforehand, so that a batch
    // leaves in one call; the next send waits it out instead.
    void spend(Clock::time_point now, std::size_t bytes);

private:
    // Adds what the rate earned since the last update, up to a burst.
    void earn(Clock::time_point now);

    double rate_ = 0;    // bytes a second; 0: no cap
    double credit_ = 0;  // bytes that may leave now; below 0 while sends are ahead of the rate
    Clock::time_point credited_at_;
};

}  // namespace ft
