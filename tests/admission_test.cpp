// The admission unit: networks, their buckets and the total one, and the
// tallies that keep a flood's log short, on a clock passed by hand.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "admission.hpp"
#include "ft/net.hpp"

namespace {

// Each row cuts two addresses with the same pair of prefix lengths and checks two things: whether
// the networks compare equal, and how the first one is printed. Rows that share a prefix length
// come in pairs around its edge, so a cut that is one bit off fails one of them.
TEST(Admission, NetworksCutAddressesToTheirPrefix) {
    struct Case {
        const char* name;
        const char* a;
        const char* b;
        int ipv4_prefix, ipv6_prefix;
        bool same;
        // A prefix as long as the address is shown without a suffix, as in the /32 and /128 rows;
        // a shorter one shows the cut address and "/N".
        const char* shown;  // how `a`'s network is shown
    };
    const Case cases[] = {
        {"ipv4 alone by default", "192.0.2.1", "192.0.2.2", 32, 64, false, "192.0.2.1"},
        {"ipv4 /24", "192.0.2.1", "192.0.2.200", 24, 64, true, "192.0.2.0/24"},
        {"ipv4 /24 edge", "192.0.2.1", "192.0.3.1", 24, 64, false, "192.0.2.0/24"},
        {"ipv4 /23 inside a byte", "192.0.2.1", "192.0.3.1", 23, 64, true, "192.0.2.0/23"},
        {"mapped is ipv4", "::ffff:192.0.2.1", "192.0.2.1", 32, 64, true, "192.0.2.1"},
        {"mapped is not ipv6 /64", "::ffff:192.0.2.1", "::ffff:192.0.2.9", 32, 64, false, "192.0.2.1"},
        {"ipv6 /64", "2001:db8:1:2::1", "2001:db8:1:2:ffff::9", 32, 64, true, "2001:db8:1:2::/64"},
        {"ipv6 /64 edge", "2001:db8:1:2::1", "2001:db8:1:3::1", 32, 64, false, "2001:db8:1:2::/64"},
        {"ipv6 /128", "2001:db8::1", "2001:db8::2", 32, 128, false, "2001:db8::1"},
        {"ipv6 /0", "2001:db8::1", "fd00::1", 32, 0, true, "::/0"},
        {"ipv4 /0 apart from ipv6", "192.0.2.1", "::1", 0, 0, false, "0.0.0.0/0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two endpoints have different ports, 1 and 2, so the rows that expect equal networks
        // also require that the port plays no part in them.
        const auto a = app::network_of(ft::Endpoint::from_ip(c.a, 1), c.ipv4_prefix, c.ipv6_prefix);
        const auto b = app::network_of(ft::Endpoint::from_ip(c.b, 2), c.ipv4_prefix, c.ipv6_prefix);
        EXPECT_EQ(a == b, c.same);
        EXPECT_EQ(a.to_string(), c.shown);
    }
}

TEST(Admission, ABucketAdmitsItsBurstThenItsRateAndReportsDropsOncePerInterval) {
    struct Report {
        std::string net;
        std::uint64_t dropped;
    };
    std::vector<Report> reports;
    // The callback copies the network as text and the count, so the checks below can read them
    // after the call that reported them has returned.
    app::Admission admission({.rate = 2, .burst = 3, .report_every = 10},
                             [&](const app::Network& n, std::uint64_t d, double) { reports.push_back({n.to_string(), d}); });
    const auto a = app::network_of(ft::Endpoint::from_ip("192.0.2.1", 1), 32, 64);
    const auto b = app::network_of(ft::Endpoint::from_ip("192.0.2.2", 1), 32, 64);
    int admitted = 0;
    // What admit returns adds 1 when the request is admitted and 0 when it is not. All ten ask at
    // the same moment, so nothing refills in between: three pass and seven are dropped.
    for (int i = 0; i < 10; ++i) admitted += admission.admit(a, 100.0);
    EXPECT_EQ(admitted, 3) << "the burst";
    EXPECT_TRUE(admission.admit(b, 100.0)) << "another network has its own bucket";
    // The bucket was empty at 100.0, and 0.4 s at 2 a second gives 0.8. The refusal must leave
    // that fraction in place: were it lost, the next line would find only 0.2 at 100.5 and fail.
    EXPECT_FALSE(admission.admit(a, 100.4)) << "0.8 of a token";
    EXPECT_TRUE(admission.admit(a, 100.5)) << "one token after 0.5 s at 2 a second";
    // The interval runs from the first drop, at 100.0, so with report_every at 10 it is still open
    // at 109.9 and ends at 110.0.
    admission.tick(109.9);
    EXPECT_TRUE(reports.empty()) << "reported before its interval ended";
    admission.tick(110.0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].net, "192.0.2.1");
    // Seven drops from the ten requests at 100.0 and one at 100.4. The requests that were admitted
    // are not counted.
    EXPECT_EQ(reports[0].dropped, 8u);
    // With true as its second argument, tick closes open intervals without waiting for their end.
    // The report at 110.0 left none open, so even this call adds nothing.
    admission.tick(200.0, true);
    EXPECT_EQ(reports.size(), 1u) << "nothing new to report";
    admitted = 0;
    // Since 100.5 the bucket has had 99.5 s at 2 a second, which would be 199 tokens without the
    // cap at the burst.
    for (int i = 0; i < 10; ++i) admitted += admission.admit(a, 200.0);
    EXPECT_EQ(admitted, 3) << "the bucket refilled to its burst, no further";
    // The new interval opened at 200.0, in this same instant, so only the forced tick can close
    // it. Its count starts from zero again: 7, not 15.
    admission.tick(200.0, true);
    ASSERT_EQ(reports.size(), 2u) << "drops are reported when serve stops";
    EXPECT_EQ(reports[1].dropped, 7u);
}

TEST(Admission, ForgetsTheQuietestNetworksBeyondItsTable) {
    // Time stays at 0 throughout, so no bucket refills, and what each one holds depends only on
    // the requests made. The table has room for 8 networks, far fewer than the 101 that ask.
    app::Admission admission({.rate = 1, .burst = 2, .report_every = 10, .max_networks = 8}, [](auto&&...) {});
    const auto busy = app::network_of(ft::Endpoint::from_ip("192.0.2.1", 1), 32, 64);
    EXPECT_TRUE(admission.admit(busy, 0));
    EXPECT_TRUE(admission.admit(busy, 0));
    // Each of these 100 networks asks once and keeps one of its two tokens, while the busy one has
    // none left. Had the busy network been dropped to make room, it would come back with a full
    // burst and the last request would pass.
    for (int i = 0; i < 100; ++i)
        admission.admit(app::network_of(ft::Endpoint::from_ip(fmt::format("198.51.100.{}", i), 1), 32, 64), 0);
    EXPECT_FALSE(admission.admit(busy, 0)) << "the emptied bucket was forgotten before fuller ones";
}

app::Network host(const char* ip) { return app::network_of(ft::Endpoint::from_ip(ip, 1), 32, 64); }

struct Step {
    const char* label;
    const char* network;
    // Seconds on the test's own clock. Steps share one Admission and run in order, so each row
    // depends on the rows before it and times must not go back.
    double now;
    bool admitted;
};

// Every network's own bucket holds 2 (1 a second); the total one holds 8 (4
// a second), of which busy networks may not touch the last 2.
TEST(Admission, TheTotalBucketBoundsAllNetworksAndKeepsItsLastQuarterForQuietOnes) {
    // A busy request needs more than 2 in the total bucket: c's second finds 3 and leaves 2, while
    // d's second finds 1 and is refused although d's own bucket still holds a token. At 0.25 s the
    // total has regained 4 * 0.25 = 1 token; f asked too recently to take it, g has never asked
    // and does.
    const Step steps[] = {
        {"a quiet: its first", "192.0.2.1", 0, true},  // total 7 left
        {"a busy, above the reserve", "192.0.2.1", 0, true},  // 6
        {"a has spent its own burst", "192.0.2.1", 0, false},
        {"b quiet", "192.0.2.2", 0, true},  // 5
        {"b busy", "192.0.2.2", 0, true},  // 4
        {"c quiet", "192.0.2.3", 0, true},  // 3
        {"c busy, down to the reserve", "192.0.2.3", 0, true},  // 2
        {"d quiet: from the reserve", "192.0.2.4", 0, true},  // 1
        {"d busy: the reserve is not its own", "192.0.2.4", 0, false},
        {"e quiet: the reserve's last", "192.0.2.5", 0, true},  // 0
        {"f quiet: the total bucket is empty", "192.0.2.6", 0, false},
        {"f asked a moment ago: a refilled token is not for it", "192.0.2.6", 0.25, false},
        {"g quiet: the same token", "192.0.2.7", 0.25, true},
    };
    // Drops go to one of two callbacks, by the bucket that refused: a network's own goes here with
    // its address, the total one only adds to a count without a network.
    std::vector<std::string> per_network;
    std::vector<std::uint64_t> totals;
    app::Admission admission(
        {.rate = 1, .burst = 2, .report_every = 10, .total_rate = 4, .total_burst = 8},
        [&](const app::Network& n, std::uint64_t d, double) { per_network.push_back(fmt::format("{} {}", n.to_string(), d)); },
        [&](std::uint64_t d, double) { totals.push_back(d); });
    for (const Step& s : steps) EXPECT_EQ(admission.admit(host(s.network), s.now).admitted, s.admitted) << s.label;

    admission.tick(9.9);
    EXPECT_TRUE(totals.empty()) << "reported before its interval ended";
    admission.tick(10);
    // The three are d's second request and both of f's. The one refusal by a network's own bucket,
    // a's third request, is what the next line expects.
    EXPECT_EQ(totals, std::vector<std::uint64_t>{3}) << "the total bucket's drops, in one report";
    EXPECT_EQ(per_network, std::vector<std::string>{"192.0.2.1 1"}) << "the total bucket's drops are no network's";
    admission.tick(30, true);
    EXPECT_EQ(totals.size(), 1u) << "nothing new to report";
}

// Quiet is a matter of time since the network last asked, not of its bucket:
// a flood's network whose requests mostly reach its own transfer refills its
// bucket between two, yet asks again within a second.
TEST(Admission, ANetworkIsQuietAfterASecondWithoutRequests) {
    app::Admission admission({.rate = 10, .burst = 3, .quiet_after = 1}, [](auto&&...) {});
    const auto a = host("192.0.2.1");
    struct {
        const char* label;
        double now;
        bool quiet;
    } const steps[] = {
        {"its first request", 0, true},
        {"again at once", 0.05, false},
        {"a second later", 1.05, true},
        {"its bucket full again, but it asked half a second ago", 1.5, false},
    };
    for (const auto& s : steps) EXPECT_EQ(admission.admit(a, s.now).quiet, s.quiet) << s.label;
    // By now the bucket is full again, but the last request was 0.9 s ago. If tick dropped the
    // entry because of the full bucket, the request at 2.45 would look like a first one and count
    // as quiet.
    admission.tick(2.4);
    EXPECT_FALSE(admission.admit(a, 2.45).quiet) << "forgotten while not quiet, so taken for new";
}

TEST(NetworkTallies, TheFirstEventOpensAnIntervalThatOneReportCloses) {
    struct Report {
        std::string net;
        std::uint64_t count;
        double seconds;
        // Lets EXPECT_EQ compare whole vectors of reports. The seconds are compared exactly, which
        // works here because 10, 89.5 and 98 have exact binary values.
        bool operator==(const Report&) const = default;
    };
    std::vector<Report> reports;
    // An interval of 10 s and a table of 3 networks, so two networks never fill it. add returns
    // true only for the event that opens an interval.
    app::NetworkTallies tallies(10, 3, [&](const app::Network& n, std::uint64_t c, double s) {
        reports.push_back({n.to_string(), c, s});
    });
    const auto a = host("192.0.2.1"), b = host("192.0.2.2");
    EXPECT_TRUE(tallies.add(a, 0));
    EXPECT_FALSE(tallies.add(a, 1));
    EXPECT_FALSE(tallies.add(a, 9.5));
    EXPECT_TRUE(tallies.add(b, 2)) << "each network has its own interval";
    tallies.tick(9.9);
    EXPECT_TRUE(reports.empty());
    // Only the first network's interval, open since 0, has ended. The second one opened at 2 and
    // stays open with its one event.
    tallies.tick(10);
    EXPECT_EQ(reports, (std::vector<Report>{{"192.0.2.1", 3, 10}}));
    EXPECT_TRUE(tallies.add(a, 10.5)) << "a new interval after the report";
    tallies.tick(100, true);
    // The seconds run from the opening event to the tick that reports, not to the nominal end: 100
    // - 10.5 = 89.5, and 100 - 2 = 98 although that interval was due at 12.
    EXPECT_EQ(reports, (std::vector<Report>{{"192.0.2.1", 3, 10}, {"192.0.2.1", 1, 89.5}, {"192.0.2.2", 1, 98}}));
}

// However many networks a flood spreads over, the tallies stay within their
// table: a network beyond it has every open interval reported first.
TEST(NetworkTallies, BeyondItsTableReportsEveryOpenIntervalEarly) {
    std::vector<std::string> reported;
    app::NetworkTallies tallies(10, 2, [&](const app::Network& n, std::uint64_t, double) {
        reported.push_back(n.to_string());
    });
    EXPECT_TRUE(tallies.add(host("192.0.2.1"), 0));
    EXPECT_TRUE(tallies.add(host("192.0.2.2"), 0));
    EXPECT_FALSE(tallies.add(host("192.0.2.2"), 0));
    EXPECT_TRUE(reported.empty());
    // The table of 2 is full, so both open intervals are reported after one second instead of ten,
    // and only then does this network open its own.
    EXPECT_TRUE(tallies.add(host("192.0.2.3"), 1));
    EXPECT_EQ(reported, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    EXPECT_TRUE(tallies.add(host("192.0.2.1"), 1)) << "its interval was closed by the early report";
}

}  // namespace
