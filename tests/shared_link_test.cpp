// Many of our transfers to one host through one bottleneck at once, as
// serve's to a client that fetches several files: together they keep the
// link busy, share it fairly and keep its queue under half its size.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "support/shared_link.hpp"

namespace {

using testing_support::SharedLink;

constexpr double ANY = std::numeric_limits<double>::infinity();

struct Row {
    const char* name;
    std::size_t flows;
    double rtt;          // seconds; the queue holds one bandwidth-delay product
    double seconds;      // what the link carries in this long is split between the flows
    double least_share;  // of the link, for all of them together
    double most_queue;   // the queue's median wait, as a share of its size
    double odd_extra_delay = 0;  // one way, for every other flow (SharedLink)
    friend void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }
};

class Shared : public testing::TestWithParam<Row> {};

TEST_P(Shared, FlowsFillTheLinkFairlyAndKeepItsQueueShort) {
    const Row& r = GetParam();
    SharedLink link;
    link.flows = r.flows;
    link.delay = r.rtt / 2;
    link.queue = static_cast<std::size_t>(link.rate * r.rtt);
    link.odd_extra_delay = r.odd_extra_delay;
    link.file_bytes = static_cast<std::size_t>(link.rate * r.seconds / static_cast<double>(r.flows));
    const auto out = testing_support::simulate_shared(link);
    ASSERT_FALSE(out.hung);
    EXPECT_TRUE(out.all_identical);
    const auto [least, most] = std::minmax_element(out.rates.begin(), out.rates.end());
    const std::string seen = "carried " + std::to_string(out.carried) + ", Jain " + std::to_string(out.jain) +
                             ", per flow " + std::to_string(*least) + ".." + std::to_string(*most) +
                             " B/s, queue median " + std::to_string(out.queue_median) + " s";
    EXPECT_GE(out.carried, r.least_share) << seen;
    EXPECT_GE(out.jain, 0.9) << seen;
    EXPECT_LE(out.queue_median, r.most_queue * r.rtt) << seen;
}

// 100 Mbit/s. Each with half a pipe of slack of its own and its own start,
// two flows at 50 ms kept the queue 55 % full, eight 77 % and 32 all of it
// (see docs/performance.md, "Many of our downloads at once"). Eight at
// 10 ms hold more than the pipe at their floor of 16 datagrams each.
INSTANTIATE_TEST_SUITE_P(Flows, Shared,
                         testing::Values(Row{"one_10ms", 1, 0.01, 6, 0.95, 0.5},
                                         Row{"one_50ms", 1, 0.05, 10, 0.93, 0.5},
                                         Row{"one_200ms", 1, 0.2, 20, 0.88, 0.5},
                                         Row{"two_50ms", 2, 0.05, 12, 0.92, 0.5},
                                         Row{"eight_50ms", 8, 0.05, 12, 0.92, 0.5},
                                         Row{"eight_200ms", 8, 0.2, 20, 0.88, 0.5},
                                         Row{"eight_10ms", 8, 0.01, 6, 0.95, ANY},
                                         Row{"thirty_two_50ms", 32, 0.05, 12, 0.92, 0.5},
                                         // Half of them 20 ms further away behind the same
                                         // address: each times its own path (a round trip
                                         // shared between them put the longer ones'
                                         // windows below their pipes: 51 % of the link).
                                         Row{"eight_50ms_two_paths", 8, 0.05, 12, 0.92, 0.5, 0.01}),
                         [](const auto& info) { return std::string(info.param.name); });

// A client that acknowledges ahead of what reached it, to draw more than the
// path carries, across a 20-Mbit/s bottleneck beside a real one: its
// transfer ends as a violation, and the real client keeps its share.
TEST(Shared, AnOptimisticNeighbourLeavesARealClientItsShare) {
    SharedLink link;
    link.flows = 2;
    link.optimistic = 1;
    link.rate = 2.5e6;
    link.queue = static_cast<std::size_t>(link.rate * 2 * link.delay);
    link.file_bytes = static_cast<std::size_t>(link.rate * 8);
    const auto out = testing_support::simulate_shared(link);
    ASSERT_FALSE(out.hung);
    EXPECT_NE(out.failures[0].find("antes de que se enviara"), std::string::npos) << out.failures[0];
    EXPECT_EQ(out.failures[1], "");
    EXPECT_GE(out.rates[1], 0.4 * link.rate) << "the real client's bytes a second";
}

}  // namespace
