// Senders under the outage policy: a receiver that falls silent (the waits
// double up to the ceiling, selective repeat probes with one datagram, the
// send ends at the silence limit), and whole transfers across an outage or a
// paused receiver on a virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ft/backoff.hpp"
#include "ft/protocol.hpp"
#include "ft/selective_repeat.hpp"
#include "ft/stop_and_wait.hpp"
#include "support/protocol_harness.hpp"
#include "support/send_record.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_link.hpp"

using namespace testing_support;

namespace {

enum class Kind { StopAndWait, SelectiveRepeat };

std::unique_ptr<ft::BaseProtocol> make(Kind kind, ft::ProtocolOptions options) {
    if (kind == Kind::StopAndWait) return std::make_unique<ft::StopAndWait>(std::move(options));
    return std::make_unique<ft::SelectiveRepeat>(std::move(options));
}
void PrintTo(Kind kind, std::ostream* os) { *os << (kind == Kind::StopAndWait ? "stop_and_wait" : "selective_repeat"); }

const ft::SendPolicy kRideOut{.ride_out_outages = true};
const char* const kSnwGone = "El receptor no responde desde hace 10 s; se abandona el envío";
const char* const kSrGone = "El receptor no responde desde hace 30 s; se abandona el envío";

// What `send` failed with: DeliveryFailed's message, or empty when it returned.
std::string failure_of(const std::function<void()>& send) {
    try {
        send();
    } catch (const ft::DeliveryFailed& e) {
        return e.what();
    }
    return "";
}

// A hook's answer when nothing comes: the whole wait goes by.
[[noreturn]] void time_out(FakeClock& clock, double timeout) {
    clock.t += timeout;
    throw ft::ReceiveTimeout();
}

// ---------------------------------------------------------------------------
// A receiver that acknowledges `acked` chunks at once (the RTO falls to its
// floor, as on a LAN) and then falls silent for good, the sender under the
// outage policy, on a clock moved by the hook.

struct SilenceCase {
    const char* name;
    Kind kind;
    // Between its sends, once silent, of the first chunk never acknowledged:
    // these, then the ceiling until the limit.
    std::vector<double> doubling;
    int at_ceiling;
    const char* failure;
    friend void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }
};

class SilentReceiver : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(SilentReceiver, BacksOffProbesAndGivesUpAtTheSilenceLimit) {
    const SilenceCase& c = GetParam();
    constexpr std::size_t acked = 60;
    constexpr std::size_t chunk_count = acked + ft::WINDOW_SIZE;
    Loopback net;
    SendRecord events;
    FakeClock clock{0};  // from 0, the waits add up without rounding past a deadline
    auto sender = make(c.kind, {.send_policy = kRideOut, .clock = clock.fn(), .observer = &events});
    ft::ChunkList chunks;
    for (std::size_t i = 0; i < chunk_count; ++i) chunks.push_back({i, {static_cast<std::uint8_t>(i)}});

    struct Sent {
        double at;
        ft::Packet packet;
    };
    std::vector<Sent> sent;
    const auto collect = [&] {
        for (const auto& p : drain(net.peer, net.self_ep())) sent.push_back({clock.t, p});
    };
    std::size_t acks = 0;
    std::optional<double> last_ack;
    std::size_t before_silence = 0;  // what had been sent when the last ACK came
    ft::RecvFn hook = [&](double timeout) {
        collect();
        if (acks < acked) {
            const auto n = static_cast<std::uint16_t>(c.kind == Kind::StopAndWait ? acks % 2 : acks);
            ++acks;
            last_ack = clock.t;
            before_silence = sent.size();
            return ft::Datagram{ft::create_ack_packet(n), net.peer_ep()};
        }
        if (clock.t - *last_ack > 100) throw std::runtime_error("the sender never gave up");
        time_out(clock, timeout);
    };

    const std::string failure =
        failure_of([&] { sender->send(chunks, {net.self, net.peer_addr(), hook}); });
    collect();

