#include "progress.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "signals.hpp"
#include "text.hpp"

namespace app {

namespace {

constexpr auto PERIOD = std::chrono::milliseconds(100);  // at most ten updates a second
// The rate follows the bytes over about this many seconds, so that one slow
// update does not make it jump.
constexpr double RATE_SPAN = 0.28;

std::string human(double bytes) {
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    return unit == 0 ? fmt::format("{:.0f} {}", bytes, units[unit]) : fmt::format("{:.1f} {}", bytes, units[unit]);
}

// A duration in the largest units that keep it short: "45 s", "3 min 05 s",
// "2 h 07 min"; at most MAX_TIME_LEFT.
std::string duration(double seconds) {
    const auto s = static_cast<long long>(std::ceil(std::clamp(seconds, 0.0, MAX_TIME_LEFT)));
    if (s < 60) return fmt::format("{} s", s);
    if (s < 3600) return fmt::format("{} min {:02} s", s / 60, s % 60);
    return fmt::format("{} h {:02} min", s / 3600, s % 3600 / 60);
}

// A part of the line, and how late it goes when the line is too wide.
struct Part {
    std::string text;
    int keep;  // higher: kept longer; from KEPT on, never left out, only cut
};
constexpr int KEPT = 4;

}  // namespace

std::string progress_text(const ProgressSnapshot& now, std::size_t width) {
    const double rate = std::isfinite(now.rate) && now.rate > 0 ? now.rate : 0.0;
    const bool silent = std::isfinite(now.silent) && now.silent >= SHOWN_SILENCE;
    std::vector<Part> parts;
    parts.push_back({"Recibidos " + human(now.received), KEPT});
    if (now.size) {
        const double size = *now.size;
        const double share = size > 0 ? std::min(100.0, 100.0 * now.received / size) : 100.0;
        parts.push_back({fmt::format(" de {} ({:.0f} %)", human(size), share), 3});
    }
    parts.push_back({fmt::format(" a {}/s", human(rate)), 1});
    parts.push_back({fmt::format(", {:.1f} s", std::max(0.0, now.elapsed)), 0});
    if (silent) {
        const double left = std::max(0.0, std::ceil(now.silence_limit - now.silent));
        parts.push_back(
            {fmt::format("; sin datos hace {:.0f} s; se abandona en {:.0f} s", std::floor(now.silent), left), KEPT});
    } else if (now.size && rate > 0 && now.received < *now.size) {
        // Beyond a few days the rate says more than any time would.
        if (const double left = (*now.size - now.received) / rate; left <= MAX_TIME_LEFT)
            parts.push_back({", quedan " + duration(left), 2});
    }
    const auto joined = [&parts] {
        std::string text;
        for (const auto& p : parts) text += p.text;
        return text;
    };
    if (width == 0) return joined();
    const std::size_t room = width - 1;
    for (;;) {
        std::string text = joined();
        if (columns_of(text) <= room) return text;
        const auto least = std::min_element(parts.begin(), parts.end(),
                                            [](const Part& a, const Part& b) { return a.keep < b.keep; });
        if (least->keep >= KEPT) return cut_columns(text, room);
        parts.erase(least);
    }
}

void ConnectingLine::attempt_started(int attempt, int attempts, bool after_busy) {
    if (!enabled_) return;
    std::string text = fmt::format("Conectando a {} (intento {}/{}", server_, attempt, attempts);
    if (after_busy) text += "; servidor ocupado";
    if (!retry_.empty()) text += "; " + retry_;
    line_.draw(text + ")");
}

ProgressLine::ProgressLine(bool enabled, const ft::OutputFile& file, const ft::BaseProtocol& protocol,
                           ProgressTotal total, std::function<double()> clock)
    : file_(file), protocol_(protocol), total_(total), clock_(std::move(clock)) {
    if (!enabled) return;
    // The line's thread must never take the Ctrl-C meant for the receive.
    SignalsBlocked blocked;
    thread_ = std::thread([this] { run(); });
}

void ProgressLine::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    line_.clear();
}

void ProgressLine::run() {
    const double start = clock_();
    double last_time = start;
    double last_bytes = 0;
    double rate = 0;
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, PERIOD, [this] { return stopping_; })) {
        const double received = static_cast<double>(file_.size());
        const double now = clock_();
        const double dt = now - last_time;
        if (dt > 0) {
            // Weighted by the time each update covers: a clock that jumps
            // ahead forgets the old rate, one that stands still changes nothing.
            const double weight = 1 - std::exp(-dt / RATE_SPAN);
            rate += weight * (std::max(0.0, received - last_bytes) / dt - rate);
            last_time = now;
            last_bytes = received;
        }
        const ProgressSnapshot shown{
            .received = received + static_cast<double>(total_.already),
            .size = total_.size ? std::optional<double>(static_cast<double>(*total_.size)) : std::nullopt,
            .rate = rate,
            .elapsed = now - start,
            .silent = protocol_.silent_for(),
            .silence_limit = protocol_.silence_limit()};
        line_.draw(progress_text(shown, terminal_width()));
    }
}

}  // namespace app
