// Who gives way to a client that waits, on a virtual clock: transfers start,
// move and stand still at given times, and each row asks at a given time.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eviction.hpp"

namespace {

using app::Asker;
using app::Holder;

constexpr double STALL = app::STALL;
constexpr double HALF = app::MIN_SILENCE_TO_EVICT;

// A transfer that started at `started`, moved `moves` times, last at `moved_at`.
Holder held(bool proven, double started, std::uint64_t moves = 0, double moved_at = 0) {
    return {proven, started, moves, moved_at};
}

struct Case {
    const char* label;
    std::vector<Holder> holders;
    Asker asker;
    double now;
    std::optional<std::size_t> gives_way;  // the row that gives its slot
    bool may = false;  // whether a proven asker may have a slot by waiting
};

class FirstToGiveWay : public testing::TestWithParam<Case> {};

TEST_P(FirstToGiveWay, IsTheOneStillLongestAmongThoseThatDoNotMove) {
    const Case& c = GetParam();
    EXPECT_EQ(app::first_to_give_way(c.holders, c.asker, c.now), c.gives_way);
    bool may = false;
    for (const Holder& h : c.holders) may |= app::may_give_way(h, c.now);
    EXPECT_EQ(may, c.may);
}

INSTANTIATE_TEST_SUITE_P(
    Eviction, FirstToGiveWay,
    testing::Values(
        // A flood's silent requests, each younger than half a second: none
        // gives way to another silent request, every one to a proven client.
        Case{"YoungSilentRequestsDoNotGiveWayToARequestWithoutProof",
             {held(false, 10.0), held(false, 10.1)}, Asker::unproven, 10.2, std::nullopt, true},
        Case{"YoungSilentRequestsGiveWayToAProvenClientTheOldestFirst",
             {held(false, 10.1), held(false, 10.0), held(false, 10.15)}, Asker::proven, 10.2, 1, true},
        Case{"ASilentRequestGivesWayToAnotherOnceHalfASecondOld",
             {held(false, 10.0), held(false, 10.1)}, Asker::unproven, 10.0 + HALF, 0, true},
        // A client without proof that takes the file is never evicted.
        Case{"AClientWithoutProofThatMovesKeepsItsSlot",
             {held(false, 1.0, 500, 20.0 - HALF / 2)}, Asker::proven, 20.0, std::nullopt, false},
        Case{"AClientWithoutProofThatStoppedGivesWay",
             {held(false, 1.0, 500, 20.0 - HALF)}, Asker::unproven, 20.0, 0, true},
        // A proven transfer keeps its slot while it moves, from anyone.
        Case{"AProvenTransferNeverGivesWayToARequestWithoutProof",
             {held(true, 1.0, 1, 1.0)}, Asker::unproven, 100.0, std::nullopt, true},
        Case{"AProvenTransferThatMovesKeepsItsSlot",
             {held(true, 1.0, 5000, 20.0 - STALL / 2)}, Asker::proven, 20.0, std::nullopt, false},
        Case{"AProvenTransferStillForStallGivesWay",
             {held(true, 1.0, 5000, 20.0 - STALL)}, Asker::proven, 20.0, 0, true},
        // Shown the proof and took a datagram or two: it may give way soon.
        Case{"AFreshProvenHolderThatTookLittleMayGiveWaySoon",
             {held(true, 19.0, 2, 19.5)}, Asker::proven, 20.0, std::nullopt, true},
        // Still longest, not oldest: the older transfer moved lately.
        Case{"TheOneStillLongestGivesWayFirst",
             {held(true, 1.0, 10, 15.0), held(true, 5.0, 10, 12.0), held(false, 18.0)}, Asker::proven, 20.0, 1, true},
        Case{"ANeverMovedRequestCountsFromItsStart",
             {held(true, 1.0, 10, 15.0), held(false, 14.0)}, Asker::proven, 20.0, 1, true},
        Case{"NothingGivesWayAmongTransfersThatMove",
             {held(true, 1.0, 9000, 19.9), held(false, 2.0, 9000, 19.95)}, Asker::proven, 20.0, std::nullopt,
             false}),
    [](const auto& info) { return std::string(info.param.label); });

// One holder over time: the moments its slot changes hands.
TEST(Eviction, AProvenHolderThatStopsGivesWayStallSecondsAfterItsLastProgress) {
    Holder h = held(true, 0.0, 1, 0.0);  // its word at 0
    struct Step {
        double at;
        bool moves;      // it acknowledges something new then
        bool gives_way;  // to a proven asker, right after
    };
    const Step steps[] = {
        {0.5, true, false}, {1.0, true, false}, {1.0 + STALL - 0.01, false, false}, {1.0 + STALL, false, true},
        {1.0 + STALL + 0.1, true, false},  // moved again: its slot is its own
        {1.0 + 2 * STALL + 0.1, false, true},
    };
    for (const Step& s : steps) {
        if (s.moves) {
            h.moved_at = s.at;
            ++h.moves;
        }
        EXPECT_EQ(app::gives_way(h, Asker::proven, s.at), s.gives_way) << "at " << s.at;
        EXPECT_FALSE(app::gives_way(h, Asker::unproven, s.at)) << "at " << s.at;
    }
}

}  // namespace