    EXPECT_EQ(failure, c.failure);
    ASSERT_TRUE(last_ack);
    EXPECT_DOUBLE_EQ(clock.t - *last_ack, sender->silence_limit()) << "given up at the limit, not before";
    // The first chunk never acknowledged goes out again and again, each wait
    // twice the one before, up to the ceiling.
    const std::uint16_t stuck = c.kind == Kind::StopAndWait ? acked % 2 : acked;
    std::vector<double> times;
    for (std::size_t i = before_silence; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].packet.flags, ft::FLAG_DATA) << "no FIN after a failure";
        if (sent[i].packet.seq == stuck) times.push_back(sent[i].at);
    }
    std::vector<double> gaps;
    for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back(std::round((times[i] - times[i - 1]) * 1000) / 1000);
    std::vector<double> expected = c.doubling;
    expected.insert(expected.end(), c.at_ceiling, ft::Backoff::CEILING);
    EXPECT_EQ(gaps, expected);
    // Each expiry of it is told with its count and no limit, one per send
    // seen (stop-and-wait also tells the last expiry, which gives up;
    // selective repeat's first send came before the silence): the tries go
    // past MAX_RETRIES here, and a limit beside them would read "(21/20)".
    std::vector<int> counts, expected_counts;
    if (c.kind == Kind::StopAndWait) {
        for (const auto& e : events.expiries) {
            if (e.pos != acked) continue;
            counts.push_back(e.tries);
            EXPECT_FALSE(e.limit) << "try " << e.tries;
        }
    } else {
        for (const auto& r : events.resends) {
            if (r.pos != acked) continue;
            counts.push_back(r.tries);
            EXPECT_FALSE(r.counted) << "try " << r.tries;
        }
    }
    for (std::size_t k = 1; k <= times.size(); ++k) expected_counts.push_back(static_cast<int>(k));
    EXPECT_EQ(counts, expected_counts);
    if (c.kind == Kind::SelectiveRepeat) {
        // The window once when it expires, then the probe alone: the oldest datagram.
        std::size_t others = 0;
        for (std::size_t i = before_silence; i < sent.size(); ++i)
            if (sent[i].at > times[1] && sent[i].packet.seq != stuck) ++others;
        EXPECT_EQ(others, 0u) << "only the probe goes out while the receiver is silent";
    }
}

INSTANTIATE_TEST_SUITE_P(
    BothProtocols, SilentReceiver,
    ::testing::Values(SilenceCase{"stop_and_wait", Kind::StopAndWait, {0.05, 0.1, 0.2, 0.4, 0.8}, 8, kSnwGone},
                      // From its resend at the window's expiry: it was sent before the silence.
                      SilenceCase{"selective_repeat", Kind::SelectiveRepeat, {0.1, 0.2, 0.4, 0.8}, 28, kSrGone}),
    [](const auto& info) { return std::string(info.param.name); });

// A peer that never answered may be a forged address: the policy changes
// nothing for it, and its one DATA still goes out 8 times, at the RTO.
class NeverAnswered : public ::testing::TestWithParam<Kind> {};

TEST_P(NeverAnswered, KeepsItsEightSends) {
    Loopback net;
    FakeClock clock;
    Script script{&clock};
    auto sender = make(GetParam(), {.send_policy = {.unanswered_limit = 8, .ride_out_outages = true},
                                    .clock = clock.fn()});
    const ft::ChunkList chunks = {{0, bytes("abc")}, {1, bytes("def")}};

    EXPECT_EQ(failure_of([&] { sender->send(chunks, {net.self, net.peer_addr(), script.hook()}); }),
              "No se pudo entregar el paquete seq: 0 tras 8 intentos");
    const auto sent = drain_raw(net.peer, net.self_ep());
    EXPECT_EQ(sent, std::vector<ft::Bytes>(8, ft::create_data_packet(0, bytes("abc"))));
    EXPECT_DOUBLE_EQ(clock.t, 1000 + 8 * ft::BaseProtocol::INITIAL_TIMEOUT) << "no backoff";
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, NeverAnswered, ::testing::Values(Kind::StopAndWait, Kind::SelectiveRepeat),
                         [](const auto& info) {
                             return std::string(info.param == Kind::StopAndWait ? "stop_and_wait"
                                                                                : "selective_repeat");
                         });

