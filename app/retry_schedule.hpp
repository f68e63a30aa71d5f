// When download asks again: the waits of the handshake's attempts and those
// between two attempts of --retry. Jittered exponential back-off, as TCP
// spaces the SYNs it retries: waits that double leave a server that is busy
// or restarting room to recover, and the jitter keeps the clients it turned
// away, or that one outage cut off together, from coming back together. No
// clock and no randomness of its own: the time spent and a draw come in.
#pragma once

#include <optional>

#include "outcome.hpp"

namespace app {

// A wait is spread over ±JITTER of its nominal value.
inline constexpr double JITTER = 0.25;
// The first wait between two attempts of --retry, and the longest nominal one.
inline constexpr double FIRST_RETRY_WAIT = 1.0;
inline constexpr double LONGEST_RETRY_WAIT = 30.0;

// `nominal` spread by the jitter: a draw in [0, 1) makes 0.75 to 1.25 times it.
double jittered(double nominal, double draw);

// How long attempt `attempt` (from 1) of `attempts` HANDSHAKEs waits for a
// reply when the handshake is allowed `budget` seconds and `spent` of them
// have gone by. The first `attempts` - 1 waits double, jittered, and add up
// to three quarters of the budget (0.5, 1, 2 and 4 s of 10 s for five
// attempts); the last one waits for whatever is left. None reaches past the
// budget, none is negative.
double handshake_wait(int attempt, int attempts, double budget, double spent, double draw);

// The nominal wait before retry `retry` (from 1) is 1 s doubled per retry,
// at most 30 s; jittered.
double retry_wait(int retry, double draw);

// What --retry and --retry-max-time allow: `retries` attempts after the
// first (0: none), and `max_time` seconds from the first attempt's start in
// which a retry may begin (0: no bound).
struct RetryLimits {
    int retries = 0;
    double max_time = 0;
};

// How long to wait before the next attempt, or nothing when the download
// ends with `outcome`: after `done` retries, `elapsed` seconds since the
// first attempt began. Only a curable outcome is retried, and only when
// `restartable` (standard output that has had bytes cannot start again). A
// wait that would carry the retry past max_time ends there; once max_time
// has gone by there is none.
std::optional<double> next_retry(Outcome outcome, bool restartable, const RetryLimits& limits, int done,
                                 double elapsed, double draw);

}  // namespace app
