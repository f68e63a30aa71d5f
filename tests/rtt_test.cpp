/*
 * Pins the arithmetic of the round-trip estimator sample by sample: the estimate, the deviation
 * and the timeout derived from them. Fixed tables give the expected values, and the remaining
 * tests hold the timeout between 0.05 and 1.0 s. The order of samples matters, since each update
 * builds on the state left by the previous one.
 */
#include "ft/rtt.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

namespace {

struct Timer {
    double estimated, dev, timeout;
};

// The tolerance of 1e-3 lets rows be given rounded to three decimals, as those for 7 and 12
// samples are.
void expect_timer(const ft::RttEstimator& rtt, Timer want) {
    EXPECT_NEAR(rtt.estimated_rtt(), want.estimated, 1e-3);
    EXPECT_NEAR(rtt.dev_rtt(), want.dev, 1e-3);
    EXPECT_NEAR(rtt.timeout(), want.timeout, 1e-3);
}

TEST(RttEstimator, SamplesOfOneTenthFollowTheWorkedTable) {
    struct Row {
        int samples;
        Timer want;
    };
    // First sample by hand: estimate 0.875 * 0.5 + 0.125 * 0.1 = 0.45, deviation 0.25 * |0.1 -
    // 0.45| = 0.0875, taken from the new estimate, timeout 0.45 + 4 * 0.0875 = 0.8.
    const Row rows[] = {
        {0, {0.5, 0.0, 0.5}},
        {1, {0.45, 0.0875, 0.8}},
        {2, {0.40625, 0.1421875, 0.975}},
        {3, {0.36796875, 0.1736328125, 1.0}},
        {7, {0.257, 0.181, 0.983}},
        {12, {0.181, 0.119, 0.656}},
    };
    ft::RttEstimator rtt;
    int fed = 0;
    for (const auto& row : rows) {
        while (fed < row.samples) {
            rtt.update(0.100);
            ++fed;
        }
        SCOPED_TRACE(fed);
        expect_timer(rtt, row.want);
    }
    // Held at the ceiling from the 3rd through the 6th sample.
    ft::RttEstimator q;
    std::optional<int> first_below_initial;
    for (int n = 1; n <= 20; ++n) {
        q.update(0.100);
        if (n >= 3 && n <= 6) {
            EXPECT_DOUBLE_EQ(q.timeout(), 1.0) << "sample " << n;
        }
        if (n == 7) {
            EXPECT_LT(q.timeout(), 1.0);
        }
        if (!first_below_initial && q.timeout() < ft::RttEstimator::INITIAL_TIMEOUT) first_below_initial = n;
    }
    EXPECT_EQ(first_below_initial, 15);
}

TEST(RttEstimator, SingleSamples) {
    struct Case {
        double sample;
        Timer want;
    };
    // For 2.0 the unclamped timeout is 0.6875 + 4 * 0.328125 = 2.0, for -1.0 it is 1.625; both are
    // cut to 1.0.
    const Case cases[] = {
        {2.0, {0.6875, 0.328125, 1.0}},  // the ceiling
        {0.5, {0.5, 0.0, 0.5}},          // a sample equal to the estimate changes nothing
        {-1.0, {0.3125, 0.328125, 1.0}}, // used unaltered, even negative
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        ft::RttEstimator rtt;
        rtt.update(c.sample);
        expect_timer(rtt, c.want);
    }
}

TEST(RttEstimator, TinySamplesReachTheFloorAtThe33rd) {
    ft::RttEstimator rtt;
    for (int n = 1; n <= 40; ++n) {
        rtt.update(0.001);
        if (n < 33) {
            EXPECT_GT(rtt.timeout(), 0.05) << "sample " << n;
        } else {
            EXPECT_DOUBLE_EQ(rtt.timeout(), 0.05) << "sample " << n;
        }
    }
}

TEST(RttEstimator, AlwaysBetweenFloorAndCeiling) {
    ft::RttEstimator rtt;
    auto feed = [&](double sample) {
        // A failed ASSERT returns from this lambda only, so the caller's loop goes on.
        rtt.update(sample);
        ASSERT_GE(rtt.timeout(), 0.05);
        ASSERT_LE(rtt.timeout(), 1.0);
    };
    for (int i = 0; i < 100; ++i) feed(-1.0);  // a clock that stepped back
    EXPECT_DOUBLE_EQ(rtt.timeout(), 0.05);
    for (int i = 0; i < 100; ++i) feed(30.0);
    EXPECT_DOUBLE_EQ(rtt.timeout(), 1.0);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> any(-5.0, 5.0);
    for (int i = 0; i < 1000; ++i) feed(any(rng));
}

}  // namespace
