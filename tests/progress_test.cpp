// The reception's line as it is composed: what it says of a sender whose
// rate has fallen to almost nothing or gone silent, and what it leaves out
// on a narrow terminal. (download_test watches it on a pseudo-terminal.)
#include "progress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

namespace {

struct TextCase {
    const char* label;
    app::ProgressSnapshot now;
    std::size_t width;
    std::string shown;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.label; }

// One chunk of two there, a second after the start, unless a case says otherwise.
app::ProgressSnapshot at(double rate, double silent = 0.1) {
    return {.received = 1400, .size = 2800, .rate = rate, .elapsed = 1.0, .silent = silent, .silence_limit = 30};
}

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
const std::string HALF = "Recibidos 1.4 KiB de 2.7 KiB (50 %)";

class ProgressText : public testing::TestWithParam<TextCase> {};

TEST_P(ProgressText, SaysOnlyWhatHolds) {
    const auto& c = GetParam();
    EXPECT_EQ(app::progress_text(c.now, c.width), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Line, ProgressText,
    testing::Values(
        TextCase{"TimeLeftAtTheRate", at(1400), 0, HALF + " a 1.4 KiB/s, 1.0 s, quedan 1 s"},
        // A rate that has decayed towards nothing would make the time left
        // years, or overflow: it is left out beyond the longest one shown.
        TextCase{"RateAlmostNothing", at(1e-300), 0, HALF + " a 0 B/s, 1.0 s"},
        TextCase{"TheLongestTimeShown", at(1400 / app::MAX_TIME_LEFT), 0, HALF + " a 0 B/s, 1.0 s, quedan 99 h 59 min"},
        TextCase{"JustBeyondIt", at(1400 / (app::MAX_TIME_LEFT + 1)), 0, HALF + " a 0 B/s, 1.0 s"},
        TextCase{"NotANumber", at(NaN, NaN), 0, HALF + " a 0 B/s, 1.0 s"},
        // The silence, once shown, stands where the time left stood.
        TextCase{"Silent", at(1400, 12.4), 0, HALF + " a 1.4 KiB/s, 1.0 s; sin datos hace 12 s; se abandona en 18 s"},
        // Too wide: the elapsed time goes first, then the rate, the time
        // left and the share; the silence stays, cut.
        TextCase{"NarrowKeepsTheShare", at(1400), 40, HALF},
        TextCase{"NarrowKeepsTheSilence", at(1400, 12.4), 40, "Recibidos 1.4 KiB; sin datos hace 12 s;"},
        TextCase{"WideEnough", at(1400), 200, HALF + " a 1.4 KiB/s, 1.0 s, quedan 1 s"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
