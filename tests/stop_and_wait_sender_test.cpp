// Stop-and-wait's sender core on a clock of the test's own, without a
// socket: the phase it is in, the waits and pacing pauses it asks of its
// driver, and what it sends at each event.
#include "ft/stop_and_wait_sender.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ft/packet.hpp"
#include "ft/proof.hpp"
#include "ft/protocol_errors.hpp"
#include "support/send_record.hpp"

using Phase = ft::StopAndWaitSender::Phase;

namespace {

const char* phase_name(Phase p) {
    switch (p) {
        case Phase::waiting: return "waiting";
        case Phase::sending: return "sending";
        case Phase::backing_off: return "backing_off";
        case Phase::fin: return "fin";
        case Phase::done: return "done";
        case Phase::failed: break;
    }
    return "failed";
}

// A core over `chunks` chunks of `size` bytes, and what it sent, as
// "DATA 0", "FIN", "ERROR".
struct Core {
    Core(std::size_t chunks, ft::SendPolicy policy, double at = 0, std::size_t size = 1, ft::Offer offer = {})
        : list(make(chunks, size)), source(list) {
        core.emplace(source, offer, ft::StopAndWaitSender::Settings{policy, 10.0, 20}, rtt, events, at);
    }
    static ft::ChunkList make(std::size_t n, std::size_t size) {
        ft::ChunkList out;
        for (std::size_t i = 0; i < n; ++i) out.push_back({i, ft::Bytes(size, static_cast<std::uint8_t>(i))});
        return out;
    }
    std::vector<std::string> poll(double at) {
        std::vector<std::string> out;
        for (const ft::ByteView d : core->poll(at)) {
            const auto p = ft::parse_packet_view(d);
            EXPECT_TRUE(p);
            if (!p) continue;
            out.push_back(ft::is_fin(*p) ? "FIN" : ft::is_error(*p) ? "ERROR" : "DATA " + std::to_string(p->seq));
        }
        return out;
    }
    void ack(std::uint16_t n, double at) { core->on_datagram(ft::create_ack_packet(n), at); }

    ft::ChunkList list;
    ft::ChunkSource source;
    ft::RttEstimator rtt;
    testing_support::SendRecord events;
    std::optional<ft::StopAndWaitSender> core;
};

// One event, then what the core sends and the phase it is in.
struct Step {
    enum Kind { Ack, Timeout, Stray, RefusedReceive } kind;
    double at;
    std::uint16_t ack = 0;
    std::vector<std::string> sends = {};
    Phase phase = Phase::sending;
};
Step ack(double at, std::uint16_t n, std::vector<std::string> sends, Phase phase) {
    return {Step::Ack, at, n, std::move(sends), phase};
}
Step timeout(double at, std::vector<std::string> sends, Phase phase) {
    return {Step::Timeout, at, 0, std::move(sends), phase};
}
Step stray(double at, std::vector<std::string> sends, Phase phase) {
    return {Step::Stray, at, 0, std::move(sends), phase};
}
Step refused(double at, std::vector<std::string> sends, Phase phase) {
    return {Step::RefusedReceive, at, 0, std::move(sends), phase};
}

struct PhaseCase {
    const char* name;
    ft::SendPolicy policy;
    std::size_t chunks;
    Phase first;  // before any event, after the first poll
    std::vector<Step> steps;
    std::string failure;  // empty: none
    friend void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }
};