// Two outages in one send, each just short of the limit, with the path back
// in between: the first ACK after each one ends the backoff and restarts the
// silence, so the second outage is waited out as the first was.
struct TwiceCase {
    const char* name;
    Kind kind;
    double seconds;
    friend void PrintTo(const TwiceCase& c, std::ostream* os) { *os << c.name; }
};

class TwoOutages : public ::testing::TestWithParam<TwiceCase> {};

TEST_P(TwoOutages, EachIsRiddenOutFromTheRto) {
    const TwiceCase& c = GetParam();
    Loopback net;
    FakeClock clock{0};
    auto sender = make(c.kind, {.send_policy = kRideOut, .clock = clock.fn()});
    ft::ChunkList chunks;
    for (std::size_t i = 0; i < 150; ++i) chunks.push_back({i, {static_cast<std::uint8_t>(i)}});

    // The receiver answers every DATA and the FIN at once, but for the
    // outages that begin at the 60th and the 120th datagram it sees.
    const std::size_t starts[] = {60, 120};
    std::vector<double> began;
    std::vector<std::vector<double>> dropped(2);  // when each outage's DATA went out
    std::size_t seen = 0;
    std::deque<ft::Bytes> replies;
    ft::RecvFn hook = [&](double timeout) {
        for (const auto& p : drain(net.peer, net.self_ep())) {
            ++seen;
            for (std::size_t k = 0; k < 2; ++k)
                if (seen == starts[k]) began.push_back(clock.t);
            const std::size_t k = began.size();
            if (k > 0 && clock.t < began[k - 1] + c.seconds) {
                if (dropped[k - 1].empty() || dropped[k - 1].back() != clock.t) dropped[k - 1].push_back(clock.t);
                continue;
            }
            replies.push_back(ft::create_ack_packet(p.seq));
        }
        if (clock.t > 10 * c.seconds) throw std::runtime_error("the send never ended");
        if (!replies.empty()) {
            ft::Datagram d{std::move(replies.front()), net.peer_ep()};
            replies.pop_front();
            return d;
        }
        time_out(clock, timeout);
    };

    ASSERT_NO_THROW(sender->send(chunks, {net.self, net.peer_addr(), hook}));
    ASSERT_EQ(began.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k == 0 ? "first outage" : "second outage");
        ASSERT_GE(dropped[k].size(), 3u);
        // The first resend comes an RTO (at its floor here; a tick more should
        // the clock's rounding miss the deadline) after the send the outage
        // swallowed, not the ceiling, and the next twice as late.
        const double first = dropped[k][1] - dropped[k][0];
        EXPECT_LE(first, 2 * ft::RttEstimator::MIN_TIMEOUT + 1e-6);
        EXPECT_NEAR(dropped[k][2] - dropped[k][1], 2 * first, 1e-6);
    }
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, TwoOutages,
                         ::testing::Values(TwiceCase{"stop_and_wait_8s", Kind::StopAndWait, 8},
                                           TwiceCase{"selective_repeat_25s", Kind::SelectiveRepeat, 25}),
                         [](const auto& info) { return std::string(info.param.name); });

// The receiver's port is closed: the kernel answers each send with an ICMP
// error, which the next receive reports at once. The resends keep the
// backoff's pace instead of following one another without a pause, and a
// FIN that meets a closed port ends the send, as a FIN that cannot be sent
// does: the receiver had every DATA and left.
struct ClosedPortCase {
    const char* name;
    Kind kind;
    bool acked;           // the receiver acknowledged the one DATA before it left
    const char* failure;  // empty: the send returns
    friend void PrintTo(const ClosedPortCase& c, std::ostream* os) { *os << c.name; }
};

