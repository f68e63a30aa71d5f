// Both senders' cores across a simulated network: every control in
// combination with the others (the protocol, the offer or none, the rate
// cap, the round trip, random loss, an outage, a transfer to the same host
// beside it), each row checked for what a
// user relies on: the file arrives identical, in a time the link explains,
// never faster than the cap over any second, with no position sent again
// once the sender knew it acknowledged, and with almost no resends on a
// clean path; or, past a silence limit, the send fails with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ft/pacer.hpp"
#include "ft/stop_and_wait_sender.hpp"
#include "support/simulated_network.hpp"

using testing_support::Direction;
using testing_support::Outcome;
using testing_support::Protocol;
using testing_support::Scenario;
using testing_support::simulate;

namespace {

constexpr double LINK = 12.5e6;  // 100 Mbit/s each way
constexpr double CHUNK = ft::MAX_PAYLOAD;

// Stop-and-wait's silence limit, as serve has it.
constexpr double SNW_SILENCE = 10.0;

struct Row {
    std::size_t window;  // offered; 0: a peer that takes nothing up (stop-and-wait: the proof alone)
    double cap;          // bytes a second; 0: none
    double rtt;
    double loss;
    double outage;  // seconds without a path, one second in; 0: none
    double disorder = 0;  // chance a datagram is reordered, and that it is duplicated
    Protocol protocol = Protocol::selective_repeat;
    bool shared = false;  // another transfer to the host beside it: its part of the slack, and making way

    bool snw() const { return protocol == Protocol::stop_and_wait; }
    // Whether the outage is longer than the sender's silence limit.
    bool outlasts_the_limit() const { return outage >= (snw() ? SNW_SILENCE : 30.0); }

