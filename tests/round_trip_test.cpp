// The round-trip unit: each part takes the samples it is fed and no other,
// each by its own rule.
#include "ft/round_trip.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct Sample {
    double rtt;
    double at;
    ft::RoundTrip::Feeds feeds;
};
constexpr ft::RoundTrip::Feeds TIMEOUT{.timeout = true};
constexpr ft::RoundTrip::Feeds SMOOTHED{.smoothed = true};
constexpr ft::RoundTrip::Feeds LEAST{.least = true};
constexpr ft::RoundTrip::Feeds ALL{true, true, true};

struct Case {
    const char* name;
    std::vector<Sample> samples;
    std::vector<double> timeout_fed;  // what an RttEstimator of its own takes
    std::optional<double> smoothed;
    std::optional<double> least;
};

TEST(RoundTrip, EachPartTakesWhatItIsFedByItsOwnRule) {
    const std::vector<Case> cases = {
        {"nothing yet", {}, {}, std::nullopt, std::nullopt},
        // The smoothed round trip starts at its first sample, not at the
        // timeout's initial estimate, then folds in an eighth of each.
        {"smoothed alone", {{0.010, 1, SMOOTHED}, {0.018, 2, SMOOTHED}}, {}, 0.010 + (0.018 - 0.010) / 8, std::nullopt},
        {"timeout alone", {{0.2, 1, TIMEOUT}, {0.1, 2, TIMEOUT}}, {0.2, 0.1}, std::nullopt, std::nullopt},
        // A lower sample replaces the least at once; a higher one only once
        // the least is older than the window (10 s here).
        {"least keeps the lowest", {{0.05, 1, LEAST}, {0.04, 2, LEAST}, {0.09, 11.5, LEAST}}, {}, std::nullopt, 0.04},
        {"least ages out", {{0.05, 1, LEAST}, {0.04, 2, LEAST}, {0.09, 12.5, LEAST}}, {}, std::nullopt, 0.09},
        // Each sample goes where it is sent and nowhere else.
        {"apart",
         {{0.3, 1, TIMEOUT}, {0.02, 2, SMOOTHED}, {0.05, 3, LEAST}, {0.01, 4, ALL}},
         {0.3, 0.01},
         0.02 + (0.01 - 0.02) / 8,
         0.01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ft::RttEstimator rto;
        ft::RoundTrip rt(rto, 10.0);
        for (const Sample& s : c.samples) rt.sample(s.rtt, s.at, s.feeds);
        ft::RttEstimator want;
        for (double s : c.timeout_fed) want.update(s);
        EXPECT_DOUBLE_EQ(rt.timeout(), want.timeout());
        EXPECT_DOUBLE_EQ(rto.estimated_rtt(), want.estimated_rtt()) << "the protocol's own estimator is the one fed";
        EXPECT_EQ(rt.smoothed().has_value(), c.smoothed.has_value());
        if (rt.smoothed() && c.smoothed) {
            EXPECT_DOUBLE_EQ(*rt.smoothed(), *c.smoothed);
        }
        EXPECT_EQ(rt.least().has_value(), c.least.has_value());
        if (rt.least() && c.least) {
            EXPECT_DOUBLE_EQ(*rt.least(), *c.least);
        }
        if (c.samples.empty()) {
            EXPECT_FALSE(rt.latest().has_value());
        } else {
            EXPECT_EQ(rt.latest(), c.samples.back().rtt) << "the latest sample, whatever it fed";
        }
    }
}

// A new controller's least round trip is its own: one from before it does
// not hold it below the path it will see.
TEST(RoundTrip, ForgottenLeastStartsOver) {
    ft::RttEstimator rto;
    ft::RoundTrip rt(rto, 10.0);
    rt.sample(0.001, 1, ALL);
    rt.forget_least();
    EXPECT_FALSE(rt.least().has_value());
    EXPECT_TRUE(rt.smoothed().has_value()) << "only the least starts over";
    rt.sample(0.050, 2, LEAST);
    EXPECT_DOUBLE_EQ(*rt.least(), 0.050);
}

}  // namespace
