// The sender's pacer on a clock moved by hand: how long each send waits.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "ft/pacer.hpp"

namespace {

// At `at` seconds: a new rate (when `rate` is set), or a send of `bytes`
// that must wait `wait` seconds first and then leaves.
struct Step {
    double at;
    std::size_t bytes;
    double wait;
    double rate = -1;
};

Step rate(double at, double bytes_per_second) { return {at, 0, 0, bytes_per_second}; }

struct Paced {
    const char* label;
    std::vector<Step> steps;
};

class Pacing : public testing::TestWithParam<Paced> {};

TEST_P(Pacing, WaitsAsLongAsTheRateAsks) {
    ft::Pacer pacer;
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& s = GetParam().steps[i];
        if (s.rate >= 0) {
            pacer.set_rate(s.rate);
            continue;
        }
        const double wait = pacer.next_send(s.at) - s.at;
        EXPECT_NEAR(wait, s.wait, 1e-6) << "step " << i;
        // The sender waits exactly as asked, then sends.
        EXPECT_GE(pacer.allowance(s.at + wait, s.bytes), 1U) << "step " << i;
        pacer.spend(s.at + wait, s.bytes);
    }
}

constexpr double BURST = ft::Pacer::BURST;

INSTANTIATE_TEST_SUITE_P(
    Pacer, Pacing,
    testing::Values(
        Paced{"NoCap", {{0, 1'000'000, 0}, {0, 1'000'000, 0}, rate(0, 0), {0, 1'000'000, 0}}},
        // A burst leaves at once; only what goes beyond it waits.
        Paced{"ABurstAtOnce", {rate(0, 1000), {0, 4000, 0}, {0, 2000, 0}, {0, 1500, 0}, {0, 1, 1.5}}},
        // A batch leaves whole in one call, as debt that the next send waits out.
        Paced{"DebtAfterABatch", {rate(0, 10000), {0, 90176, 0}, {0, 1409, (90176 - BURST) / 10000}}},
        // Time pays the debt back; a long pause earns one burst, no more.
        Paced{"RecoveryOverTime",
              {rate(0, 1000), {0, 12000, 0}, {2, 1, 4}, {8, 1, 0}, {100, 6001, 0}, {100, 1, 0.001}}},
        // A new rate keeps the debt the old one left, paid back at the new
        // rate: congestion control changes the rate at every ACK, and a
        // fresh burst each time would be no pace at all.
        Paced{"RateChangeKeepsTheDebt", {rate(0, 1000), {0, 12000, 0}, rate(0, 3000), {0, 1, 2}, rate(2, 0), {2, 1, 0}}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