class ClosedPort : public ::testing::TestWithParam<ClosedPortCase> {};

TEST_P(ClosedPort, KeepsThePaceAndEndsTheFinPhase) {
    const ClosedPortCase& c = GetParam();
    SendRecord events;
    Loopback net;
    FakeClock clock{0};
    auto sender = make(c.kind, {.send_policy = kRideOut, .clock = clock.fn(), .observer = &events});
    const ft::ChunkList chunks = {{0, bytes("abc")}};
    std::vector<ft::Packet> sent;
    bool acked = false;
    ft::RecvFn hook = [&](double timeout) -> ft::Datagram {
        const auto fresh = drain(net.peer, net.self_ep());
        sent.insert(sent.end(), fresh.begin(), fresh.end());
        if (c.acked && !acked) {
            acked = true;
            return {ft::create_ack_packet(0), net.peer_ep()};
        }
        if (sent.size() > 1000) throw std::runtime_error("the sender never paused");
        if (!fresh.empty()) throw std::system_error(std::make_error_code(std::errc::connection_refused));
        time_out(clock, timeout);
    };

    const std::string failure =
        failure_of([&] { sender->send(chunks, {net.self, net.peer_addr(), hook}); });

    EXPECT_EQ(failure, c.failure);
    const auto fins = std::count_if(sent.begin(), sent.end(), [](const ft::Packet& p) { return ft::is_fin(p); });
    if (c.acked) {
        EXPECT_EQ(fins, 1) << "one FIN, answered by the closed port";
        EXPECT_EQ(events.fins_port_closed, 1u);
    } else {
        EXPECT_EQ(fins, 0);
        EXPECT_LT(sent.size(), sender->silence_limit() / ft::Backoff::CEILING + 10)
            << "a resend per backoff period, not one per ICMP error";
        EXPECT_DOUBLE_EQ(clock.t, sender->silence_limit());
    }
}

