// The window two ends agree on: what the sender puts in flight for each kind
// of receiver, what the receiver holds and says in its word, and whole
// transfers with a wide window over a slow, lossy link.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ft/selective_repeat.hpp"
#include "support/process.hpp"
#include "support/protocol_harness.hpp"
#include "support/relay.hpp"
#include "support/selective_repeat_sender.hpp"
#include "support/serve_process.hpp"
#include "support/temp_dir.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t PROOF_VALUE = 0x5EED1234;
const ft::Proof PROOF = ft::Proof::of(PROOF_VALUE);

// A receiver on the fake clock that answers each DATA with its ACK one
// round trip after the DATA went out, showing the proof (after its word,
// which says `asked`) or not, and that counts the most DATA ever
// outstanding at once: sent, and not yet answered.
class AnsweringPeer {
public:
    AnsweringPeer(Loopback& net, FakeClock& clock, bool shows_proof, std::uint16_t asked, double round_trip)
        : net_(net), clock_(clock), shows_(shows_proof), asked_(asked), round_trip_(round_trip) {
        if (shows_) answer(word(), clock_.t);
    }
    ft::ReceiveHook hook() {
        return [this](std::span<const std::span<std::uint8_t>> bufs, std::span<ft::ReceivedFrom> got,
                      double timeout) { return next(bufs, got, timeout); };
    }
    std::size_t most_outstanding() const { return most_; }

private:
    ft::Bytes word() const {
        const auto w = ft::proof_datagram(PROOF, asked_);
        return {w.begin(), w.end()};
    }
    void answer(ft::Bytes datagram, double at) { due_.emplace(at, std::move(datagram)); }

    std::size_t next(std::span<const std::span<std::uint8_t>> bufs, std::span<ft::ReceivedFrom> got, double timeout) {
        for (const auto& raw : drain_raw(net_.peer, net_.self_ep())) {
            const auto proven = ft::parse_proven(raw, PROOF, ft::Side::sender);
            const auto plain = ft::parse_packet_view(raw);
            if (shows_ && !proven) {
                answer(word(), clock_.t + round_trip_);  // dropped: the word goes again
                continue;
            }
            const auto& p = shows_ ? *proven : *plain;
            const auto ack = ft::ack_datagram(p.seq, shows_ ? PROOF : ft::Proof{});
            if (ft::is_data(p)) outstanding_.insert(p.seq);
            answer({ack.begin(), ack.end()}, clock_.t + round_trip_);
        }
        most_ = std::max(most_, outstanding_.size());
        if (due_.empty() || due_.begin()->first > clock_.t + timeout) {
            clock_.t += timeout;
            throw ft::ReceiveTimeout();
        }
        clock_.t = std::max(clock_.t, due_.begin()->first);
        std::size_t n = 0;
        while (n < bufs.size() && !due_.empty() && due_.begin()->first <= clock_.t) {
            const ft::Bytes& d = due_.begin()->second;
            std::copy(d.begin(), d.end(), bufs[n].begin());
            got[n] = {d.size(), net_.peer_ep()};
            if (const auto p = ft::parse_packet_view(d, shows_ ? PROOF.key : 0); p && ft::is_ack(*p))
                outstanding_.erase(p->ack);
            due_.erase(due_.begin());
            ++n;
        }
        return n;
    }

    Loopback& net_;
    FakeClock& clock_;
    bool shows_;
    std::uint16_t asked_;
    double round_trip_;
    std::multimap<double, ft::Bytes> due_;  // what reaches the sender, and when
    std::set<std::uint16_t> outstanding_;
    std::size_t most_ = 0;
};

struct NegotiationCase {
    const char* name;
    bool shows_proof;
    std::uint16_t asked;                   // in the word
    std::optional<std::uint16_t> offered;  // the sender's WINDOW entry
    std::size_t most;                      // DATA outstanding at once, at most
    bool grows;                            // past the fixed window
    friend void PrintTo(const NegotiationCase& c, std::ostream* os) { *os << c.name; }
};

class WindowNegotiation : public SelectiveRepeatSender, public ::testing::WithParamInterface<NegotiationCase> {};

