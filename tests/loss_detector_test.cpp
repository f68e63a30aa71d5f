#include "ft/loss_detector.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ft/chunks.hpp"
#include "ft/delivery_rate.hpp"
#include "ft/ring.hpp"
#include "ft/round_trip.hpp"
#include "ft/send_window.hpp"
#include "support/protocol_harness.hpp"
#include "support/selective_repeat_sender.hpp"

using namespace testing_support;

namespace {

// ---------------------------------------------------------------------------
// The detector's decisions, on time given by hand. Each case is a list of
// steps: positions sent, an ACK, an expiry with the resends it must make
// (as "cause position (tries)"), the wait it must advise, or the round trip
// it must hold.

struct Step {
    enum Kind { Send, Ack, Expire, Wait, RoundTrip } kind;
    double at = 0;
    std::size_t n = 0;                     // Send: how many new positions; Ack: which position
    std::vector<std::string> resends = {};  // Ack, Expire
    std::optional<double> value = {};       // Wait: the wait; RoundTrip: the estimate
    std::size_t budget = std::numeric_limits<std::size_t>::max();  // Ack, Expire: resends allowed
    bool all_out = true;  // Expire: whether every due RTO resend went out
};
Step send(std::size_t n, double at) { return {Step::Send, at, n}; }
Step ack(std::size_t pos, double at, std::vector<std::string> resends = {}) {
    return {Step::Ack, at, pos, std::move(resends)};
}
Step ack_paced(std::size_t pos, double at, std::size_t budget, std::vector<std::string> resends) {
    return {Step::Ack, at, pos, std::move(resends), {}, budget};
}
Step expire(double at, std::vector<std::string> resends = {}) { return {Step::Expire, at, 0, std::move(resends)}; }
Step expire_paced(double at, std::size_t budget, std::vector<std::string> resends, bool all_out) {
    return {Step::Expire, at, 0, std::move(resends), {}, budget, all_out};
}
Step wait_is(double at, double wait) { return {Step::Wait, at, 0, {}, wait}; }
Step round_trip_is(std::optional<double> rtt) { return {Step::RoundTrip, 0, 0, {}, rtt}; }

struct DecisionCase {
    const char* name;
    bool fast;
    std::vector<Step> steps;
    double rto = 0.5;
    friend void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }
};

class LossDetectorDecisions : public ::testing::TestWithParam<DecisionCase> {
protected:
    static ft::ChunkList tiny_chunks() {
        ft::ChunkList chunks;
        for (std::size_t i = 0; i < 64; ++i) chunks.push_back({i, {static_cast<std::uint8_t>(i)}});
        return chunks;
    }
    ft::ChunkList chunks = tiny_chunks();
    ft::ChunkSource source{chunks};
    ft::SendWindow window{source.max_chunk()};
    ft::RttEstimator rto;
    ft::RoundTrip round_trip{rto, 10.0};
};

const char* cause_name(ft::LossDetector::Cause cause) {
    switch (cause) {
        case ft::LossDetector::Cause::fast_retransmit: return "fast_retransmit";
        case ft::LossDetector::Cause::time_loss: return "time_loss";
        case ft::LossDetector::Cause::probe: return "probe";
        case ft::LossDetector::Cause::timeout: break;
    }
    return "timeout";
}

