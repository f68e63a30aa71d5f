// The link emulator's timing unit on a fake clock: loss, the drop-tail queue,
// the bottleneck's serialization, the delay, the percentiles and the ring of
// packets in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "link.hpp"

namespace {

using linkem::Direction;
using linkem::DirectionConfig;
using linkem::Fate;
using linkem::Nanos;

// Times are whole nanoseconds, so fractions such as MS / 4 (250,000) are exact and the expected
// delivery times can be compared with EXPECT_EQ, without a tolerance.
constexpr Nanos MS = 1'000'000;
constexpr std::uint64_t MBIT = 1'000'000;

// One packet offered to the link. Entries of a case are offered in the order listed, with `at`
// never going back, because each packet's fate depends on the backlog left by those before it.
struct Arrival {
    Nanos at;
    std::size_t size;
    std::optional<Nanos> delivered_at;  // absent: refused by the full queue
};

// The name becomes part of the gtest test name, so it has to be unique among the cases and use
// only letters, digits and underscores.
struct TimingCase {
    const char* name;
    DirectionConfig config;
    std::vector<Arrival> arrivals;
};

// gtest finds this by argument-dependent lookup and shows the name; without it a failing parameter
// would be printed as raw bytes.
void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class DirectionTiming : public testing::TestWithParam<TimingCase> {};

// 8 Mbit/s sends one byte a microsecond: a 1000-byte packet takes 1 ms.
const TimingCase TIMING_CASES[] = {
    {"delay_alone", {.rate_bps = 0, .delay = 10 * MS},
     {{0, 1000, 10 * MS}, {0, 1000, 10 * MS}, {5 * MS, 1500, 15 * MS}}},
    {"back_to_back_packets_leave_a_serialization_apart", {.rate_bps = 8 * MBIT, .delay = 10 * MS},
     {{0, 1000, 11 * MS}, {0, 1000, 12 * MS}, {0, 500, 12 * MS + MS / 2}}},
    {"an_idle_bottleneck_serves_at_once", {.rate_bps = 8 * MBIT, .delay = 10 * MS},
     {{0, 1000, 11 * MS}, {5 * MS, 1000, 16 * MS}}},
    {"a_packet_arriving_mid_serialization_waits_the_rest", {.rate_bps = 8 * MBIT, .delay = 0},
     {{0, 1000, 1 * MS}, {MS / 4, 1000, 2 * MS}}},
    {"the_full_queue_refuses_the_tail", {.rate_bps = 8 * MBIT, .delay = 10 * MS, .queue_bytes = 3000},
     {{0, 1000, 11 * MS}, {0, 1000, 12 * MS}, {0, 1000, 13 * MS}, {0, 1000, std::nullopt}, {0, 1, std::nullopt},
      // Once 1000 bytes have left, a 1000-byte packet fits again, a larger one not.
      {MS, 1001, std::nullopt}, {MS, 1000, 14 * MS}}},
    {"a_packet_larger_than_the_queue_never_fits", {.rate_bps = 8 * MBIT, .queue_bytes = 999},
     {{0, 1000, std::nullopt}, {0, 999, 999'000}}},
    {"without_a_bottleneck_the_queue_never_fills", {.rate_bps = 0, .delay = MS, .queue_bytes = 1000},
     {{0, 1000, MS}, {0, 1000, MS}, {0, 1000, MS}}},
};

// A single Direction takes all arrivals of a case, so the backlog carries over. In the full-queue
// case three 1000-byte packets fill the 3000 bytes and even one byte more is refused. At 1 ms 2000
// remain: 1001 more would make 3001, while 1000 fit, finish serializing at 4 ms and arrive at 14
// ms.
TEST_P(DirectionTiming, DeliversWhenTheLinkWouldHave) {
    const auto& c = GetParam();
    Direction dir(c.config, 1);
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
        const auto& a = c.arrivals[i];
        const Fate fate = dir.offer(a.at, a.size);
        if (a.delivered_at) {
            // Fatal, since deliver_at is worth comparing only for a delivered packet, and one
            // wrong fate changes the backlog all later expectations rest on.
            ASSERT_EQ(fate.kind, Fate::delivered) << "packet " << i;
            EXPECT_EQ(fate.deliver_at, *a.delivered_at) << "packet " << i;
        } else {
            EXPECT_EQ(fate.kind, Fate::queue_full) << "packet " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectionTiming, testing::ValuesIn(TIMING_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DirectionTest, SerializationTimesDoNotDriftByRounding) {
    // 3 Mbit/s: a byte takes 2666.67 ns, three of them exactly 8000 ns.
    Direction dir({.rate_bps = 3 * MBIT}, 1);
    Fate last;
    // All bytes are offered at time 0, so each waits for the one before and any rounding error
    // adds up. Cutting each byte to 2666 ns would end at 7,998,000 ns instead of 8,000,000.
    for (int i = 0; i < 3000; ++i) last = dir.offer(0, 1);
    EXPECT_EQ(last.deliver_at, 8 * MS);
}

TEST(DirectionTest, RecordsEachCarriedPacketsWaitBeforeItsSerialization) {
    Direction dir({.rate_bps = 8 * MBIT, .queue_bytes = 2400}, 1);
    dir.offer(0, 1000);
    dir.offer(0, 1000);
    dir.offer(MS / 2, 1000);  // refused: 1500 bytes still to send, 2400 of room
    // The two carried packets finish at 2 ms, so this one finds the link idle and waits 0. The
    // refused packet leaves no entry, hence three waits for four offers.
    dir.offer(2 * MS + MS / 2, 1000);
    const auto delays = dir.queue_delays();
    EXPECT_EQ(std::vector<Nanos>(delays.begin(), delays.end()), (std::vector<Nanos>{0, MS, 0}));
}

TEST(DirectionTest, TotalsAccountForEveryByteOffered) {
    // Sizes average about 700 bytes every quarter millisecond, while the link drains only 250 in
    // that time. Even after the 20% loss the queue must overflow, so all three outcomes occur.
    Direction dir({.rate_bps = 8 * MBIT, .queue_bytes = 5000, .loss = 0.2}, 7);
    std::uint64_t offered = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::size_t size = 100 + static_cast<std::size_t>(i % 13) * 100;
        dir.offer(i * MS / 4, size);
        offered += size;
    }
    const auto& t = dir.totals();
    EXPECT_EQ(t.carried_packets + t.dropped_packets + t.lost_packets, 2000u);
    EXPECT_EQ(t.carried_bytes + t.dropped_bytes + t.lost_bytes, offered);
    EXPECT_GT(t.dropped_packets, 0u);
    EXPECT_GT(t.lost_packets, 0u);
    // One wait is recorded per carried packet; lost and dropped ones add none.
    EXPECT_EQ(dir.queue_delays().size(), t.carried_packets);
}

// Random arrivals and sizes through a small lossy queue: whatever is carried
// leaves in the order it came, never before its delay and its own serialization.
TEST(DirectionTest, NeverReordersNorDeliversEarly) {
    // The load is set slightly above the rate: a mean gap of 250 us drains 625 bytes, against a
    // mean packet of 770. The queue thus fills and drops, yet well over half the packets still get
    // through.
    const DirectionConfig config{.rate_bps = 20 * MBIT, .delay = 7 * MS, .queue_bytes = 30'000, .loss = 0.05};
    Direction dir(config, 3);
    std::mt19937 rng(11);
    std::uniform_int_distribution<Nanos> gap(0, 500'000);
    std::uniform_int_distribution<std::size_t> size(40, 1500);
    Nanos now = 0, last = 0;
    int carried = 0;
    for (int i = 0; i < 20'000; ++i) {
        // A gap may be 0, so several packets can arrive at the same instant.
        now += gap(rng);
        const std::size_t s = size(rng);
        const Fate fate = dir.offer(now, s);
        if (fate.kind != Fate::delivered) continue;
        ++carried;
        ASSERT_GE(fate.deliver_at, last) << "packet " << i;
        // At 20 Mbit/s a byte takes 8,000 / 20 = 400 ns, so 1500 bytes take 600,000 ns. This is a
        // lower bound: time spent in the queue comes on top.
        ASSERT_GE(fate.deliver_at, now + config.delay + static_cast<Nanos>(s * 8'000 / 20)) << "packet " << i;
        last = fate.deliver_at;
    }
    EXPECT_GT(dir.totals().dropped_packets, 0u);
    EXPECT_GT(carried, 10'000);
}

// Which packets are lost depends on the seed and the packets' order alone,
// not on what the queue did with them.
TEST(DirectionTest, LossesFollowTheSeedWhateverTheQueue) {
    Direction roomy({.rate_bps = 8 * MBIT, .loss = 0.1}, 5);
    // Same seed as `roomy`, but with everything offered at time 0 only one 1000-byte packet fits.
    // The lists agree only if a draw is made for each packet, including those the queue would
    // refuse; skipping one would shift all later losses.
    Direction cramped({.rate_bps = 8 * MBIT, .queue_bytes = 1500, .loss = 0.1}, 5);
    Direction other_seed({.rate_bps = 8 * MBIT, .loss = 0.1}, 6);
    std::vector<int> lost_roomy, lost_cramped, lost_other;
    for (int i = 0; i < 1000; ++i) {
        if (roomy.offer(0, 1000).kind == Fate::lost) lost_roomy.push_back(i);
        if (cramped.offer(0, 1000).kind == Fate::lost) lost_cramped.push_back(i);
        if (other_seed.offer(0, 1000).kind == Fate::lost) lost_other.push_back(i);
    }
    EXPECT_EQ(lost_roomy, lost_cramped);
    EXPECT_NE(lost_roomy, lost_other);
    EXPECT_GT(cramped.totals().dropped_packets, 800u);
}

struct LossCase {
    const char* name;
    double probability;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class LossRate : public testing::TestWithParam<LossCase> {};

TEST_P(LossRate, StaysWithinTheBinomialSpread) {
    const double p = GetParam().probability;
    constexpr int DRAWS = 100'000;
    for (std::uint64_t seed : {1u, 2u, 99u}) {
        linkem::LossDraw draw(p, seed);
        int lost = 0;
        for (int i = 0; i < DRAWS; ++i) lost += draw.lost() ? 1 : 0;
        // Five standard deviations: for 0.01 about 157 around 1000. At probabilities 0 and 1 the
        // spread is 0, so the count must be exactly 0 or 100,000.
        const double spread = 5 * std::sqrt(DRAWS * p * (1 - p));
        EXPECT_NEAR(lost, DRAWS * p, spread) << "seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LossRate,
                         testing::Values(LossCase{"none", 0}, LossCase{"one_percent", 0.01},
                                         LossCase{"a_quarter", 0.25}, LossCase{"all", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The two directions of one seed must differ, as must one direction under two seeds, while equal
// arguments repeat the same value and keep runs reproducible.
TEST(LossDrawTest, TheDirectionsDrawApart) {
    EXPECT_NE(linkem::direction_seed(1, 0), linkem::direction_seed(1, 1));
    EXPECT_NE(linkem::direction_seed(1, 0), linkem::direction_seed(2, 0));
    EXPECT_EQ(linkem::direction_seed(1, 1), linkem::direction_seed(1, 1));
}

// `q` is a fraction from 0 to 1; `expected` is absent when there are no samples.
struct PercentileCase {
    const char* name;
    std::vector<Nanos> samples;
    double q;
    std::optional<Nanos> expected;
};

void PrintTo(const PercentileCase& c, std::ostream* os) { *os << c.name; }

class Percentile : public testing::TestWithParam<PercentileCase> {};

std::vector<Nanos> one_to(Nanos n) {
    std::vector<Nanos> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), 1);
    std::reverse(v.begin(), v.end());  // unsorted on purpose
    return v;
}

// The nearest rank is the sample at position q * n, rounded up, in sorted order. For 101 samples
// 0.95 * 101 = 95.95 gives the 96th; for four samples 0.5 * 4 = 2 gives the second, with no
// averaging.
TEST_P(Percentile, IsTheNearestRank) {
    auto samples = GetParam().samples;
    EXPECT_EQ(linkem::percentile(samples, GetParam().q), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Percentile,
    testing::Values(PercentileCase{"none", {}, 0.5, std::nullopt}, PercentileCase{"one", {42}, 0.95, 42},
                    PercentileCase{"median_of_an_even_count_is_the_lower", {40, 10, 30, 20}, 0.5, 20},
                    PercentileCase{"median_of_an_odd_count", {5, 1, 3}, 0.5, 3},
                    PercentileCase{"p95_of_1_to_100", one_to(100), 0.95, 95},
                    PercentileCase{"p95_of_1_to_101_rounds_up", one_to(101), 0.95, 96},
                    PercentileCase{"maximum", one_to(100), 1.0, 100}),
    [](const auto& info) { return std::string(info.param.name); });

// Filled, emptied in part so that it wraps, then filled beyond its slots: the
// packets leave in the order they came, each with its own bytes and time.
TEST(PacketRingTest, KeepsOrderAndContentsAcrossWrapAndGrowth) {
    linkem::PacketRing ring(4);
    int next_in = 0, next_out = 0;
    // Packet n is 10 + n bytes long, filled with the value n and timed at n ms, so a mixed-up slot
    // shows in length, contents or time. The slot is fetched anew for each packet: it is written
    // first, then push() commits it with its length and time.
    auto push = [&](int count) {
        for (int i = 0; i < count; ++i, ++next_in) {
            auto& slot = ring.back_slot();
            std::fill(slot.begin(), slot.begin() + 10 + next_in, std::byte(next_in));
            ring.push(static_cast<std::size_t>(10 + next_in), next_in * MS);
        }
    };
    // The front is checked before ring.pop() gives it up. A failed ASSERT leaves only this lambda,
    // not the whole test.
    auto pop = [&](int count) {
        for (int i = 0; i < count; ++i, ++next_out) {
            ASSERT_FALSE(ring.empty());
            EXPECT_EQ(ring.front_time(), next_out * MS);
            const auto bytes = ring.front();
            ASSERT_EQ(bytes.size(), static_cast<std::size_t>(10 + next_out));
            EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [&](std::byte b) { return b == std::byte(next_out); }));
            ring.pop();
        }
    };
    push(3);
    pop(2);
    push(9);  // wraps, then grows twice
    pop(5);
    // Five of the ten packets are still queued, so this makes 25, and the last pop must empty the
    // ring: 32 in, 32 out.
    push(20);
    pop(25);
    EXPECT_TRUE(ring.empty());
}

}  // namespace