// serve's policy, a file of 3000 chunks and a path of 10 ms without loss:
// only a receiver that shows the proof and asks for more gets past the
// fixed window, and never past what both ends allow.
TEST_P(WindowNegotiation, TheWindowGrowsOnlyForAProvenReceiverAndOnlyToWhatBothAllow) {
    const NegotiationCase& c = GetParam();
    policy({.unanswered_limit = 8, .fast_retransmit = true});
    make_chunks(3000);
    AnsweringPeer peer(net, clock, c.shows_proof, c.asked, 0.010);
    sr().send(chunks, {net.self, net.peer_addr(), peer.hook(), {.proof = PROOF_VALUE, .window = c.offered}});
    EXPECT_LE(peer.most_outstanding(), c.most);
    if (c.grows) {
        EXPECT_GT(peer.most_outstanding(), ft::WINDOW_SIZE);
    } else {
        EXPECT_EQ(peer.most_outstanding(), ft::WINDOW_SIZE);
    }
    EXPECT_EQ(events.windows.size(), c.grows ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowNegotiation,
    ::testing::Values(
        // Thousands of ACKs without the proof buy no more than the fixed window.
        NegotiationCase{"receiver_that_takes_nothing_up", false, 0, 4096, 16, false},
        NegotiationCase{"proven_receiver_whose_word_asks_nothing", true, 0, 4096, 16, false},
        NegotiationCase{"proven_receiver_that_asks_less_than_the_fixed_window", true, 5, 4096, 16, false},
        NegotiationCase{"no_window_offered", true, 4096, std::nullopt, 16, false},
        NegotiationCase{"the_receiver_asks_less", true, 64, 4096, 64, true},
        NegotiationCase{"the_sender_offers_less", true, 4096, 100, 100, true}),
    [](const auto& info) { return std::string(info.param.name); });

// What the sender may use, from what it offered and what the receiver's
// word said: the fixed window until a word shows the proof, then the lesser
// of the two within the fixed window and half the sequence numbers.
TEST(WindowAgreed, TheLesserOfBothEndsOnlyOnceTheWordShowsTheProof) {
    struct Case {
        const char* name;
        std::optional<std::uint16_t> offered;
        std::optional<std::uint16_t> word;  // absent: an ACK with the proof, no word
        bool proven;                        // the word shows the proof
        std::size_t window;
    };
    const std::vector<Case> cases = {
        {"nothing heard", 4096, std::nullopt, false, 16},
        {"a word without the proof", 4096, 4096, false, 16},
        {"a proven ACK but no word", 4096, std::nullopt, true, 16},
        {"the word asks less", 4096, 100, true, 100},
        {"the offer is less", 300, 4096, true, 300},
        {"the word says 0", 4096, 0, true, 16},
        {"the word asks less than the fixed window", 4096, 3, true, 16},
        {"no window offered", std::nullopt, 4096, true, 16},
        {"past half the sequence numbers", 65535, 65535, true, 32768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ft::ReceiverProof proof(PROOF_VALUE);
        const ft::Proof shown = c.proven ? PROOF : ft::Proof::of(PROOF_VALUE + 1);
        if (c.word) {
            const auto w = ft::proof_datagram(shown, *c.word);
            proof.parse(w);
        } else if (c.proven) {
            const auto a = ft::ack_datagram(0, shown);
            proof.parse(a);
        }
        EXPECT_EQ(proof.window(c.offered), c.window);
    }
}

// ---------------------------------------------------------------------------
// The receiver: its word and its reorder buffer.

struct HoldingCase {
    const char* name;
    std::size_t receive_window;
    std::optional<std::uint16_t> offered;
    std::uint16_t word;      // what the word says
    std::uint16_t holds;     // numbers taken from the next one expected
    friend void PrintTo(const HoldingCase& c, std::ostream* os) { *os << c.name; }
};

class ReceiverWindow : public ::testing::TestWithParam<HoldingCase> {
protected:
    LogCapture log{"SELECTIVEREPEAT"};
    Loopback net;
    ft::UdpSocket decoy = loopback_socket();  // the acceptance's address, where the word goes
    TempDir dir;
    Script script;
};

ft::Bytes proven_data(std::uint16_t seq) {
    const std::uint8_t payload[] = {static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(seq >> 8)};
    return ft::build_packet(seq, PROOF.tag, ft::FLAG_DATA, payload, PROOF.key);
}

// DATA 1 .. holds-1 are held, DATA `holds` is beyond the window and gets no
// answer, DATA 0 then writes them all: the window is the lesser of the two
// ends', and the word says it (0, the fixed window, when none was offered).
TEST_P(ReceiverWindow, HoldsWhatTheWordSays) {
    const HoldingCase& c = GetParam();
    // ACKs are taken as they come: a socket's queue holds a few hundred.
    std::vector<int> acks;
    const auto take_acks = [&] {
        for (const auto& raw : drain_raw(net.peer, net.self_ep())) {
            const auto p = ft::parse_proven(raw, PROOF, ft::Side::receiver);
            ASSERT_TRUE(p && ft::is_ack(*p));
            acks.push_back(p->ack);
        }
    };
    for (std::uint16_t s = 1; s <= c.holds; ++s) {
        script.datagram(proven_data(s), net.peer_ep());
        if (s % 64 == 0) script.action(take_acks);
    }
    script.datagram(proven_data(0), net.peer_ep());
    script.datagram(ft::build_packet(c.holds, PROOF.tag, ft::FLAG_FIN, {}, PROOF.key), net.peer_ep());
    ft::SelectiveRepeat sr({.verbose = true, .receive_window = c.receive_window});
    const std::string out = dir.file("out");
    sr.receive_file(out, net.self, ft::PeerAddress(decoy.local_endpoint()), script.hook(),
                    {.proof = PROOF_VALUE, .window = c.offered});

    const auto words = drain_raw(decoy, net.self_ep());
    ASSERT_EQ(words.size(), 1U);
    const auto word = ft::parse_proven(words[0], PROOF, ft::Side::receiver);
    ASSERT_TRUE(word);
    EXPECT_EQ(word->ack, c.word);

    std::vector<int> expected;
    for (int s = 1; s < c.holds; ++s) expected.push_back(s);
    expected.push_back(0);
    expected.push_back(c.holds);  // the FIN's
    take_acks();
    EXPECT_EQ(acks, expected);
    const ft::Bytes file = read_file(out);
    ASSERT_EQ(file.size(), 2U * c.holds);
    for (std::uint16_t s = 0; s < c.holds; ++s) EXPECT_EQ(file[2 * s], static_cast<std::uint8_t>(s)) << s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverWindow,
    ::testing::Values(HoldingCase{"no_window_offered", 64, std::nullopt, 0, 16},
                      HoldingCase{"its_own_window_is_the_lesser", 64, 4096, 64, 64},
                      HoldingCase{"the_offer_is_the_lesser", 4096, 100, 100, 100},
                      HoldingCase{"a_window_that_does_not_divide_65536", 1000, 4096, 1000, 1000}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Past the fixed window the controller times the path from its own ACKs,
// whatever the policy: without fast retransmit too it finds the round trip,
// leaves startup once the agreed window holds the rate flat, and paces
// from then on; it reports each change of its state, which `-v` traces.
class ControllerTrace : public SelectiveRepeatSender, public ::testing::WithParamInterface<bool> {};

TEST_P(ControllerTrace, TheModelIsFedAndTracedWithOrWithoutFastRetransmit) {
    policy({.unanswered_limit = 8, .fast_retransmit = GetParam()});
    make_chunks(3000);
    AnsweringPeer peer(net, clock, true, 64, 0.010);
    sr().send(chunks, {net.self, net.peer_addr(), peer.hook(), {.proof = PROOF_VALUE, .window = 4096}});
    EXPECT_LE(peer.most_outstanding(), 64U);
    const auto& states = events.congestion_reports;
    // The pipe is the agreed window: startup's queue is drained as soon as it ends.
    ASSERT_EQ(states.size(), 1U);
    EXPECT_EQ(states[0].state, ft::CongestionControl::State::probe);
    EXPECT_EQ(states[0].window, 64U);
    EXPECT_EQ(states[0].bound.value_or(states[0].agreed), 64U);
    EXPECT_NEAR(states[0].bandwidth, 6400, 0.5);
    ASSERT_TRUE(states[0].min_rtt);
    EXPECT_NEAR(*states[0].min_rtt, 0.010, 0.00005);
}

INSTANTIATE_TEST_SUITE_P(Policies, ControllerTrace, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "fast_retransmit" : "timeout_only"; });

// download and serve with the window they agree on, over a slow, lossy link.

struct LinkCase {
    const char* name;
    const char* protocol;
    Impairment link;
    std::uint64_t seed;
    std::size_t size;
    friend void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }
};

class WideWindowLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(WideWindowLink, TheFileArrivesWholeWithTheWindowAgreedOn) {
    const LinkCase& c = GetParam();
    TempDir served, client;
    const ft::Bytes content = random_bytes(c.size, 77);
    write_file(served.file("f.bin"), content);
    ServeProcess server(served.path().string(), {"-v"});
    RelayConfig config;
    config.server_port = server.port();
    config.to_server = config.to_client = c.link;
    config.seed = c.seed;
    Relay relay(config);
    const auto r = run(DOWNLOAD_BIN,
                       {"-v", "-p", std::to_string(relay.port()), "-r", c.protocol, "-d", client.path().string(), "-n",
                        "f.bin"},
                       60s);
    ASSERT_EQ(r.exit.status, 0) << r.out;
    EXPECT_EQ(read_file(client.file("f.bin")), content);
    if (std::string(c.protocol) == "sr") {
        EXPECT_NE(r.out.find("Ventana de recepción: 4096 paquetes"), std::string::npos) << r.out;
        EXPECT_TRUE(server.process().wait_for_output("SR ventana acordada con el receptor: 4096 paquetes"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WideWindowLink,
    ::testing::Values(LinkCase{"delay_10ms_sr", "sr", {.delay_ms = 10, .jitter_ms = 1}, 31, 2'000'000},
                      LinkCase{"delay_10ms_loss_2_sr", "sr", {.loss = 0.02, .delay_ms = 10, .jitter_ms = 1}, 32, 2'000'000},
                      LinkCase{"delay_10ms_loss_2_reorder_5_sr", "sr",
                               {.loss = 0.02, .reorder = 0.05, .delay_ms = 10, .jitter_ms = 1}, 33, 2'000'000},
                      LinkCase{"delay_2ms_loss_2_snw", "snw", {.loss = 0.02, .delay_ms = 2}, 34, 200'000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
