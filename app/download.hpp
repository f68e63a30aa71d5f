// The download program as a routine: its one entry point runs it with the
// shipped limits, and the test suite runs it in its own process with short
// ones, so that no test waits out a real handshake timeout or silence.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>

#include "ft/address.hpp"

namespace app {

struct Verdict;

// The limits a download runs under, the clock it reads them on, and what
// else a test puts in place of the world's: chance, waiting, the lookup.
struct DownloadLimits {
    int handshake_attempts;  // HANDSHAKEs sent before giving up
    // Seconds each attempt waits for a reply on average: the handshake lasts
    // handshake_attempts times this at most, spread by handshake_wait().
    double handshake_timeout;
    // Seconds of the sender's silence that end the transfer; absent: the
    // protocol's own.
    std::optional<double> silence_limit;
    // Seconds on a monotonic scale: the handshake's deadlines and the
    // elapsed time reported are read on it.
    std::function<double()> clock;
    // A number in [0, 1) at each call: the jitter of every back-off.
    std::function<double()> draw;
    // Waits that many seconds between two attempts of --retry; throws
    // ft::Interrupted when the user interrupts the wait.
    std::function<void(double seconds)> pause;
    // The lookup of the server's host (ft::resolve_all when empty).
    ft::Resolver resolve;
    // Told what the checks of each stored file found (none: nobody is).
    std::function<void(const Verdict&)> checked;
};

// What the program ships with: five attempts within ten seconds, the
// protocols' own silence limits, the monotonic clock, draws from a generator
// seeded by the kernel, a sleep that Ctrl-C ends, the system's lookup.
DownloadLimits shipped_limits();

// Parses the command line and runs the whole download under `limits`;
// returns the exit status. Log lines go to `log` when given, otherwise to
// standard output (standard error when the file's bytes go there).
int download_main(int argc, char** argv, const DownloadLimits& limits, std::FILE* log = nullptr);

}  // namespace app
