// The senders' events as trace lines, at debug level on the protocol's own
// logger. At level 1 (`-v`) it shows what changes: the window agreed, the
// controller's state, the proof, a start position, the FIN, the resends in
// summary (a line every RESEND_SUMMARY of them) and, at finished(), the
// send's counts; a clean transfer writes a handful of lines whatever its
// size. Level 2 (`-vv`) adds a line for every datagram: each send, ACK,
// resend, expiry and round-trip sample. Each protocol keeps its own wording
// where the two differ (stop-and-wait names every transmission and expiry,
// selective repeat every first send, ACK and resend); the rest reads the
// same in both. A protocol object makes one for each send only when it is
// verbose, so a quiet send formats nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "ft/send_events.hpp"

namespace ft {

class SendTrace final : public SendObserver {
public:
    enum class Style { stop_and_wait, selective_repeat };

    // Level 1 shows what changes; level 2 every datagram as well.
    static constexpr int CHANGES = 1;
    static constexpr int DATAGRAMS = 2;
    // At level 1, one line for every this many resends.
    static constexpr std::size_t RESEND_SUMMARY = 1000;

    // `max_retries`: the limit selective repeat's resends are counted against.
    SendTrace(spdlog::logger& logger, Style style, int max_retries, int level = DATAGRAMS)
        : logger_(logger), style_(style), max_retries_(max_retries), level_(level) {}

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

    // The send is over, however it ended: its counts in one line.
    void finished();

    // The controller's state as the trace names it.
    static const char* state_name(CongestionControl::State state);

private:
    bool stop_and_wait() const { return style_ == Style::stop_and_wait; }
    bool every_datagram() const { return level_ >= DATAGRAMS; }
    // "N (a por ..., b por ...)": the resends so far, by cause.
    std::string resends() const;

    spdlog::logger& logger_;
    Style style_;
    int max_retries_;
    int level_;
    // What finished() and the resends' summary tell.
    std::size_t sent_ = 0;
    std::size_t resent_ = 0;
    std::size_t by_cause_[4] = {};
    std::optional<double> min_rtt_;
    std::optional<double> last_rtt_;
    std::optional<double> timeout_;
};

}  // namespace ft