    std::string name() const {
        auto num = [](double v) {
            std::string s = std::to_string(v);
            s.erase(s.find_last_not_of('0') + 1);
            if (s.back() == '.') s.pop_back();
            for (char& c : s)
                if (c == '.') c = '_';
            return s;
        };
        return std::string(snw() ? "snw_" : "") + (window ? "offer" + std::to_string(window) : std::string("nooffer")) + "_cap" + num(cap / 1e6) +
               "MBs_rtt" + num(rtt * 1000) + "ms_loss" + num(loss * 100) + "pct" +
               (outage > 0 ? "_outage" + num(outage) + "s" : "") +
               (disorder > 0 ? "_disorder" + num(disorder * 100) + "pct" : "") + (shared ? "_shared" : "");
    }
    friend void PrintTo(const Row& r, std::ostream* os) { *os << r.name(); }
};

// Stop-and-wait's round trip per chunk on the link: the DATA's and the
// ACK's time on the wire, and the path's.
double exchange(const Row& r) { return r.rtt + (ft::MAX_PACKET_SIZE + ft::HEADER_SIZE) / LINK; }

// The rate the link allows the row's sender: the cap, what a fixed window
// carries per round trip, one chunk per exchange for stop-and-wait.
double path_rate(const Row& r) {
    double rate = r.cap > 0 ? std::min(r.cap, LINK) : LINK;
    if (r.snw()) return std::min(rate, CHUNK / exchange(r));
    return r.window ? rate : std::min(rate, ft::WINDOW_SIZE * CHUNK / r.rtt);
}

Scenario scenario_of(const Row& r) {
    Scenario s;
    s.protocol = r.protocol;
    if (r.snw()) s.silence_limit = SNW_SILENCE;
    s.offered_window = r.window;
    s.policy.max_rate = r.cap;
    s.shared = r.shared;
    // A queue of one bandwidth-delay product, and room for a burst on a short path.
    const auto queue = static_cast<std::size_t>(std::max(LINK * r.rtt, 64.0 * 1500));
    // Stop-and-wait's one bit tells a late copy from the next chunk only
    // when it is overtaken within one exchange: its datagrams are held back
    // by half of one at most.
    Direction d{.rate = LINK,
                .delay = r.rtt / 2,
                .queue = queue,
                .loss = r.loss,
                .reorder = r.disorder,
                .reorder_by = r.snw() ? std::min(0.002, exchange(r) / 2) : 0.002,
                .duplicate = r.disorder,
                .outages = {}};
    // Enough for a few seconds at the rate the path allows, within bounds
    // that keep the sweep fast.
    s.file_bytes = static_cast<std::size_t>(std::clamp(path_rate(r) * 2, 200e3, 4e6));
    // The outage begins a second in, or a third of the way through a file
    // that the path carries faster.
    const double outage_at = std::min(1.0, static_cast<double>(s.file_bytes) / path_rate(r) / 3);
    if (r.outage > 0) d.outages = {{outage_at, outage_at + r.outage}};
    s.forward = d;
    s.back = d;
    s.seed = static_cast<std::uint32_t>(std::hash<std::string>{}(r.name()));
    return s;
}

// What the link explains: the file at the rate the link allows (path_rate);
// the first round trips; per lost datagram a share of a recovery. Twice
// that, and 2 s for the timeouts of a path whose round trip the estimator
// has not learnt. An outage adds itself, the second in which a backing-off
// sender probes again, and the round trips in which the window grows back
// from the floor the outage's losses brought it to.
double time_bound(const Row& r, const Scenario& s) {
    const double chunks = static_cast<double>(s.file_bytes) / CHUNK;
    // A lost datagram of a fixed window holds the window for its RTO, half a
    // second or so; a window under congestion control recovers in a round
    // trip. Stop-and-wait waits out its RTO at every loss: the timer's
    // ceiling over the first chunks, while the estimate comes down from its
    // initial value and the deviation that its first samples show, then
    // twice the exchange or so, within the timer's floor.
    double recovery = 2 * r.loss * chunks * (r.window ? r.rtt : 0.5);
    if (r.snw()) {
        constexpr double LEARNING = 32;  // chunks until the estimate is near the path's
        const double learnt = std::clamp(2 * exchange(r), ft::RttEstimator::MIN_TIMEOUT, ft::RttEstimator::MAX_TIMEOUT);
        recovery = 2 * r.loss *
                   (std::min(chunks, LEARNING) * ft::RttEstimator::MAX_TIMEOUT + std::max(0.0, chunks - LEARNING) * learnt);
    }
    const double ideal = static_cast<double>(s.file_bytes) / path_rate(r) + 10 * r.rtt + recovery;
    return 2 * ideal + 2.0 + (r.outage > 0 ? r.outage + 1.0 + 30 * r.rtt : 0);
}

// The most a second of sends may carry under the cap: one pacer burst over
// it, of four datagrams, two timer ticks of the cap, or a sixteenth of the
// round trip's worth; stop-and-wait's burst of four datagrams and the debt
// it carries, under 2 ms of the cap.
double rate_bound(const Row& r) {
    const double burst = r.snw() ? ft::Pacer::BURST + r.cap * ft::StopAndWaitSender::PACE_SLEEP
                                 : std::max({4 * 1500.0, r.cap * 0.002, r.cap * r.rtt / 16});
    return r.cap + burst + ft::MAX_PACKET_SIZE;
}

std::vector<Row> rows() {
    std::vector<Row> out;
    for (Protocol protocol : {Protocol::selective_repeat, Protocol::stop_and_wait}) {
        for (std::size_t window : {std::size_t{0}, std::size_t{4096}})
            for (double cap : {0.0, 0.25e6, 2e6, 50e6})
                for (double rtt : {0.00005, 0.010, 0.300})
                    for (double loss : {0.0, 0.01, 0.10})
                        for (double outage : {0.0, 5.0}) {
                            out.push_back({window, cap, rtt, loss, outage, 0, protocol});
                            // Sharing is congestion control's: only a window that grows has it.
                            if (window > 0 && protocol == Protocol::selective_repeat)
                                out.push_back({window, cap, rtt, loss, outage, 0, protocol, true});
                        }
        // Datagrams overtaken by later ones, and copies: nothing is lost, and
        // nothing may be resent for it beyond what reordering makes look lost.
        for (std::size_t window : {std::size_t{0}, std::size_t{4096}})
            for (double cap : {0.0, 2e6})
                for (double rtt : {0.00005, 0.010, 0.300})
                    out.push_back({window, cap, rtt, 0.01, 0, 0.05, protocol});
    }
    // An outage past stop-and-wait's silence limit and within selective
    // repeat's: the one gives up with its reason, the other rides it out.
    for (Protocol protocol : {Protocol::selective_repeat, Protocol::stop_and_wait})
        for (std::size_t window : {std::size_t{0}, std::size_t{4096}})
            out.push_back({window, 2e6, 0.010, 0.01, 12.0, 0, protocol});
    return out;
}

class Sweep : public testing::TestWithParam<Row> {};

TEST_P(Sweep, ArrivesIdenticalWithinTheLinksTimeAndTheCap) {
    const Row& r = GetParam();
    const Scenario s = scenario_of(r);
    const Outcome o = simulate(s);
    SCOPED_TRACE(testing::Message() << "bound " << time_bound(r, s) << " s, " << rate_bound(r) << " B in any second; "
                                    << "stored at " << o.stored_at << " s, ended at " << o.elapsed << " s, " << o.data_sent << " DATA, " << o.resends
                                    << " resends (fast " << o.resends_by_cause[0] << ", time loss "
                                    << o.resends_by_cause[1] << ", probe " << o.resends_by_cause[2] << ", timeout "
                                    << o.resends_by_cause[3] << "), " << o.duplicates << " needless, " << o.dropped
                                    << " dropped, file " << s.file_bytes << " bytes");
    ASSERT_FALSE(o.hung);
    if (r.outlasts_the_limit()) {
        // Both ends give up, each on its own silence, and the sender names it.
        EXPECT_EQ(o.sender_failure, fmt::format("El receptor no responde desde hace {:g} s; se abandona el envío",
                                                s.silence_limit));
        EXPECT_FALSE(o.sender_done);
        EXPECT_TRUE(o.receiver_gave_up);
        EXPECT_LE(o.elapsed, 1.0 + s.silence_limit + 2);
        return;
    }
    EXPECT_EQ(o.sender_failure, "");
    EXPECT_TRUE(o.sender_done);
    EXPECT_TRUE(o.identical);
    EXPECT_LE(o.stored_at, time_bound(r, s));
    // The receiver's port closes with the file: the sender's FIN phase
    // ends on the kernel's word, not after its silence limit.
    EXPECT_LE(o.elapsed, o.stored_at + 2 + 4 * r.rtt);
    if (r.cap > 0) {
        EXPECT_LE(o.most_bytes_in_a_second, rate_bound(r));
    }
    EXPECT_EQ(o.resent_after_ack, 0U) << "a position went again after the sender knew it acknowledged";
    // What the path dropped must go again; anything more is waste.
    if (r.loss == 0 && r.outage == 0) {
        EXPECT_LE(static_cast<double>(o.duplicates), 0.01 * static_cast<double>(o.data_sent))
            << "needless resends on a path that loses nothing at random";
    }
}

INSTANTIATE_TEST_SUITE_P(Controls, Sweep, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name(); });

