// When download asks again: the handshake's waits within its budget, the
// waits between two attempts of --retry, and which outcomes are retried at
// all. No clock and no randomness: the time spent and the draws come in.
#include "retry_schedule.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <optional>
#include <system_error>
#include <ostream>
#include <vector>

namespace {

template <typename Case>
    requires requires(const Case& c) { c.label; }
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.label;
}

// Rounded to the millisecond, as a table writes them.
double ms(double seconds) { return std::round(seconds * 1000) / 1000; }

constexpr double HIGHEST_DRAW = 0.999'999'999;

// ---------------------------------------------------------------------------
// The handshake: the waits of all its attempts, each taken from where the
// ones before left the budget.

struct HandshakeCase {
    const char* label;
    int attempts;
    double budget;
    double draw;
    std::vector<double> waits;
};

class HandshakeWaits : public testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeWaits, DoubleAndFillTheBudgetExactly) {
    const auto& c = GetParam();
    std::vector<double> waits;
    double spent = 0;
    for (int attempt = 1; attempt <= c.attempts; ++attempt) {
        const double w = app::handshake_wait(attempt, c.attempts, c.budget, spent, c.draw);
        waits.push_back(ms(w));
        spent += w;
    }
    EXPECT_EQ(waits, c.waits);
    EXPECT_DOUBLE_EQ(spent, c.budget) << "the last attempt waits for what is left, and no more";
}

INSTANTIATE_TEST_SUITE_P(
    Schedule, HandshakeWaits,
    testing::Values(
        // As shipped: five attempts in ten seconds.
        HandshakeCase{"ShippedNominal", 5, 10, 0.5, {0.5, 1, 2, 4, 2.5}},
        HandshakeCase{"ShippedShortestDraws", 5, 10, 0, {0.375, 0.75, 1.5, 3, 4.375}},
        HandshakeCase{"ShippedLongestDraws", 5, 10, HIGHEST_DRAW, {0.625, 1.25, 2.5, 5, 0.625}},
        HandshakeCase{"OneAttemptWaitsTheWhole", 1, 2, 0.3, {2}},
        HandshakeCase{"ThreeShortAttempts", 3, 0.6, 0.5, {0.15, 0.3, 0.15}},
        // Many attempts still fit: the early ones are short.
        HandshakeCase{"TenAttempts", 10, 20, 0.5,
                      {0.029, 0.059, 0.117, 0.235, 0.47, 0.939, 1.879, 3.757, 7.515, 5}}),
    [](const auto& info) { return std::string(info.param.label); });

// A handshake whose clock ran past the budget (a slow machine, a clock
// that jumps) waits no more, and never a negative time.
TEST(HandshakeWaits, NothingLeftPastTheBudget) {
    for (const int attempt : {1, 4, 5}) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(app::handshake_wait(attempt, 5, 10, 10, 0.5), 0);
        EXPECT_EQ(app::handshake_wait(attempt, 5, 10, 250, 0.5), 0);
    }
    // An early attempt is cut to what is left.
    EXPECT_DOUBLE_EQ(app::handshake_wait(2, 5, 10, 9.25, 0.5), 0.75);
}

// ---------------------------------------------------------------------------
// Between two attempts of --retry.

struct RetryWaitCase {
    const char* label;
    double draw;
    std::vector<double> waits;  // before retries 1, 2, ...
};

class RetryWaits : public testing::TestWithParam<RetryWaitCase> {};

TEST_P(RetryWaits, DoubleFromOneSecondUpToThirty) {
    const auto& c = GetParam();
    std::vector<double> waits;
    for (int retry = 1; retry <= static_cast<int>(c.waits.size()); ++retry)
        waits.push_back(ms(app::retry_wait(retry, c.draw)));
    EXPECT_EQ(waits, c.waits);
}

INSTANTIATE_TEST_SUITE_P(
    Schedule, RetryWaits,
    testing::Values(RetryWaitCase{"Nominal", 0.5, {1, 2, 4, 8, 16, 30, 30, 30}},
                    // The jitter spreads the ceiling too: clients that reached it
                    // together do not come back together.
                    RetryWaitCase{"ShortestDraws", 0, {0.75, 1.5, 3, 6, 12, 22.5, 22.5}},
                    RetryWaitCase{"LongestDraws", HIGHEST_DRAW, {1.25, 2.5, 5, 10, 20, 37.5, 37.5}}),
    [](const auto& info) { return std::string(info.param.label); });

