// A recognised transfer: both ends took up the value the acceptance offered.
// What the receivers take and how they answer, and what the senders send and
// hear. Every scripted datagram comes from the peer's own address: a forger
// who can send from there is exactly whom the proof must stop.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ft/protocol.hpp"
#include "ft/selective_repeat.hpp"
#include "support/protocol_harness.hpp"

using namespace testing_support;

namespace {

constexpr std::uint32_t VALUE = 0x5EC2E7A1;
// One bit off: a stranger's best guess is no better.
constexpr std::uint32_t GUESS = VALUE ^ 1;
const ft::Offer OFFER{.proof = VALUE};

enum class Shows { nothing, proof, guess };

ft::Proof proof_for(Shows shows) {
    switch (shows) {
        case Shows::proof:
            return ft::Proof::of(VALUE);
        case Shows::guess:
            return ft::Proof::of(GUESS);
        case Shows::nothing:
            break;
    }
    return {};
}

// ---------------------------------------------------------------------------
// Receivers

// A DATA; a FIN whose number is `seq` under selective repeat (its count)
// and 0 under stop-and-wait, which numbers no FIN; or an ERROR.
struct Step {
    char kind;  // 'D', 'F' or 'E'
    std::uint16_t seq;
    const char* payload;
    Shows shows;
};

Step data(std::uint16_t seq, const char* payload, Shows shows) { return {'D', seq, payload, shows}; }
Step fin(std::uint16_t count, Shows shows) { return {'F', count, "", shows}; }
Step error(Shows shows) { return {'E', 0, "no", shows}; }

ft::Bytes build(const Step& s, bool selective_repeat) {
    const ft::Proof proof = proof_for(s.shows);
    if (s.kind == 'F') return ft::create_fin_packet(selective_repeat ? s.seq : 0, proof);
    if (s.kind == 'E') return ft::create_error_packet(s.payload, proof);
    ft::Bytes d(ft::HEADER_SIZE + std::strlen(s.payload));
    std::memcpy(d.data() + ft::HEADER_SIZE, s.payload, std::strlen(s.payload));
    ft::seal_data_packet(d, s.seq, proof);
    return d;
}

enum class Ends { fin, silence, error };

struct ReceiveCase {
    const char* label;
    std::vector<Step> steps;
    std::string stored;
    Ends ends;
    // The receiver's word that it took the offer up: once at the start and
    // once for each datagram the sender sent without the proof before it
    // heard that word.
    int words;
};

struct ReceiveParam {
    ReceiveCase c;
    const char* protocol;
};

class RecognisedReceiver : public testing::TestWithParam<ReceiveParam> {};

TEST_P(RecognisedReceiver, StoresAndEndsOnNothingWithoutTheProofAndShowsItInAllItSends) {
    const auto& [c, protocol] = GetParam();
    const bool sr = std::string(protocol) == "sr";
    Loopback net;
    TempDir dir;
    FakeClock clock;
    Script script{&clock};
    for (const Step& s : c.steps) script.datagram(build(s, sr), net.peer_ep());
    auto rx = ft::get_protocol(protocol, {.silence_limit = 1.0, .clock = clock.fn()});

    const std::string out = dir.file("out");
    const auto receive = [&] { rx->receive_file(out, net.self, net.peer_addr(), script.hook(), OFFER); };
    switch (c.ends) {
        case Ends::fin:
            EXPECT_NO_THROW(receive());
            break;
        case Ends::silence:
            EXPECT_THROW(receive(), ft::IncompleteTransfer);
            break;
        case Ends::error:
            EXPECT_THROW(receive(), ft::PeerError);
            break;
    }
    EXPECT_EQ(text(read_file(out)), c.stored);
    int words = 0;
    for (const auto& d : drain_raw(net.peer)) {
        const auto p = ft::parse_proven(d, ft::Proof::of(VALUE), ft::Side::receiver);
        ASSERT_TRUE(p) << "a datagram without the proof";
        words += p->flags == 0;
    }
    EXPECT_EQ(words, c.words);
}

// The sender sends without the proof only until it has heard the
// receiver's word: what comes so is dropped, and the word goes again.
const ReceiveCase RECEIVE_CASES[] = {
    {"TheSenderShowsTheProofOnceItHearsTheWord",
     {data(0, "a", Shows::proof), data(1, "b", Shows::proof), fin(2, Shows::proof)},
     "ab",
     Ends::fin,
     1},
    {"DataWithoutProofBeforeTheSenderHeardIsDroppedAndTheWordRepeated",
     {data(0, "X", Shows::nothing), data(1, "Y", Shows::nothing), data(0, "a", Shows::proof),
      data(1, "b", Shows::proof), fin(2, Shows::proof)},
     "ab",
     Ends::fin,
     3},
    {"OnceTheProofHasComeNothingWithoutItIsTakenNorAnswered",
     {data(0, "a", Shows::proof), data(1, "b", Shows::proof), data(0, "X", Shows::nothing),
      data(2, "Y", Shows::nothing), fin(2, Shows::nothing), error(Shows::nothing), fin(2, Shows::proof)},
     "ab",
     Ends::fin,
     1},
    {"AGuessedValueIsAStrangers",
     {data(0, "a", Shows::proof), data(1, "b", Shows::proof), data(0, "X", Shows::guess),
      data(2, "Y", Shows::guess), fin(2, Shows::guess), error(Shows::guess), fin(2, Shows::proof)},
     "ab",
     Ends::fin,
     1},
    {"AFinWithoutProofEndsNothingEvenOfAnEmptyFile",
     {fin(0, Shows::nothing), fin(0, Shows::proof)},
     "",
     Ends::fin,
     2},
    {"AFinWithoutProofAfterDataIsDropped", {data(0, "a", Shows::proof), fin(1, Shows::nothing)}, "a", Ends::silence, 1},
    // A refusal or a failure before the sender heard the word is still told.
    {"AnErrorWithoutProofBeforeTheProofEnds", {error(Shows::nothing)}, "", Ends::error, 1},
};

std::vector<ReceiveParam> receive_params() {
    std::vector<ReceiveParam> out;
    for (const char* protocol : {"snw", "sr"})
        for (const auto& c : RECEIVE_CASES) out.push_back({c, protocol});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Proof, RecognisedReceiver, testing::ValuesIn(receive_params()),
                         [](const auto& info) {
                             return std::string(info.param.c.label) + "_" + info.param.protocol;
                         });

// The selective-repeat FIN says how many chunks were sent: from a recognised
// sender, one that says otherwise than what is stored is not the end, and
// goes unanswered.
TEST(RecognisedSelectiveRepeatReceiver, EndsOnlyOnTheFinOfTheCountStored) {
    Loopback net;
    TempDir dir;
    FakeClock clock;
    Script script{&clock};
    for (const Step& s : {data(0, "a", Shows::proof), data(1, "b", Shows::proof), fin(1, Shows::proof),
                          fin(3, Shows::proof), fin(0, Shows::proof), fin(2, Shows::proof)})
        script.datagram(build(s, true), net.peer_ep());
    ft::SelectiveRepeat rx({.silence_limit = 1.0, .clock = clock.fn()});

    rx.receive_file(dir.file("out"), net.self, net.peer_addr(), script.hook(), OFFER);

    EXPECT_EQ(text(read_file(dir.file("out"))), "ab");
    std::vector<int> acked;
    for (const auto& a : drain_raw(net.peer)) {
        const auto p = ft::parse_proven(a, ft::Proof::of(VALUE), ft::Side::receiver);
        ASSERT_TRUE(p);
        if (ft::is_ack(*p)) acked.push_back(p->ack);
    }
    EXPECT_EQ(acked, (std::vector<int>{0, 1, 2}));
}

// ---------------------------------------------------------------------------
// Senders

struct Reply {
    enum Kind { ack, word, timeout } kind;
    std::uint16_t ack_number = 0;
    Shows shows = Shows::proof;
};

Reply ack(std::uint16_t n, Shows shows) { return {Reply::ack, n, shows}; }
Reply word(Shows shows = Shows::proof) { return {Reply::word, 0, shows}; }
Reply timeout() { return {Reply::timeout}; }

// What went out: its kind and number, and whether it showed the proof.
struct Sent {
    std::uint8_t flags;
    std::uint16_t seq;
    Shows shows;
    friend bool operator==(const Sent&, const Sent&) = default;
    friend void PrintTo(const Sent& s, std::ostream* os) {
        *os << (s.flags == ft::FLAG_DATA ? "DATA " : s.flags == ft::FLAG_FIN ? "FIN " : "? ") << s.seq
            << (s.shows == Shows::proof ? " with proof" : " without proof");
    }
};

struct SendCase {
    const char* label;
    const char* protocol;
    std::size_t chunks;
    std::vector<Reply> replies;
    std::vector<Sent> sent;
};

class RecognisedSender : public testing::TestWithParam<SendCase> {};

TEST_P(RecognisedSender, ShowsTheProofOnlyOnceShownAndThenHearsNothingWithoutIt) {
    const auto& c = GetParam();
    Loopback net;
    FakeClock clock;
    Script script{&clock};
    for (const Reply& r : c.replies) {
        const ft::Proof proof = proof_for(r.shows);
        switch (r.kind) {
            case Reply::ack:
                script.datagram(ft::build_packet(proof.tag, r.ack_number, ft::FLAG_ACK, {}, proof.key), net.peer_ep());
                break;
            case Reply::word: {
                const auto w = ft::proof_datagram(proof);
                script.datagram(ft::Bytes(w.begin(), w.end()), net.peer_ep());
                break;
            }
            case Reply::timeout:
                script.timeout();
                break;
        }
    }
    auto tx = ft::get_protocol(c.protocol, {.clock = clock.fn()});
    const ft::ChunkList all = {{0, bytes("uno")}, {1, bytes("dos")}};
    const ft::ChunkList chunks(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.chunks));