class StopAndWaitCore : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(StopAndWaitCore, ItsPhaseAndWhatItSendsFollowEachEvent) {
    const PhaseCase& c = GetParam();
    Core t(c.chunks, c.policy);
    EXPECT_EQ(t.poll(0), std::vector<std::string>{c.chunks ? "DATA 0" : "FIN"});
    EXPECT_STREQ(phase_name(t.core->phase()), phase_name(c.first));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i << " at " << s.at);
        switch (s.kind) {
            case Step::Ack: t.ack(s.ack, s.at); break;
            case Step::Timeout: t.core->on_timeout(s.at); break;
            case Step::Stray: t.core->on_stray(s.at); break;
            case Step::RefusedReceive:
                t.core->on_receive_error(std::make_error_code(std::errc::connection_refused), s.at);
                break;
        }
        EXPECT_EQ(t.poll(s.at), s.sends);
        EXPECT_STREQ(phase_name(t.core->phase()), phase_name(s.phase));
    }
    std::string failure;
    if (const auto f = t.core->failure()) {
        try {
            std::rethrow_exception(f);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    EXPECT_EQ(failure, c.failure);
}

const ft::SendPolicy kServe{.unanswered_limit = 8, .ride_out_outages = true};

INSTANTIATE_TEST_SUITE_P(
    Cases, StopAndWaitCore,
    ::testing::Values(
        // serve's policy: nothing counts against the silence before the
        // first ACK; after it, an expiry backs off, and any ACK of the
        // peer's, stale or not, ends the backoff without delivering.
        PhaseCase{"waiting_sending_backing_off_fin_done",
                  kServe,
                  2,
                  Phase::waiting,
                  {timeout(0.5, {"DATA 0"}, Phase::waiting), ack(0.6, 0, {"DATA 1"}, Phase::sending),
                   timeout(1.2, {"DATA 1"}, Phase::backing_off), ack(1.3, 0, {}, Phase::sending),
                   ack(1.4, 1, {"FIN"}, Phase::fin), ack(1.5, 1, {}, Phase::fin), ack(1.6, 0, {}, Phase::done)},
                  ""},
        // A peer that never answers gets its first DATA 8 times.
        PhaseCase{"unanswered_limit",
                  kServe,
                  2,
                  Phase::waiting,
                  {timeout(0.5, {"DATA 0"}, Phase::waiting), timeout(1.0, {"DATA 0"}, Phase::waiting),
                   timeout(1.5, {"DATA 0"}, Phase::waiting), timeout(2.0, {"DATA 0"}, Phase::waiting),
                   timeout(2.5, {"DATA 0"}, Phase::waiting), timeout(3.0, {"DATA 0"}, Phase::waiting),
                   timeout(3.5, {"DATA 0"}, Phase::waiting), timeout(4.0, {}, Phase::failed)},
                  "No se pudo entregar el paquete seq: 0 tras 8 intentos"},
        // A stranger's datagram before the deadline changes nothing; one
        // after it ends the wait.
        PhaseCase{"strays_end_only_a_wait_past_its_deadline",
                  {},
                  1,
                  Phase::sending,
                  {stray(0.2, {}, Phase::sending), stray(0.5, {"DATA 0"}, Phase::sending),
                   ack(0.6, 0, {"FIN"}, Phase::fin), stray(0.7, {}, Phase::fin), timeout(1.2, {"FIN"}, Phase::fin)},
                  ""},
        // Without the outage policy a failed receive ends the wait at once;
        // under it, a closed port is remembered until the wait is over, and
        // in the FIN phase it ends the send.
        PhaseCase{"failed_receive_without_the_policy",
                  {},
                  1,
                  Phase::sending,
                  {refused(0.1, {"DATA 0"}, Phase::sending), ack(0.2, 0, {"FIN"}, Phase::fin),
                   refused(0.3, {"FIN"}, Phase::fin)},
                  ""},
        PhaseCase{"closed_port_under_the_policy",
                  {.ride_out_outages = true},
                  1,
                  Phase::sending,
                  {refused(0.1, {}, Phase::sending), timeout(0.5, {"DATA 0"}, Phase::backing_off),
                   ack(0.6, 0, {"FIN"}, Phase::fin), refused(0.7, {}, Phase::fin), timeout(0.9, {}, Phase::done)},
                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The wait a driver is told: the whole wait, exactly as it was set, until
// something arrives (so that the socket's timeout changes only with the
// RTO), then what is left of it.
// Whoever keeps a record of the transfer hears that the proof was shown,
// even when it first comes with the FIN's ACK: serve's table learns it from
// this event alone, and a failure after it is told with the proof.
TEST(StopAndWaitCoreProof, IsReportedWheneverItIsFirstShown) {
    constexpr std::uint32_t VALUE = 0x5eed1234;
    const ft::Proof proof = ft::Proof::of(VALUE);
    struct Case {
        const char* name;
        bool in_fin;  // the DATA's ACK came without the proof: the FIN phase is reached first
        bool word;    // the proof comes in the receiver's word, else with the awaited ACK
        std::vector<std::size_t> proofs;  // the DATA goes again with it while sending
    };
    for (const Case& c : {Case{"word_while_sending", false, true, {1}}, Case{"word_in_fin", true, true, {0}},
                          Case{"ack_while_sending", false, false, {0}}, Case{"ack_in_fin", true, false, {0}}}) {
        SCOPED_TRACE(c.name);
        Core t(1, {}, 0, 1, ft::Offer{.proof = VALUE});
        EXPECT_EQ(t.poll(0), std::vector<std::string>{"DATA 0"});
        if (c.in_fin) {
            t.ack(0, 0.1);
            EXPECT_EQ(t.poll(0.1), std::vector<std::string>{"FIN"});
        }
        const auto proven = c.word ? ft::proof_datagram(proof) : ft::ack_datagram(0, proof);
        t.core->on_datagram(ft::ByteView(proven.data(), proven.size()), 0.2);
        EXPECT_EQ(t.events.proofs, c.proofs);
    }
}

TEST(StopAndWaitCoreWait, IsTheWholeWaitUntilSomethingArrives) {
    Core t(2, {}, 1000.1);
    ASSERT_EQ(t.poll(1000.1), std::vector<std::string>{"DATA 0"});
    EXPECT_EQ(t.core->wait(1000.3), 0.5) << "nothing arrived yet";
    t.ack(1, 1000.3);  // stale
    EXPECT_NEAR(t.core->wait(1000.3), 0.3, 1e-9);
    EXPECT_EQ(t.core->wait(1000.7), 0.0);
    EXPECT_FALSE(t.core->pause(1000.3)) << "uncapped: no pause";
}

// Under a cap, a DATA goes at once while the pacer's debt stays under
// PACE_SLEEP; once it reaches it, the driver is told to pause for the debt
// (it listens to nothing meanwhile), and the DATA goes at the next poll
// whatever the clock says then. Over a long run the rate is the cap's.
struct PaceCase {
    const char* name;
    double cap;
    std::size_t between;  // DATA sent at once between two pauses, the first burst aside
    friend void PrintTo(const PaceCase& c, std::ostream* os) { *os << c.name; }
};

class StopAndWaitCorePace : public ::testing::TestWithParam<PaceCase> {};

TEST_P(StopAndWaitCorePace, PausesOnlyForADebtOfTwoMillisecondsAndHoldsTheCap) {
    const PaceCase& c = GetParam();
    constexpr std::size_t N = 200;
    constexpr double DATAGRAM = 1000;
    Core t(N, {.max_rate = c.cap}, 0, static_cast<std::size_t>(DATAGRAM) - ft::HEADER_SIZE);
    double at = 0;
    std::vector<std::size_t> runs{0};
    std::size_t sent = 0;
    for (std::size_t steps = 0; sent < N && steps < 10 * N; ++steps) {
        const auto out = t.poll(at);
        if (!out.empty()) {
            ASSERT_EQ(out.size(), 1u);
            ++sent;
            ++runs.back();
            // The receiver answers at once: only the pace holds the sender.
            t.ack(static_cast<std::uint16_t>((sent - 1) % 2), at);
            continue;
        }
        const auto pause = t.core->pause(at);
        ASSERT_TRUE(pause) << "nothing sent, nothing awaited: only the pace may hold it";
        EXPECT_GE(*pause, ft::StopAndWaitSender::PACE_SLEEP);
        t.ack(static_cast<std::uint16_t>(sent % 2), at);  // heard by nobody: the driver does not listen
        at += *pause;
        runs.push_back(0);
    }
    ASSERT_EQ(sent, N);
    EXPECT_EQ(t.events.first_acks.size(), N) << "an ACK during a pause passed for the next DATA's";
    ASSERT_GE(runs.size(), 3u);
    for (std::size_t i = 1; i + 1 < runs.size(); ++i) EXPECT_EQ(runs[i], c.between) << "run " << i;
    // After the first burst, the cap, with less than PACE_SLEEP's worth and
    // a datagram carried at the end.
    const double beyond = N * DATAGRAM - ft::Pacer::BURST;
    EXPECT_GE(beyond, c.cap * at);
    EXPECT_LE(beyond, c.cap * (at + ft::StopAndWaitSender::PACE_SLEEP) + DATAGRAM);
}

INSTANTIATE_TEST_SUITE_P(
    Caps, StopAndWaitCorePace,
    ::testing::Values(
        // A datagram's share (250 ms, 10 ms) is past the threshold: a pause for each.
        PaceCase{"one_per_pause_at_4_kB", 4'000, 1}, PaceCase{"one_per_pause_at_100_kB", 100'000, 1},
        // A share of 0.83 ms: the debt of two is carried, the third pays it.
        PaceCase{"debt_carried", 1'200'000, 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
