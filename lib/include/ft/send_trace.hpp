// The senders' events as trace lines, at debug level on the protocol's own
// logger: what `-v` shows of a send. Each protocol keeps its own wording
// where the two differ (stop-and-wait names every transmission and expiry,
// selective repeat every first send, ACK and resend); the rest reads the
// same in both. A protocol object makes one for each send only when it is
// verbose, so a quiet send formats nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <spdlog/logger.h>

#include "ft/send_events.hpp"

namespace ft {

class SendTrace final : public SendObserver {
public:
    enum class Style { stop_and_wait, selective_repeat };

    // `max_retries`: the limit selective repeat's resends are counted against.
    SendTrace(spdlog::logger& logger, Style style, int max_retries)
        : logger_(logger), style_(style), max_retries_(max_retries) {}

    void divided(std::size_t total) override;
    void sent(std::size_t pos, std::size_t base) override;
    void acked(std::size_t pos, std::size_t base) override;
    void resent(std::size_t pos, ResendCause cause, int tries, bool counted) override;
    void transmitting(std::size_t pos, std::size_t total, std::size_t bytes) override;
    void expired(std::size_t pos, int tries, double waited, std::optional<int> limit) override;
    void round_trip(double sample, double timeout) override;
    void proof_shown(std::size_t resent) override;
    void resumed(std::uint64_t start, std::size_t chunk) override;
    void request_refused(std::string_view why) override;
    void window_agreed(std::size_t window) override;
    void congestion(const CongestionReport& report) override;
    void fin_sent() override;
    void fin_acked() override;
    void fin_port_closed() override;
    void fin_not_sent(std::string_view why) override;

    // The controller's state as the trace names it.
    static const char* state_name(CongestionControl::State state);

private:
    bool stop_and_wait() const { return style_ == Style::stop_and_wait; }

    spdlog::logger& logger_;
    Style style_;
    int max_retries_;
};

}  // namespace ft
