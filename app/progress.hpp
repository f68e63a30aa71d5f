// The self-updating line on standard error while a download runs. During
// the handshake it names the server and the attempt under way, so that a
// silent host does not leave the terminal blank for ten seconds. During the
// reception it shows the bytes stored so far, the current rate and the
// elapsed time, and, once the sender has been silent a while, how long it has
// been and how long until the receiver gives up instead of a time left; it
// reads the output file's byte count and the protocol's record of the
// sender's last sign of life, both safe to read while the reception runs.
// It fits the terminal's width, read at each redraw. Log lines written
// meanwhile clear it first (TransientLine).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "ft/file.hpp"
#include "ft/protocol.hpp"
#include "logging.hpp"

namespace app {

// The line while the handshake runs, redrawn by the handshake's own thread
// as each attempt starts; cleared when it goes, whatever the outcome.
class ConnectingLine {
public:
    // Draws nothing unless `enabled` (as for ProgressLine); `server` is
    // shown as is, and so is `retry` (which retry of --retry this is), when
    // not empty, after the attempt.
    ConnectingLine(bool enabled, std::string server, std::string retry = {})
        : enabled_(enabled), server_(std::move(server)), retry_(std::move(retry)) {}

    // `after_busy`: the server refused the attempt before as busy.
    void attempt_started(int attempt, int attempts, bool after_busy = false);

private:
    const bool enabled_;
    const std::string server_;
    const std::string retry_;
    TransientLine line_;
};

// How much of the file there is to show against: the whole, when the server
// said, and the bytes already there before the reception (a continued file).
struct ProgressTotal {
    std::optional<std::uint64_t> size;
    std::uint64_t already = 0;
};

// What the reception's line shows at one moment.
struct ProgressSnapshot {
    double received = 0;          // bytes there, what a continued file kept included
    std::optional<double> size;   // the whole file's, when the server said
    double rate = 0;              // bytes a second, lately
    double elapsed = 0;           // seconds since the reception began
    double silent = 0;            // seconds since the sender was last heard
    double silence_limit = 0;     // the silence after which the receiver gives up
};

// The line for `now` in at most `width` - 1 columns (0: no width known,
// nothing cut). From SHOWN_SILENCE seconds of silence on, the silence and
// the time until the receiver gives up take the place of the time left,
// which the rate of a silent sender would make up; a time left beyond
// MAX_TIME_LEFT, or not a number, is left out. When the whole line does not
// fit, its parts go in this order: the elapsed time, the rate, the time
// left, the share; the bytes received and the silence stay, cut if need be.
std::string progress_text(const ProgressSnapshot& now, std::size_t width);

inline constexpr double SHOWN_SILENCE = 2.0;
inline constexpr double MAX_TIME_LEFT = 100.0 * 3600 - 60;  // "99 h 59 min"

class ProgressLine {
public:
    // Draws nothing unless `enabled` (a terminal on stderr, neither -q nor -v).
    // `file` and `protocol` must outlive the line. With the file's size
    // known, the line also shows the share received and the time left.
    // Times are read on `clock` (seconds, monotonic), the protocol's own.
    ProgressLine(bool enabled, const ft::OutputFile& file, const ft::BaseProtocol& protocol, ProgressTotal total,
                 std::function<double()> clock);
    ~ProgressLine() { stop(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Stops the updates and clears the line; safe to call twice.
    void stop();

private:
    void run();

    const ft::OutputFile& file_;
    const ft::BaseProtocol& protocol_;
    const ProgressTotal total_;
    const std::function<double()> clock_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    TransientLine line_;
    std::thread thread_;
};

}  // namespace app