// Even after a great many retries the wait stays at the ceiling.
TEST(RetryWaits, StayAtTheCeilingForever) {
    EXPECT_DOUBLE_EQ(app::retry_wait(10'000, 0.5), 30);
    EXPECT_DOUBLE_EQ(app::retry_wait(64, 0.5), 30);
}

// ---------------------------------------------------------------------------
// Which outcome is retried, and for how long.

struct DecisionCase {
    const char* label;
    app::Outcome outcome;
    bool restartable;
    app::RetryLimits limits;
    int done;
    double elapsed;
    std::optional<double> wait;  // nominal draws
};

class Decision : public testing::TestWithParam<DecisionCase> {};

TEST_P(Decision, RetriesOnlyWhatAnotherAttemptMayCure) {
    const auto& c = GetParam();
    const auto wait = app::next_retry(c.outcome, c.restartable, c.limits, c.done, c.elapsed, 0.5);
    ASSERT_EQ(wait.has_value(), c.wait.has_value());
    if (wait) {
        EXPECT_DOUBLE_EQ(*wait, *c.wait);
    }
}

using app::Outcome;
constexpr app::RetryLimits THREE{3, 0};

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Decision,
    testing::Values(
        DecisionCase{"Unanswered", Outcome::unanswered, true, THREE, 0, 10, 1.0},
        DecisionCase{"NobodyListens", Outcome::unreachable, true, THREE, 0, 0.1, 1.0},
        DecisionCase{"BusyPastTheHandshake", Outcome::busy, true, THREE, 1, 12, 2.0},
        DecisionCase{"SilentServer", Outcome::silent, true, THREE, 2, 40, 4.0},
        DecisionCase{"CutShort", Outcome::cut_short, true, THREE, 0, 3, 1.0},
        // The next attempt fetches the file whole.
        DecisionCase{"KeptPrefixFailedItsCheck", Outcome::prefix_failed, true, THREE, 0, 3, 1.0},
        DecisionCase{"Complete", Outcome::complete, true, THREE, 0, 1, std::nullopt},
        DecisionCase{"Interrupted", Outcome::interrupted, true, THREE, 0, 1, std::nullopt},
        DecisionCase{"MissingFile", Outcome::refused, true, THREE, 0, 0.1, std::nullopt},
        DecisionCase{"WholeFileFailedItsCheck", Outcome::mismatch, true, THREE, 0, 3, std::nullopt},
        DecisionCase{"DestinationOrLocalError", Outcome::failed, true, THREE, 0, 0.1, std::nullopt},
        // The default: one attempt.
        DecisionCase{"NoRetryAsked", Outcome::unanswered, true, {0, 0}, 0, 10, std::nullopt},
        DecisionCase{"RetriesSpent", Outcome::silent, true, THREE, 3, 90, std::nullopt},
        // Standard output that has had bytes cannot take them again.
        DecisionCase{"NotRestartable", Outcome::cut_short, false, THREE, 0, 3, std::nullopt},
        // --retry-max-time: the wait ends at the limit, and past it there is none.
        DecisionCase{"WithinMaxTime", Outcome::unanswered, true, {3, 30}, 1, 20, 2.0},
        DecisionCase{"WaitCutAtMaxTime", Outcome::unanswered, true, {3, 30}, 2, 28.5, 1.5},
        DecisionCase{"MaxTimeGoneBy", Outcome::unanswered, true, {3, 30}, 1, 30, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// A system error that ends an attempt: the network's may pass, this host's
// would end the next attempt the same way.
struct SystemErrorCase {
    const char* label;
    std::error_code error;
    bool curable;
};

class SystemErrors : public testing::TestWithParam<SystemErrorCase> {};

TEST_P(SystemErrors, OnlyTheNetworksAreRetried) {
    const auto& c = GetParam();
    EXPECT_EQ(app::curable(app::outcome_of(c.error)), c.curable);
}

std::error_code os(int err) { return {err, std::system_category()}; }

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SystemErrors,
    testing::Values(SystemErrorCase{"NobodyListens", os(ECONNREFUSED), true},
                    SystemErrorCase{"NoRouteToTheHost", os(EHOSTUNREACH), true},
                    SystemErrorCase{"NoRouteToTheNetwork", os(ENETUNREACH), true},
                    SystemErrorCase{"NetworkDown", os(ENETDOWN), true},
                    SystemErrorCase{"HostDown", os(EHOSTDOWN), true},
                    SystemErrorCase{"DiskFull", os(ENOSPC), false},
                    SystemErrorCase{"NoDescriptorLeft", os(EMFILE), false},
                    SystemErrorCase{"ReadOnlyDestination", os(EROFS), false},
                    // A receive's own timeout is no failure of the network's.
                    SystemErrorCase{"ReceiveTimeout", std::make_error_code(std::errc::timed_out), false},
                    SystemErrorCase{"RefusedInTheGenericCategory", {ECONNREFUSED, std::generic_category()}, true}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
