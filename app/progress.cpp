#include "progress.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "signals.hpp"

namespace app {

namespace {

constexpr auto PERIOD = std::chrono::milliseconds(100);  // at most ten updates a second
// A live sender is heard within a second or so; a longer silence is shown,
// with the time left before the receiver gives up.
constexpr double SHOWN_SILENCE = 2.0;

std::string human(double bytes) {
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    return unit == 0 ? fmt::format("{:.0f} {}", bytes, units[unit]) : fmt::format("{:.1f} {}", bytes, units[unit]);
}

// A duration in the largest units that keep it short: "45 s", "3 min 05 s", "2 h 07 min".
std::string duration(double seconds) {
    const auto s = static_cast<long long>(std::ceil(seconds));
    if (s < 60) return fmt::format("{} s", s);
    if (s < 3600) return fmt::format("{} min {:02} s", s / 60, s % 60);
    return fmt::format("{} h {:02} min", s / 3600, s % 3600 / 60);
}

}  // namespace

void ConnectingLine::attempt_started(int attempt, int attempts) {
    if (enabled_) line_.draw(fmt::format("Conectando a {} (intento {}/{})", server_, attempt, attempts));
}

ProgressLine::ProgressLine(bool enabled, const ft::OutputFile& file, const ft::BaseProtocol& protocol,
                           ProgressTotal total)
    : file_(file), protocol_(protocol), total_(total) {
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
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    auto last_time = start;
    double last_bytes = 0;
    double rate = 0;
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, PERIOD, [this] { return stopping_; })) {
        const double received = static_cast<double>(file_.size());
        const auto now = clock::now();
        const double dt = std::chrono::duration<double>(now - last_time).count();
        // A rate over the last few updates, so one slow tick does not make it jump.
        if (dt > 0) rate = 0.7 * rate + 0.3 * ((received - last_bytes) / dt);
        last_time = now;
        last_bytes = received;
        const double elapsed = std::chrono::duration<double>(now - start).count();
        std::string text;
        if (total_.size) {
            // What a continued file already held counts as received.
            const double bytes = received + static_cast<double>(total_.already);
            const double size = static_cast<double>(*total_.size);
            const double share = size > 0 ? std::min(100.0, 100.0 * bytes / size) : 100.0;
            text = fmt::format("Recibidos {} de {} ({:.0f} %) a {}/s, {:.1f} s", human(bytes), human(size), share,
                               human(rate), elapsed);
            if (rate > 0 && bytes < size) text += fmt::format(", quedan {}", duration((size - bytes) / rate));
        } else {
            text = fmt::format("Recibidos {} a {}/s, {:.1f} s", human(received), human(rate), elapsed);
        }
        const double silent = protocol_.silent_for();
        if (silent >= SHOWN_SILENCE) {
            const double left = std::max(0.0, std::ceil(protocol_.silence_limit() - silent));
            text += fmt::format("; sin datos hace {:.0f} s; se abandona en {:.0f} s", std::floor(silent), left);
        }
        line_.draw(text);
    }
}

}  // namespace app
