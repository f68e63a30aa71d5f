#include "ft/congestion.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using State = ft::CongestionControl::State;

struct Step {
    enum Kind { Ack, Lost } kind;
    double sent_at;  // when the datagram acknowledged or lost went out
    double at;       // Lost: when the loss was found
    int repeat;      // the same event this many times
    std::size_t window;  // window() after the step
    State state;
};
Step acks(int n, double sent_at, std::size_t window, State state) {
    return {Step::Ack, sent_at, 0, n, window, state};
}
Step lost(double sent_at, double at, std::size_t window) { return {Step::Lost, sent_at, at, 1, window, State::recovery}; }

struct WindowCase {
    const char* name;
    std::size_t limit;
    std::vector<Step> steps;
    friend void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }
};

class CongestionWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(CongestionWindow, GrowsWhileThePathDeliversAndHalvesOncePerRoundOfLosses) {
    const WindowCase& c = GetParam();
    ft::CongestionControl cc(c.limit);
    EXPECT_EQ(cc.window(), ft::WINDOW_SIZE) << "it starts at the fixed window";
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        for (int k = 0; k < s.repeat; ++k) {
            if (s.kind == Step::Ack) {
                cc.acked(s.sent_at);
            } else {
                cc.lost(s.sent_at, s.at);
            }
            ASSERT_LE(cc.window(), c.limit) << "past the window agreed on";
            ASSERT_GE(cc.window(), ft::WINDOW_SIZE) << "below the fixed window";
        }
        EXPECT_EQ(cc.window(), s.window);
        EXPECT_EQ(cc.state(), s.state);
    }
}

constexpr State SS = State::slow_start;
constexpr State REC = State::recovery;
constexpr State CA = State::avoidance;

INSTANTIATE_TEST_SUITE_P(
    Cases, CongestionWindow,
    ::testing::Values(
        WindowCase{"slow_start_adds_one_per_ack", 1000, {acks(1, 1.0, 17, SS), acks(1, 1.0, 18, SS), acks(14, 1.0, 32, SS)}},
        WindowCase{"never_past_the_window_agreed_on", 20, {acks(3, 1.0, 19, SS), acks(50, 1.0, 20, SS)}},
        WindowCase{"a_window_agreed_at_the_fixed_one_never_grows", 16, {acks(100, 1.0, 16, SS)}},
        // Every loss of a datagram sent before the first one was found
        // belongs to the same round: one halving.
        WindowCase{"halves_once_per_round_of_losses",
                   1000,
                   {acks(24, 1.0, 40, SS), lost(1.0, 2.0, 20), lost(1.5, 2.1, 20), lost(2.0, 2.2, 20),
                    // A datagram sent after the loss was found: a new round.
                    lost(2.05, 2.3, 16)}},
        WindowCase{"no_growth_in_recovery_until_a_later_datagram_is_acknowledged",
                   1000,
                   {acks(24, 1.0, 40, SS), lost(1.0, 2.0, 20), acks(30, 1.9, 20, REC), acks(1, 2.01, 20, CA)}},
        // About one more per window's worth of ACKs.
        WindowCase{"avoidance_adds_one_per_round_trip",
                   1000,
                   {acks(24, 1.0, 40, SS), lost(1.0, 2.0, 20), acks(20, 2.5, 20, CA), acks(1, 2.5, 21, CA),
                    acks(20, 2.6, 21, CA), acks(1, 2.6, 22, CA)}},
        WindowCase{"never_below_the_fixed_window", 1000, {lost(0.5, 1.0, 16), acks(1, 1.5, 16, CA), lost(1.6, 2.0, 16)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Pacing: gain × window / round trip datagrams a second, the gain higher in
// slow start; bursts of MIN_BURST at low rates, two timer ticks' worth at
// high ones; the pause until the next datagram is what the rate takes to
// earn it, in whole timer ticks.
TEST(CongestionPacing, SpreadsTheWindowOverTheRoundTrip) {
    struct Case {
        const char* name;
        int acks_first;       // in slow start, before any loss
        bool lose_one;        // then a loss: out of slow start
        double round_trip;
        double rate;          // datagrams a second
        std::size_t burst;    // the first allowance
        double pause;         // after the burst is spent
    };
    const std::vector<Case> cases = {
        // One datagram every 3.125 ms: the next leaves at the 4th tick.
        {"slow start, 16 over 100 ms", 0, false, 0.100, 2.0 * 16 / 0.100, 4, 0.004},
        {"after a loss, 20 over 50 ms", 24, true, 0.050, 1.25 * 20 / 0.050, 4, 0.002},
        {"slow start, 1000 over 10 ms", 984, false, 0.010, 2.0 * 1000 / 0.010, 400, 0.001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ft::CongestionControl cc(4096);
        for (int i = 0; i < c.acks_first; ++i) cc.acked(1.0);
        if (c.lose_one) cc.lost(1.0, 2.0);
        EXPECT_DOUBLE_EQ(cc.rate(c.round_trip), c.rate);
        const double t = 10.0;
        EXPECT_EQ(cc.allowance(t, c.round_trip), c.burst);
        cc.spent(c.burst);
        EXPECT_EQ(cc.allowance(t, c.round_trip), 0U) << "nothing more at the same instant";
        EXPECT_DOUBLE_EQ(cc.pause(c.round_trip), c.pause);
        // What the rate earns over the pause is one datagram (or more, at a tick's floor).
        EXPECT_GE(cc.allowance(t + c.pause, c.round_trip), 1U);
        // A long idle earns no more than one burst.
        EXPECT_EQ(cc.allowance(t + 100, c.round_trip), c.burst);
    }
    // Without a round trip there is nothing to pace by: the window alone limits.
    ft::CongestionControl cc(4096);
    EXPECT_EQ(cc.allowance(1.0, std::nullopt), std::numeric_limits<std::size_t>::max());
}

}  // namespace
