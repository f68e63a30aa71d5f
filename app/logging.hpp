// Log output of the programs: the level that -v and -q choose, one sink shared
// by every named logger (standard output, or standard error when standard
// output carries a file's bytes), the line format "[LEVEL] NAME - message"
// (after the line's priority, "<3>" for an error, when that stream is the
// systemd journal), flushed line by line; and the one transient line on standard error that log
// lines clear before they appear.
#pragma once

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <string_view>

#include <spdlog/common.h>

namespace app {

// The level that -v (debug) or -q (warnings and errors) asks for; info
// otherwise.
spdlog::level::level_enum log_level(bool verbose, bool quiet);

// Configures the default logger and registers `names` on the one sink, which
// writes to `out`; the library's loggers then write through it under `level`.
// When `out` is the stream systemd's journal collects, each line starts with
// the priority the journal reads ("<3>" error, "<4>" warning, "<6>" info,
// "<7>" debug).
void setup_logging(spdlog::level::level_enum level, std::initializer_list<const char*> names,
                   std::FILE* out = stdout);

// What an error line written straight to `out` (outside the log, as before it
// is set up) starts with: the journal's error priority when `out` is the
// stream the journal collects, nothing otherwise.
std::string_view error_priority(std::FILE* out);

// The width of the terminal on standard error, in columns; 0 when it is no
// terminal or does not say. Read anew at each call: a window may be resized
// at any time.
std::size_t terminal_width();

// A line redrawn in place on standard error (a progress line). Standard output
// and error usually share one terminal, so a log line written while it is
// shown would continue it; instead, every log line clears it first, and the
// line is drawn under the same lock as log lines are written, so the two never
// interleave. The next draw puts it back below the log line. One at a time.
class TransientLine {
public:
    TransientLine() = default;
    ~TransientLine();
    TransientLine(const TransientLine&) = delete;
    TransientLine& operator=(const TransientLine&) = delete;

    // Replaces what the line shows by `text`, cut to the terminal's width
    // less one column: a line that wrapped would leave its first rows
    // behind at every redraw, since clearing reaches one row only.
    void draw(std::string_view text);
    // Removes the line from the screen, if it is shown.
    void clear();
};

}  // namespace app
