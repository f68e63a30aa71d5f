// The download program as a routine: its one entry point runs it with the
// shipped limits, and the test suite runs it in its own process with short
// ones, so that no test waits out a real handshake timeout or silence.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>

namespace app {

// The limits a download runs under, and the clock it reads them on.
struct DownloadLimits {
    int handshake_attempts;    // HANDSHAKEs sent before giving up
    double handshake_timeout;  // seconds each attempt waits for the reply
    // Seconds of the sender's silence that end the transfer; absent: the
    // protocol's own.
    std::optional<double> silence_limit;
    // Seconds on a monotonic scale: the handshake's deadlines and the
    // elapsed time reported are read on it.
    std::function<double()> clock;
};

// What the program ships with: five attempts of two seconds each, the
// protocols' own silence limits, the monotonic clock.
DownloadLimits shipped_limits();

// Parses the command line and runs the whole download under `limits`;
// returns the exit status. Log lines go to `log` when given, otherwise to
// standard output (standard error when the file's bytes go there).
int download_main(int argc, char** argv, const DownloadLimits& limits, std::FILE* log = nullptr);

}  // namespace app