    tx->send_file("", "", net.peer_addr(), net.self, &chunks, script.hook(), OFFER);

    std::vector<Sent> sent;
    for (const auto& d : drain_raw(net.peer)) {
        if (const auto p = ft::parse_proven(d, ft::Proof::of(VALUE), ft::Side::sender)) {
            sent.push_back({p->flags, p->seq, Shows::proof});
        } else if (const auto q = ft::parse_packet_view(d)) {
            EXPECT_EQ(q->ack, 0) << "a datagram without proof is as the format has it";
            sent.push_back({q->flags, q->seq, Shows::nothing});
        } else {
            ADD_FAILURE() << "a datagram that parses neither way";
        }
    }
    EXPECT_EQ(sent, c.sent);
}

constexpr auto D = ft::FLAG_DATA;
constexpr auto F = ft::FLAG_FIN;
constexpr auto NO = Shows::nothing;
constexpr auto YES = Shows::proof;

INSTANTIATE_TEST_SUITE_P(
    Proof, RecognisedSender,
    testing::Values(
        // A receiver that reads no offer gets today's transfer.
        SendCase{"NoProofShownStopAndWait", "snw", 2, {ack(0, NO), ack(1, NO), ack(0, NO)},
                 {{D, 0, NO}, {D, 1, NO}, {F, 0, NO}}},
        SendCase{"NoProofShownSelectiveRepeat", "sr", 2, {ack(0, NO), ack(1, NO), ack(2, NO)},
                 {{D, 0, NO}, {D, 1, NO}, {F, 2, NO}}},
        // The word makes what went out go again at once, with the proof;
        // from then on everything shows it, and an ACK without it (the
        // forged ACK 1) acknowledges nothing: DATA 1 goes again at its
        // timeout.
        SendCase{"ProofShownStopAndWait", "snw", 2,
                 {word(), ack(0, YES), ack(1, NO), timeout(), ack(1, YES), ack(0, YES)},
                 {{D, 0, NO}, {D, 0, YES}, {D, 1, YES}, {D, 1, YES}, {F, 0, YES}}},
        SendCase{"ProofShownSelectiveRepeat", "sr", 2,
                 {word(), ack(0, YES), ack(1, NO), timeout(), ack(1, YES), ack(2, YES)},
                 {{D, 0, NO}, {D, 1, NO}, {D, 0, YES}, {D, 1, YES}, {D, 1, YES}, {F, 2, YES}}},
        SendCase{"ProofShownEmptyFileStopAndWait", "snw", 0, {word(), ack(0, YES)}, {{F, 0, NO}, {F, 0, YES}}},
        SendCase{"ProofShownEmptyFileSelectiveRepeat", "sr", 0, {word(), ack(0, YES)}, {{F, 0, NO}, {F, 0, YES}}},
        // A stranger's guess changes nothing: no resend, no proof.
        SendCase{"AGuessedValueProvesNothing", "snw", 2,
                 {word(Shows::guess), ack(0, Shows::guess), ack(0, NO), ack(1, NO), ack(0, NO)},
                 {{D, 0, NO}, {D, 1, NO}, {F, 0, NO}}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