INSTANTIATE_TEST_SUITE_P(
    BothProtocols, ClosedPort,
    ::testing::Values(ClosedPortCase{"stop_and_wait_fin", Kind::StopAndWait, true, ""},
                      ClosedPortCase{"selective_repeat_fin", Kind::SelectiveRepeat, true, ""},
                      ClosedPortCase{"stop_and_wait_data", Kind::StopAndWait, false, kSnwGone},
                      ClosedPortCase{"selective_repeat_data", Kind::SelectiveRepeat, false, kSrGone}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Whole transfers across an outage, on the virtual clock.

struct OutageCase {
    const char* name;
    Kind kind;
    VirtualLink::Outage outage;
    // What the sender ends with: empty when it returns; the receiver fails
    // exactly when the sender does not reach the FIN's answer.
    const char* failure;
    bool delivered;  // the receiver got the FIN and the whole file
    friend void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }
};

constexpr std::size_t kFileSize = 100 * ft::MAX_PAYLOAD + 321;

VirtualLink::Outage both(double seconds) { return {.after = 30, .seconds = seconds}; }
VirtualLink::Outage to_receiver(double seconds) { return {.after = 30, .seconds = seconds, .to_sender = false}; }
VirtualLink::Outage to_sender(double seconds) { return {.after = 30, .seconds = seconds, .to_receiver = false}; }
VirtualLink::Outage paused(double seconds) { return {.after = 30, .seconds = seconds, .pause = true}; }
VirtualLink::Outage at_fin(double seconds) { return {.at_fin = true, .seconds = seconds}; }

const OutageCase kOutages[] = {
    {"snw_8s_both_ways", Kind::StopAndWait, both(8), "", true},
    {"snw_8s_towards_the_receiver", Kind::StopAndWait, to_receiver(8), "", true},
    {"snw_8s_towards_the_sender", Kind::StopAndWait, to_sender(8), "", true},
    {"snw_receiver_paused_8s", Kind::StopAndWait, paused(8), "", true},
    {"snw_8s_from_the_fin", Kind::StopAndWait, at_fin(8), "", true},
    {"snw_12s_gives_up", Kind::StopAndWait, both(12), kSnwGone, false},
    {"snw_12s_from_the_fin_ends_the_send", Kind::StopAndWait, at_fin(12), "", false},
    {"sr_25s_both_ways", Kind::SelectiveRepeat, both(25), "", true},
    {"sr_25s_towards_the_receiver", Kind::SelectiveRepeat, to_receiver(25), "", true},
    {"sr_25s_towards_the_sender", Kind::SelectiveRepeat, to_sender(25), "", true},
    {"sr_receiver_paused_25s", Kind::SelectiveRepeat, paused(25), "", true},
    {"sr_25s_from_the_fin", Kind::SelectiveRepeat, at_fin(25), "", true},
    {"sr_35s_gives_up", Kind::SelectiveRepeat, both(35), kSrGone, false},
    {"sr_35s_from_the_fin_ends_the_send", Kind::SelectiveRepeat, at_fin(35), "", false},
};

class AcrossAnOutage : public ::testing::TestWithParam<OutageCase> {};

TEST_P(AcrossAnOutage, CompletesWithinTheLimitAndBothEndsGiveUpBeyondIt) {
    const OutageCase& c = GetParam();
    SendRecord events;
    TempDir dir;
    const ft::Bytes content = random_bytes(kFileSize, 31);
    write_file(dir.file("src"), content);
    VirtualLink link(c.outage);
    auto sender = make(c.kind, {.send_policy = kRideOut, .clock = link.clock(), .observer = &events});
    auto receiver = make(c.kind, {.clock = link.clock()});
    ft::UdpSocket tx = loopback_socket();
    ft::UdpSocket rx = loopback_socket();

    std::exception_ptr receiver_failure;
    std::thread rx_thread([&] {
        try {
            receiver->receive_file(dir.file("dst"), rx, ft::PeerAddress(tx.local_endpoint()),
                                   link.hook(VirtualLink::receiver, rx, tx.local_endpoint()));
        } catch (...) {
            receiver_failure = std::current_exception();
        }
        link.finished(VirtualLink::receiver);
    });
    const std::string failure = failure_of([&] {
        ft::InputFile file;
        file.open(dir.file("src"));
        sender->send(file, {tx, ft::PeerAddress(rx.local_endpoint()),
                            link.hook(VirtualLink::sender, tx, rx.local_endpoint())});
    });
    const double sender_ended = link.now();
    link.finished(VirtualLink::sender);
    rx_thread.join();

    ASSERT_TRUE(link.began()) << "the outage never began";
    EXPECT_EQ(failure, c.failure);
    if (c.delivered) {
        EXPECT_FALSE(receiver_failure);
        EXPECT_EQ(read_file(dir.file("dst")), content);
    } else {
        EXPECT_THROW(std::rethrow_exception(receiver_failure), ft::IncompleteTransfer);
        // The sender waited for the receiver as long as the receiver waits for
        // it, from its last ACK, which came just before the outage.
        EXPECT_LE(sender_ended - *link.began(), sender->silence_limit() + 1e-6);
        EXPECT_GE(sender_ended - *link.began(), 0.9 * sender->silence_limit());
    }
    // Nothing held up by the outage passed for a round trip: they are all 0
    // here, or a fraction of a second should the clock move before a
    // datagram reached its socket.
    for (const auto& sample : events.round_trips) EXPECT_LT(sample.sample, 1.0);
    if (c.kind == Kind::SelectiveRepeat && !c.outage.pause && !c.outage.at_fin) {
        // The window while it was in flight and once more at the first
        // expiry, then one probe per backoff period (about 30 in 25 s): under
        // five windows, where the window at every period takes thirty.
        EXPECT_LT(link.data_dropped(), 5 * ft::WINDOW_SIZE);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AcrossAnOutage, ::testing::ValuesIn(kOutages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
