// The sender's backoff: waits that double up to a ceiling from the receiver's
// last ACK, the silence that ends a send, and which ACKs are samples.
#include "ft/backoff.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Back-to-back expiries from the receiver's last ACK.
struct WaitsCase {
    const char* name;
    double rto;
    double silence_limit;
    // The last wait is cut to what remains of the limit. In the first case the doubling waits add
    // up to 1.55 and eight of 1 s make 9.55, which leaves 0.45 of the 10.
    std::vector<double> waits;  // each wait, until the receiver is gone at the limit
    friend void PrintTo(const WaitsCase& c, std::ostream* os) { *os << c.name; }
};

class BackoffWaits : public ::testing::TestWithParam<WaitsCase> {};

// Plays a receiver that never answers: the clock moves by exactly the wait returned, then the
// timer expires, until the limit is reached.
TEST_P(BackoffWaits, DoubleUpToTheCeilingAndEndAtTheSilenceLimit) {
    const WaitsCase& c = GetParam();
    ft::Backoff b(true, c.silence_limit);
    double t = 100;
    b.arm(t);
    std::vector<double> waits;
    // The bound of 100 waits ends the loop with a failed comparison, not a hang, if gone never
    // turns true.
    while (!b.gone(t) && waits.size() < 100) {
        const double w = b.wait(c.rto, t);
        // Rounded to milliseconds because the last wait is a difference of accumulated sums and
        // would not equal 0.45 bit for bit.
        waits.push_back(std::round(w * 1000) / 1000);
        t += w;
        b.expired(t);
    }
    EXPECT_EQ(waits, c.waits);
    EXPECT_DOUBLE_EQ(t, 100 + c.silence_limit) << "given up exactly at the limit";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackoffWaits,
    ::testing::Values(
        WaitsCase{"lan_stop_and_wait", 0.05, 10, {0.05, 0.1, 0.2, 0.4, 0.8, 1, 1, 1, 1, 1, 1, 1, 1, 0.45}},
        WaitsCase{"short_limit", 0.05, 5, {0.05, 0.1, 0.2, 0.4, 0.8, 1, 1, 1, 0.45}},
        WaitsCase{"rto_at_the_ceiling", 1, 5, {1, 1, 1, 1, 1}},
        WaitsCase{"never_below_the_rto", 1.5, 6, {1.5, 1.5, 1.5, 1.5}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Backoff, AnAckEndsTheBackoffAndRestartsTheSilence) {
    ft::Backoff b(true, 10);
    b.arm(0);
    b.expired(0.05);
    b.expired(0.15);
    ASSERT_TRUE(b.backing_off());
    // Two expiries double the wait twice: 0.05 * 4 = 0.2.
    EXPECT_DOUBLE_EQ(b.wait(0.05, 0.15), 0.2);
    b.heard(9);
    EXPECT_FALSE(b.backing_off());
    EXPECT_DOUBLE_EQ(b.wait(0.05, 9), 0.05);
    // The silence is now counted from the ACK at 9, so the limit of 10 falls at 19; counted from
    // arm(0) it would have ended at 10.
    EXPECT_FALSE(b.gone(18.9));
    EXPECT_TRUE(b.gone(19));
}

TEST(Backoff, InertWithoutThePolicyOrBeforeTheFirstAnswer) {
    for (bool enabled : {false, true}) {
        SCOPED_TRACE(enabled ? "policy on, not armed" : "policy off");
        ft::Backoff b(enabled, 10);
        b.heard(0);  // not an answer that arms it
        for (int i = 0; i < 5; ++i) b.expired(i);
        EXPECT_FALSE(b.backing_off());
        EXPECT_DOUBLE_EQ(b.wait(0.05, 4), 0.05);
        EXPECT_FALSE(b.gone(1e9));
        EXPECT_TRUE(b.samples(0, true)) << "every ACK is a sample, as the RTO always took them";
    }
    ft::Backoff off(false, 10);
    off.arm(0);
    EXPECT_FALSE(off.active());
}

TEST(Backoff, SamplesOnlyFirstSendsMadeAfterTheLatestExpiry) {
    ft::Backoff b(true, 10);
    b.arm(0);
    EXPECT_TRUE(b.samples(1, false));
    EXPECT_FALSE(b.samples(1, true)) << "a resend";
    b.expired(2);
    b.heard(8);
    // This was a first send, and the ACK at 8 has ended the backoff, yet the expiry at 2 still
    // rules it out: its round trip would include the outage.
    EXPECT_FALSE(b.samples(1.5, false)) << "sent before the outage, acknowledged after it";
    EXPECT_TRUE(b.samples(8.5, false));
}

}  // namespace