TEST_P(LossDetectorDecisions, ResendsWhatIsDueInOrderAndAdvisesTheWait) {
    const DecisionCase& c = GetParam();
    ft::LossDetector loss(c.fast, round_trip);
    std::vector<std::string> resent;
    ft::LossDetector::Resends found;
    const auto take_found = [&] {
        for (const auto& r : found) {
            EXPECT_FALSE(window.acked(r.pos)) << "an acknowledged position resent";
            resent.push_back(fmt::format("{} {} ({})", cause_name(r.cause), r.pos, r.tries));
        }
        found.clear();
    };
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        resent.clear();
        switch (s.kind) {
            case Step::Send: {
                const std::size_t first = window.next();
                for (std::size_t k = 0; k < s.n; ++k) window.push(source);
                loss.sent(window, first, window.next(), s.at);
                break;
            }
            case Step::Ack: {
                // The round trip as the sender times it for the detector:
                // first transmissions, under the policy.
                const ft::SentRecord& r = window.record(s.n);
                round_trip.sample(s.at - r.last_sent, s.at, {.smoothed = c.fast && r.tries == 0});
                window.acknowledge(s.n);
                loss.acked(window, s.n, s.at, found, s.budget);
                take_found();
                break;
            }
            case Step::Expire:
                EXPECT_EQ(loss.expire(window, s.at, c.rto, found, s.budget), s.all_out);
                take_found();
                break;
            case Step::Wait: EXPECT_NEAR(loss.wait(window, s.at, c.rto), *s.value, 1e-9); break;
            case Step::RoundTrip:
                EXPECT_EQ(loss.round_trip().has_value(), s.value.has_value());
                if (loss.round_trip() && s.value) {
                    EXPECT_NEAR(*loss.round_trip(), *s.value, 1e-12);
                }
                break;
        }
        EXPECT_EQ(resent, s.resends);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LossDetectorDecisions,
    ::testing::Values(
        // ACKs of three datagrams sent after 0 show it lost; the resend starts
        // a new count.
        DecisionCase{"three_later_acks",
                     true,
                     {send(5, 0), ack(1, 0.01), ack(2, 0.01), ack(3, 0.01, {"fast_retransmit 0 (1)"}),
                      ack(4, 0.01)}},
        // Without the policy only the RTO resends, and the wait is the RTO.
        DecisionCase{"policy_off_waits_for_the_rto",
                     false,
                     {send(5, 0), ack(1, 0.01), ack(2, 0.01), ack(3, 0.01), ack(4, 0.01), wait_is(0.01, 0.5),
                      round_trip_is(std::nullopt), expire(0.49), expire(0.5, {"timeout 0 (1)"})}},
        // After a silence the whole window is due at once; it leaves at the
        // pace the sender allows, and each resend is timed from its own send.
        DecisionCase{"rto_resends_wait_for_the_pace",
                     false,
                     {send(3, 0), expire_paced(0.5, 2, {"timeout 0 (1)", "timeout 1 (1)"}, false),
                      expire_paced(0.5, 0, {}, false), expire_paced(0.625, 1, {"timeout 2 (1)"}, true),
                      expire(1.0, {"timeout 0 (2)", "timeout 1 (2)"}), expire(1.0625, {}), expire(1.125, {"timeout 2 (2)"})}},
        // Each new ACK arms the tail probe again: a second tail loss, long
        // after the first, is probed two round trips after the last ACK,
        // not left for the RTO.
        DecisionCase{"every_tail_is_probed",
                     true,
                     {send(5, 0), ack(0, 0.01), ack(1, 0.01), ack(2, 0.01), ack(3, 0.01),
                      expire(0.031, {"probe 4 (1)"}), ack(4, 0.04), send(3, 0.05), ack(5, 0.06), ack(6, 0.06),
                      expire(0.079), expire(0.081, {"probe 7 (1)"})}},
        DecisionCase{"rto_resends_in_position_order",
                     false,
                     {send(3, 0), expire(0.5, {"timeout 0 (1)", "timeout 1 (1)", "timeout 2 (1)"}),
                      expire(1.0, {"timeout 0 (2)", "timeout 1 (2)", "timeout 2 (2)"})}},
        // Round trips of 10 ms: an overtaken datagram is lost 11.25 ms after
        // its send; the wait runs to that deadline in whole 1-ms ticks.
        DecisionCase{"overtaken_is_lost_after_the_threshold",
                     true,
                     {send(3, 0), ack(1, 0.01), ack(2, 0.01), round_trip_is(0.01), wait_is(0.01, 0.002),
                      expire(0.011), expire(0.012, {"time_loss 0 (1)"})}},
        // Several fast retransmits of one ACK go in position order; a resend
        // is then timed from its own send, and an ACK of a resend is no sample.
        DecisionCase{"resend_timed_from_its_own_send",
                     true,
                     {send(5, 0), ack(2, 0.01), ack(3, 0.01),
                      ack(4, 0.01, {"fast_retransmit 0 (1)", "fast_retransmit 1 (1)"}), expire(0.02),
                      ack(1, 0.015), round_trip_is(0.01), expire(0.021), expire(0.022, {"time_loss 0 (2)"})}},
        // Nothing overtakes the tail: one probe of its newest datagram two
        // round trips after the last ACK; the probe's ACK shows the rest lost.
        DecisionCase{"tail_is_probed_once",
                     true,
                     {send(4, 0), ack(0, 0.01), wait_is(0.01, 0.02), expire(0.029), expire(0.031, {"probe 3 (1)"}),
                      expire(0.035), ack(3, 0.04), expire(0.04, {"time_loss 1 (1)", "time_loss 2 (1)"})}},
        // The newest send, not the highest position, is the one probed.
        DecisionCase{"probe_is_the_newest_send",
                     true,
                     {send(4, 0), ack(0, 0.01), ack(2, 0.01), expire(0.012, {"time_loss 1 (1)"}),
                      expire(0.033, {"probe 1 (2)"})}},
        // Before any sample neither the threshold nor the probe applies, even
        // to an overtaken datagram: only the RTO does.
        DecisionCase{"unknown_round_trip_leaves_it_to_the_rto",
                     true,
                     {send(3, 0), expire(0.5, {"timeout 0 (1)", "timeout 1 (1)", "timeout 2 (1)"}), ack(1, 0.6),
                      ack(2, 0.6), round_trip_is(std::nullopt), expire(0.61), wait_is(0.6, 0.4),
                      expire(1.0, {"timeout 0 (2)"})}},
        // Round trips far below the timers' granularity: both waits are at
        // least one tick.
        DecisionCase{"recovery_floor",
                     true,
                     {send(3, 0), ack(1, 0.0001), ack(2, 0.0001), wait_is(0.0001, 0.001), expire(0.0009),
                      expire(0.001, {"time_loss 0 (1)"})}},
        DecisionCase{"wait_never_passes_the_rto", true, {send(1, 0), wait_is(0, 0.0505)}, 0.0505},
        // An ACK that shows two lost with room for one resends the oldest;
        // the other is left to time, which finds it lost soon after.
        DecisionCase{"fast_retransmits_within_the_budget",
                     true,
                     {send(5, 0), ack(2, 0.01), ack(3, 0.01), ack_paced(4, 0.01, 1, {"fast_retransmit 0 (1)"}),
                      expire(0.012, {"time_loss 1 (1)"})}},
        // One budget for every cause, spent in the order they are found:
        // the tail's probe, then the oldest RTO; the next RTO waits.
        DecisionCase{"every_cause_within_one_budget",
                     true,
                     {send(4, 0), ack(0, 0.01),
                      expire_paced(0.6, 2, {"probe 3 (1)", "timeout 1 (1)"}, false),
                      expire(0.6, {"timeout 2 (1)"})}},
        // No room at all: the tail's probe waits for the next call.
        DecisionCase{"probe_waits_for_room",
                     true,
                     {send(4, 0), ack(0, 0.01), expire_paced(0.031, 0, {}, false), expire(0.031, {"probe 3 (1)"})}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The same decisions through the sender, end to end.

// Loss found by time under the policy. Each case is a script: an ACK that
// arrives `after` seconds, a wait that lasts what the sender asked for, or a
// look at the DATA sent since the last look and at the clock then (seconds
// since the start). Round trips of 10 ms give a loss threshold of 11.25 ms
// and a probe after 20 ms, against an RTO near 0.87 s, so a resend the old
// timers would make shows up late or not at all.
struct Recovery {
    enum Kind { Ack, Wait, Look } kind;
    int seq = 0;
    double after = 0;
    std::vector<int> sent = {};
};
Recovery ack_of(int seq, double after = 0) { return {Recovery::Ack, seq, after}; }
Recovery wait() { return {Recovery::Wait}; }
Recovery look(std::vector<int> sent, double at) { return {Recovery::Look, 0, at, std::move(sent)}; }

struct RecoveryCase {
    const char* name;
    std::size_t chunks;
    std::vector<Recovery> script;
    std::vector<std::string> resends;
    friend void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }
};

// Positions 0 and 2 lost; three later ACKs resend both; ACK 0's resend comes
// back slowly (100 ms) and lets 16 and 17 out; 2's resend is lost too.
std::vector<Recovery> lost_twice_prefix() {
    return {ack_of(1, 0.010), ack_of(3), ack_of(4), ack_of(5), ack_of(6), ack_of(7), ack_of(8), ack_of(9),
            ack_of(10), ack_of(11), ack_of(12), ack_of(13), ack_of(14), ack_of(15), look({0, 2}, 0.010),
            ack_of(0, 0.100), look({16, 17}, 0.110)};
}
std::vector<Recovery> operator+(std::vector<Recovery> a, const std::vector<Recovery>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class SelectiveRepeatRecovery : public SelectiveRepeatSender, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(SelectiveRepeatRecovery, ResendsWhatTimeShowsLostAndNothingElse) {
    const RecoveryCase& c = GetParam();
    policy({.fast_retransmit = true});
    make_chunks(c.chunks);
    const double start = clock.t;
    script.action([&] { data_sent(); });
    for (const Recovery& r : c.script) {
        switch (r.kind) {
            case Recovery::Ack: ack(static_cast<std::uint16_t>(r.seq), r.after); break;
            case Recovery::Wait: script.timeout(); break;
            case Recovery::Look:
                script.action([&, r] {
                    EXPECT_EQ(data_sent(), r.sent) << "at " << r.after;
                    EXPECT_NEAR(clock.t - start, r.after, 1e-9);
                });
                break;
        }
    }
    script.fail(Stop{});

    EXPECT_THROW(send(), Stop);
    EXPECT_EQ(resends(), c.resends);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectiveRepeatRecovery,
    ::testing::Values(
        // Two later ACKs, too few for the count: time finds it.
        RecoveryCase{"lost_base",
                     3,
                     {ack_of(1, 0.010), ack_of(2), look({}, 0.010), wait(), look({0}, 0.012)},
                     {"time_loss 0 (1)"}},
        // The resend is timed from its own send: 16's ACK overtakes it.
        RecoveryCase{"lost_retransmission",
                     20,
                     lost_twice_prefix() + std::vector<Recovery>{ack_of(16, 0.010), look({2}, 0.120)},
                     {"fast_retransmit 0 (1)", "fast_retransmit 2 (1)",
                      "time_loss 2 (2)"}},
        // The slow ACK of a resend is no sample: 16 is lost at 11.25 ms
        // after its send, not at the 21 ms that sample would make.
        RecoveryCase{"ack_of_a_resend_is_no_sample",
                     20,
                     lost_twice_prefix() + std::vector<Recovery>{ack_of(17, 0.010), look({2}, 0.120), wait(),
                                                                 look({16}, 0.122)},
                     {"fast_retransmit 0 (1)", "fast_retransmit 2 (1)",
                      "time_loss 2 (2)", "time_loss 16 (1)"}},
        // Nothing after 1, 2 and 3 to show them lost: a probe of the newest,
        // two round trips after the last ACK, and its ACK shows the rest.
        RecoveryCase{"lost_tail",
                     4,
                     {ack_of(0, 0.010), wait(), look({3}, 0.030), ack_of(3, 0.010), look({1, 2}, 0.040)},
                     {"probe 3 (1)", "time_loss 1 (1)", "time_loss 2 (1)"}},
        // 1's ACK comes 1 ms after 2's, within the threshold: no resend.
        RecoveryCase{"reordered_within_the_threshold",
                     4,
                     {ack_of(0, 0.010), ack_of(2), ack_of(1, 0.001), look({}, 0.011)},
                     {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A restart makes the window anew: the records of what went out before it
// are gone with it, so a position pushed again and not sent yet (one held
// back) is neither outstanding for the detector nor measured by its ACK.
TEST(LossDetectorRestart, LeavesNoStaleRecordForTheDetectorOrTheSampler) {
    ft::ChunkList chunks;
    for (std::size_t i = 0; i < 8; ++i) chunks.push_back({i, {static_cast<std::uint8_t>(i)}});
    ft::ChunkSource source{chunks};
    ft::SendWindow window{source.max_chunk()};
    ft::RttEstimator rto;
    ft::RoundTrip round_trip{rto, 10.0};
    ft::LossDetector loss(true, round_trip);
    ft::DeliveryRate delivery;
    const auto send = [&](std::size_t first, std::size_t end, double at) {
        loss.sent(window, first, end, at);
        const ft::DeliverySnapshot snapshot = delivery.sent(at, end - first, window.unacked());
        for (std::size_t pos = first; pos < end; ++pos) window.record(pos).delivery = snapshot;
    };
    for (std::size_t i = 0; i < 4; ++i) window.push(source);
    send(0, 4, 0);

    window = ft::SendWindow(source.max_chunk());
    for (std::size_t i = 0; i < 4; ++i) window.push(source);
    send(0, 2, 1.0);
    send(3, 4, 1.0);  // 2 is held back

    ft::LossDetector::Resends found;
    EXPECT_TRUE(loss.expire(window, 10.0, 0.5, found));
    std::vector<std::size_t> resent;
    for (const auto& r : found) {
        resent.push_back(r.pos);
        EXPECT_EQ(r.tries, 1) << "position " << r.pos;
    }
    EXPECT_EQ(resent, (std::vector<std::size_t>{0, 1, 3})) << "the held-back 2 was never sent";
    EXPECT_FALSE(delivery.acked(window.record(2), 10.1, 0.01).tracked) << "its ACK measured a send before the restart";
}

// The ring that keeps the sends in order: what goes in comes out in order,
// through growths that find its head anywhere in the ring.
TEST(Ring, KeepsTheOrderThroughGrowthWithAWrappedHead) {
    struct Case {
        const char* name;
        std::size_t room;
        std::size_t popped_first;  // pushed and popped before, moving the head
    };
    for (const Case& c : {Case{"head at 0", 4, 0}, Case{"head wrapped", 4, 3}, Case{"head at the end", 4, 7},
                          Case{"twice", 3, 5}}) {
        SCOPED_TRACE(c.name);
        ft::Ring<int> ring(c.room);
        for (std::size_t i = 0; i < c.popped_first; ++i) {
            ring.push_back(-1);
            ring.pop_front();
        }
        std::vector<int> want;
        for (int v = 0; v < static_cast<int>(3 * c.room); ++v) {
            ring.push_back(v);
            want.push_back(v);
        }
        EXPECT_GT(ring.room(), c.room);
        ring.remove_if([](int v) { return v % 3 == 1; });
        std::erase_if(want, [](int v) { return v % 3 == 1; });
        std::vector<int> got;
        for (std::size_t i = 0; i < ring.size(); ++i) got.push_back(ring[i]);
        EXPECT_EQ(got, want);
        EXPECT_EQ(ring.back(), want.back());
        ring.pop_back();
        EXPECT_EQ(ring.back(), want[want.size() - 2]);
    }
}

}  // namespace
