// Delivery-rate samples on time given by hand: each case a list of first
// sends and ACKs, each ACK with the sample it must give.
#include "ft/delivery_rate.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Step {
    enum Kind { Send, Resend, Ack } kind;
    double at = 0;
    std::size_t first = 0;  // Send: the first of `count` positions; Resend, Ack: the position
    std::size_t count = 0;
    std::size_t in_flight = 0;              // Send: unacknowledged with them
    std::optional<double> least_rtt = {};   // Ack
    std::optional<double> rate = {};        // Ack: datagrams a second; none: no rate
    double interval = 0;                    // Ack, when measured
    std::uint64_t delivered = 0;            // Ack
    std::uint64_t prior_delivered = 0;      // Ack
    bool measures = true;                   // Ack
};
Step send(std::size_t first, std::size_t count, double at, std::size_t in_flight) {
    return {Step::Send, at, first, count, in_flight};
}
Step resend(std::size_t pos) { return {Step::Resend, 0, pos}; }
// An ACK that measures: its rate (none when too short), interval, and the
// counts delivered now and at its send.
Step ack(std::size_t pos, double at, double least, std::optional<double> rate, double interval,
         std::uint64_t delivered, std::uint64_t prior) {
    return {Step::Ack, at, pos, 0, 0, least, rate, interval, delivered, prior};
}
Step ack_unmeasured(std::size_t pos, double at, std::uint64_t delivered, std::uint64_t prior) {
    Step s{Step::Ack, at, pos, 0, 0, 0.01, std::nullopt, 0, delivered, prior};
    s.measures = false;
    return s;
}

struct Case {
    const char* name;
    std::vector<Step> steps;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class DeliveryRateSamples : public ::testing::TestWithParam<Case> {};

TEST_P(DeliveryRateSamples, GiveTheSlowerOfSendingAndAcknowledging) {
    std::vector<ft::SentRecord> records(64);
    ft::DeliveryRate rate;
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& s = GetParam().steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (s.kind) {
            case Step::Send: {
                const ft::DeliverySnapshot snapshot = rate.sent(s.at, s.count, s.in_flight);
                for (std::size_t pos = s.first; pos < s.first + s.count; ++pos) {
                    // As the loss detector records a first send.
                    records[pos] = {};
                    records[pos].first_sent = records[pos].last_sent = s.at;
                    records[pos].delivery = snapshot;
                }
                break;
            }
            case Step::Resend: ++records[s.first].tries; break;
            case Step::Ack: {
                const ft::DeliverySample got = rate.acked(records[s.first], s.at, s.least_rtt);
                EXPECT_TRUE(got.tracked);
                EXPECT_EQ(got.measures, s.measures);
                EXPECT_EQ(got.delivered, s.delivered);
                EXPECT_EQ(got.prior_delivered, s.prior_delivered);
                EXPECT_EQ(got.rate.has_value(), s.rate.has_value());
                if (got.rate && s.rate) {
                    EXPECT_NEAR(*got.rate, *s.rate, 1e-6);
                }
                if (s.measures) {
                    EXPECT_NEAR(got.interval, s.interval, 1e-12);
                }
                break;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeliveryRateSamples,
    ::testing::Values(
        // Four out at once, their ACKs 10 ms apart from 100 ms on: each
        // measures all delivered since the flight began over the time from
        // the first send.
        Case{"one_flight",
             {send(0, 4, 0, 4), ack(0, 0.100, 0.1, 1 / 0.100, 0.100, 1, 0), ack(1, 0.110, 0.1, 2 / 0.110, 0.110, 2, 0),
              ack(3, 0.130, 0.1, 3 / 0.130, 0.130, 3, 0)}},
        // Sent 10 ms apart, their ACKs held up and then bunched within
        // 0.2 ms: the ACK of 4 measures over the 50 ms its flight took to
        // send, not the 40.2 ms its ACKs took (60 a second, not 75).
        Case{"acks_that_bunch_up",
             {send(0, 1, 0, 1), send(1, 1, 0.010, 2), send(2, 1, 0.020, 3), send(3, 1, 0.030, 4),
              ack(0, 0.050, 0.04, 1 / 0.050, 0.050, 1, 0), send(4, 1, 0.050, 4),
              ack(1, 0.0900, 0.04, 2 / 0.0900, 0.0900, 2, 0), ack(2, 0.0901, 0.04, 3 / 0.0901, 0.0901, 3, 0),
              ack(4, 0.0902, 0.04, 3 / 0.050, 0.050, 4, 1)}},
        // A second of silence between two single sends: the interval starts
        // anew at the send after it, so the idle time is no part of the rate.
        Case{"silence_restarts_the_interval",
             {send(0, 1, 0, 1), ack(0, 0.100, 0.1, 1 / 0.100, 0.100, 1, 0), send(1, 2, 1.100, 2),
              ack(1, 1.200, 0.09, 1 / 0.100, 0.100, 2, 1), ack(2, 1.210, 0.09, 2 / 0.110, 0.110, 3, 1)}},
        // Shorter than the least round trip: a burst's rate, not the path's.
        Case{"shorter_than_the_least_round_trip",
             {send(0, 2, 0, 2), ack(0, 0.010, 0.02, std::nullopt, 0.010, 1, 0),
              ack(1, 0.020, 0.02, 2 / 0.020, 0.020, 2, 0)}},
        // A resend's ACK could answer either send: no sample; the next is
        // still measured from the flight's start.
        Case{"a_resend_measures_nothing",
             {send(0, 2, 0, 2), resend(0), ack_unmeasured(0, 0.100, 1, 0),
              ack(1, 0.110, 0.1, 2 / 0.110, 0.110, 2, 0)}}),
    [](const auto& info) { return std::string(info.param.name); });

// A datagram the sampler did not see go out (sent before it took over)
// gives a sample that says nothing but the count.
TEST(DeliveryRate, WhatWentOutBeforeItTookOverIsUntracked) {
    ft::SentRecord before;
    before.first_sent = before.last_sent = 0;
    ft::DeliveryRate rate;
    const ft::DeliverySample s = rate.acked(before, 0.1, 0.1);
    EXPECT_FALSE(s.tracked);
    EXPECT_FALSE(s.measures);
    EXPECT_FALSE(s.rate.has_value());
    EXPECT_EQ(s.delivered, 1U);
}

}  // namespace
