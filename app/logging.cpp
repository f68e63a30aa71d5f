#include "logging.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "text.hpp"

namespace app {

namespace {

constexpr std::string_view CLEAR = "\r\033[K";

// Held while a log line or the transient line is written.
std::mutex g_output;
// Whether the transient line has text on the screen; guarded by g_output.
bool g_line_shown = false;

void clear_line_locked() {
    if (!g_line_shown) return;
    std::fwrite(CLEAR.data(), 1, CLEAR.size(), stderr);
    std::fflush(stderr);
    g_line_shown = false;
}

// One stream, line by line, after clearing the transient line.
class LineSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    explicit LineSink(std::FILE* out) : out_(out) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        std::lock_guard lock(g_output);
        clear_line_locked();
        std::fwrite(line.data(), 1, line.size(), out_);
        std::fflush(out_);
    }
    void flush_() override {
        std::lock_guard lock(g_output);
        std::fflush(out_);
    }

private:
    std::FILE* out_;
};

using PerLevel = std::array<std::string_view, spdlog::level::n_levels>;

// The level's name in capitals, as the log format shows it.
constexpr PerLevel LEVEL_NAMES = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "OFF"};
// The priority prefix the systemd journal reads off the start of each line
// of a stream it collects ("<3>" for an error), so that a search by
// priority finds the program's errors.
constexpr PerLevel JOURNAL_PRIORITIES = {"<7>", "<7>", "<6>", "<4>", "<3>", "<2>", "<6>"};

// A pattern flag that writes the message level's entry of `texts`.
template <const PerLevel& texts>
class LevelText : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view text = texts[msg.level];
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelText>(); }
};

// Whether `out` is the stream the journal collects: systemd names it in
// JOURNAL_STREAM as "DEVICE:INODE". The variable is inherited by whatever the
// program is run from, so the stream itself must match, not just the name.
bool goes_to_journal(std::FILE* out) {
    const char* named = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    if (!named || ::fstat(::fileno(out), &st) != 0) return false;
    return fmt::format("{}:{}", st.st_dev, st.st_ino) == named;
}

}  // namespace

std::string_view error_priority(std::FILE* out) {
    return goes_to_journal(out) ? JOURNAL_PRIORITIES[spdlog::level::err] : std::string_view{};
}

spdlog::level::level_enum log_level(bool verbose, bool quiet) {
    return verbose ? spdlog::level::debug : quiet ? spdlog::level::warn : spdlog::level::info;
}

void setup_logging(spdlog::level::level_enum level, std::initializer_list<const char*> names, std::FILE* out) {
    auto sink = std::make_shared<LineSink>(out);
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelText<LEVEL_NAMES>>('*').add_flag<LevelText<JOURNAL_PRIORITIES>>('J');
    formatter->set_pattern(goes_to_journal(out) ? "%J[%*] %n - %v" : "[%*] %n - %v");
    sink->set_formatter(std::move(formatter));

    spdlog::drop_all();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("", sink));
    for (const char* name : names) spdlog::register_logger(std::make_shared<spdlog::logger>(name, sink));
    spdlog::set_level(level);
    spdlog::flush_on(spdlog::level::trace);
}

std::size_t terminal_width() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

TransientLine::~TransientLine() { clear(); }

void TransientLine::draw(std::string_view text) {
    // The last column stays free: a character written there leaves the
    // cursor waiting to wrap, which some terminals do at the next write.
    const std::size_t width = terminal_width();
    const std::string shown = width > 0 ? cut_columns(text, width - 1) : std::string(text);
    std::lock_guard lock(g_output);
    std::fwrite(CLEAR.data(), 1, CLEAR.size(), stderr);
    std::fwrite(shown.data(), 1, shown.size(), stderr);
    std::fflush(stderr);
    g_line_shown = true;
}

void TransientLine::clear() {
    std::lock_guard lock(g_output);
    clear_line_locked();
}

}  // namespace app