// Past the silence limit both ends give up, each with its own reason, and
// the sender's is named.
TEST(SenderSimulation, AnOutagePastTheSilenceLimitEndsBothSides) {
    for (Protocol protocol : {Protocol::selective_repeat, Protocol::stop_and_wait}) {
        for (std::size_t window : {std::size_t{0}, std::size_t{4096}}) {
            SCOPED_TRACE(testing::Message() << (protocol == Protocol::stop_and_wait ? "stop-and-wait " : "") << window);
            Scenario s;
            s.protocol = protocol;
            if (protocol == Protocol::stop_and_wait) s.silence_limit = SNW_SILENCE;
            s.offered_window = window;
            Direction d{.rate = LINK, .delay = 0.005, .outages = {}};
            d.outages = {{0.05, 1000}};
            s.forward = d;
            s.back = d;
            s.file_bytes = 4e6;
            const Outcome o = simulate(s);
            ASSERT_FALSE(o.hung);
            EXPECT_EQ(o.sender_failure, fmt::format("El receptor no responde desde hace {:g} s; se abandona el envío",
                                                    s.silence_limit));
            EXPECT_TRUE(o.receiver_gave_up);
            EXPECT_LT(o.elapsed, 0.05 + s.silence_limit + 2);
        }
    }
}

// A receiver that shows the proof, opens the window, then acknowledges one
// datagram a second costs the sender a few datagrams per ACK: an expiry
// sends a probe, not the window again, and the ACK-driven rules resend only
// as ACKs earn it, so the sender is no amplifier for a peer that barely
// answers. Per ACK: a new datagram or two as the window slides and grows,
// a resend it earned, and the once-a-second probes of the timeout and the
// outage backoff.
TEST(SenderSimulation, OneAckASecondGetsAFewDatagramsPerAck) {
    Scenario s;
    s.offered_window = 4096;
    s.ack_interval = 1.0;
    Direction d{.rate = LINK, .delay = 0.001, .outages = {}};
    s.forward = d;
    s.back = d;
    s.file_bytes = 40e6;
    s.give_up_at = 60;
    const Outcome o = simulate(s);
    ASSERT_GT(o.receiver_acks, 30U);
    EXPECT_LE(static_cast<double>(o.sent_datagrams), 6.0 * static_cast<double>(o.receiver_acks))
        << o.sent_datagrams << " datagrams for " << o.receiver_acks << " ACKs: " << o.data_sent - o.resends
        << " first sends, resends: fast " << o.resends_by_cause[0] << ", time loss " << o.resends_by_cause[1]
        << ", probe " << o.resends_by_cause[2] << ", timeout " << o.resends_by_cause[3];
}

// A receiver that acknowledges ahead of what it received, to draw more
// than the path carries, soon acknowledges a position not sent yet: the
// sender ends the transfer then, having sent little, with its reason.
TEST(SenderSimulation, AnOptimisticReceiverIsCaughtAcknowledgingWhatWasNeverSent) {
    for (const double rtt : {0.001, 0.05}) {
        SCOPED_TRACE(rtt);
        Scenario s;
        s.offered_window = 4096;
        s.ack_ahead = 1024;
        Direction d{.rate = 2.5e6, .delay = rtt / 2, .queue = 100'000, .outages = {}};
        s.forward = d;
        s.back = d;
        s.file_bytes = 40e6;
        const Outcome o = simulate(s);
        ASSERT_FALSE(o.hung);
        EXPECT_EQ(o.sender_failure.rfind("El receptor confirmó el paquete ", 0), 0U) << o.sender_failure;
        EXPECT_LT(o.sent_datagrams, 200U);
    }
}

}  // namespace
