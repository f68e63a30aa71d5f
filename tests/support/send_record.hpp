// What a sender reported, event by event, for a test to look at: attached
// to a protocol object through ProtocolOptions::observer, or handed to a
// sender's core. Tests count resends, round trips and FINs here, never in
// the trace's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ft/send_events.hpp"

namespace testing_support {

struct SendRecord final : ft::SendObserver {
    struct Resend {
        std::size_t pos;
        ft::ResendCause cause;
        int tries;
        bool counted;
    };
    struct Expiry {
        std::size_t pos;
        int tries;
        double waited;
        std::optional<int> limit;
    };
    struct RoundTrip {
        double sample;
        double timeout;
    };

    std::optional<std::size_t> total;
    std::vector<std::size_t> first_sends;    // by position
    std::vector<std::size_t> first_acks;     // by position
    std::vector<std::size_t> transmissions;  // stop-and-wait: every DATA, by position
    std::vector<Resend> resends;
    std::vector<Expiry> expiries;
    std::vector<RoundTrip> round_trips;
    std::vector<std::size_t> proofs;  // datagrams sent again with the proof, each time it was shown
    std::vector<std::pair<std::uint64_t, std::size_t>> resumes;
    std::vector<std::string> refusals;
    std::vector<std::size_t> windows;
    std::vector<ft::CongestionReport> congestion_reports;
    std::size_t fins_sent = 0;
    std::size_t fins_acked = 0;
    std::size_t fins_port_closed = 0;
    std::vector<std::string> fins_not_sent;

    void divided(std::size_t n) override { total = n; }
    void sent(std::size_t pos, std::size_t) override { first_sends.push_back(pos); }
    void acked(std::size_t pos, std::size_t) override { first_acks.push_back(pos); }
    void resent(std::size_t pos, ft::ResendCause cause, int tries, bool counted) override {
        resends.push_back({pos, cause, tries, counted});
    }
    void transmitting(std::size_t pos, std::size_t, std::size_t) override { transmissions.push_back(pos); }
    void expired(std::size_t pos, int tries, double waited, std::optional<int> limit) override {
        expiries.push_back({pos, tries, waited, limit});
    }
    void round_trip(double sample, double timeout) override { round_trips.push_back({sample, timeout}); }
    void proof_shown(std::size_t resent) override { proofs.push_back(resent); }
    void resumed(std::uint64_t start, std::size_t chunk) override { resumes.emplace_back(start, chunk); }
    void request_refused(std::string_view why) override { refusals.emplace_back(why); }
    void window_agreed(std::size_t window) override { windows.push_back(window); }
    void congestion(const ft::CongestionReport& report) override { congestion_reports.push_back(report); }
    void fin_sent() override { ++fins_sent; }
    void fin_acked() override { ++fins_acked; }
    void fin_port_closed() override { ++fins_port_closed; }
    void fin_not_sent(std::string_view why) override { fins_not_sent.emplace_back(why); }

    static const char* cause_name(ft::ResendCause cause) {
        switch (cause) {
            case ft::ResendCause::fast_retransmit: return "fast_retransmit";
            case ft::ResendCause::time_loss: return "time_loss";
            case ft::ResendCause::probe: return "probe";
            case ft::ResendCause::timeout: break;
        }
        return "timeout";
    }
    // Each resend as "{cause} {position} ({tries})", as the loss rules'
    // own tests write them; ", uncounted" after the tries under the outage
    // backoff, where they count against no limit.
    std::vector<std::string> resend_names() const {
        std::vector<std::string> out;
        for (const Resend& r : resends)
            out.push_back(fmt::format("{} {} ({}{})", cause_name(r.cause), r.pos, r.tries, r.counted ? "" : ", uncounted"));
        return out;
    }
    // The tries of each resend of position `pos`, in order.
    std::vector<int> tries_of(std::size_t pos) const {
        std::vector<int> out;
        for (const Resend& r : resends)
            if (r.pos == pos) out.push_back(r.tries);
        return out;
    }
};

}  // namespace testing_support
