// A recognised transfer: both ends took up the value the acceptance offered.
// What the receivers take and how they answer, and what the senders send and
// hear. Every scripted datagram comes from the peer's own address: a forger
// who can send from there is exactly whom the proof must stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ft/digest.hpp"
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
    for (const auto& d : drain_raw(net.peer, net.self_ep())) {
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
    for (const auto& a : drain_raw(net.peer, net.self_ep())) {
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

    tx->send(chunks, {net.self, net.peer_addr(), script.hook(), OFFER});

    std::vector<Sent> sent;
    for (const auto& d : drain_raw(net.peer, net.self_ep())) {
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


// ---------------------------------------------------------------------------
// What the word asks of a sender that offered both digests and RESUME: the
// file's SHA-256 or XXH3-128 in the FIN, and a start at a later chunk,
// numbered 0 again.

// A file of three whole chunks and a tail: chunk i holds the letter 'a' + i.
constexpr std::size_t FILE_SIZE = 3 * ft::MAX_PAYLOAD + 100;

std::string chunk_of(std::size_t i) {
    return std::string(std::min(ft::MAX_PAYLOAD, FILE_SIZE - i * ft::MAX_PAYLOAD), static_cast<char>('a' + i));
}

// What went out: DATA carrying chunk `chunk` (counted from the file's
// start), a FIN with or without the digest, or an ERROR.
struct Out {
    std::uint8_t flags;
    std::uint16_t seq;
    int chunk;  // DATA: the chunk carried; FIN: 1 with the SHA-256, 2 with the XXH3-128, 0 without
    Shows shows;
    friend bool operator==(const Out&, const Out&) = default;
    friend void PrintTo(const Out& o, std::ostream* os) {
        *os << (o.flags == ft::FLAG_DATA ? "DATA " : o.flags == ft::FLAG_FIN ? "FIN " : "ERROR ") << o.seq
            << (o.flags == ft::FLAG_DATA  ? " chunk " + std::to_string(o.chunk)
                : o.flags == ft::FLAG_FIN ? (o.chunk == 1   ? " with the SHA-256"
                                             : o.chunk == 2 ? " with the XXH3-128"
                                                            : " empty")
                                          : "")
            << (o.shows == Shows::proof ? " with proof" : " without proof");
    }
};

struct AskCase {
    const char* label;
    const char* protocol;
    ft::WordRequest request;
    std::vector<Reply> replies;  // after the word
    std::vector<Out> sent;
    bool offered = true;  // both digests and RESUME in the offer
    bool refused = false;
    bool list = false;  // the file's chunks as a caller's list, not the open file
};

void PrintTo(const AskCase& c, std::ostream* os) { *os << c.label; }

class Asked : public testing::TestWithParam<AskCase> {};

TEST_P(Asked, TheSenderDoesWhatTheWordAsksAndItOffered) {
    const auto& c = GetParam();
    TempDir dir;
    ft::Bytes content;
    for (std::size_t i = 0; i * ft::MAX_PAYLOAD < FILE_SIZE; ++i) {
        const std::string piece = chunk_of(i);
        content.insert(content.end(), piece.begin(), piece.end());
    }
    write_file(dir.file("f"), content);
    ft::Hasher sha(ft::DigestKind::sha256), xxh(ft::DigestKind::xxh3_128);
    sha.update(content);
    xxh.update(content);
    const ft::Digest sha256 = sha.finish(), xxh3 = xxh.finish();

    Loopback net;
    FakeClock clock;
    Script script{&clock};
    script.datagram(ft::word_datagram(ft::Proof::of(VALUE), 0, c.request), net.peer_ep());
    for (const Reply& r : c.replies) {
        if (r.kind == Reply::timeout) {
            script.timeout();
            continue;
        }
        const ft::Proof proof = proof_for(r.shows);
        script.datagram(ft::build_packet(proof.tag, r.ack_number, ft::FLAG_ACK, {}, proof.key), net.peer_ep());
    }
    ft::Offer offer = OFFER;
    offer.digest = offer.resume = offer.xxh3 = c.offered;
    auto tx = ft::get_protocol(c.protocol, {.clock = clock.fn()});
    ft::InputFile file;
    file.open(dir.file("f"));
    ft::ChunkList list;
    for (std::size_t i = 0; i * ft::MAX_PAYLOAD < FILE_SIZE; ++i) list.push_back({i, bytes(chunk_of(i))});
    const ft::Link link{net.self, net.peer_addr(), script.hook(), offer};
    const auto send = [&] { return c.list ? tx->send(list, link) : tx->send(file, link); };
    if (c.refused) {
        EXPECT_THROW(send(), ft::RequestRefused);
    } else {
        // The digest of the whole file, of the kind asked for (the cheap one
        // when none was).
        const auto returned = send();
        EXPECT_EQ(returned, !c.offered ? std::nullopt : std::optional(c.request.digest ? sha256 : xxh3));
    }

    std::vector<Out> sent;
    for (const auto& d : drain_raw(net.peer, net.self_ep())) {
        auto p = ft::parse_proven(d, ft::Proof::of(VALUE), ft::Side::sender);
        const Shows shows = p ? Shows::proof : Shows::nothing;
        if (!p) p = ft::parse_packet_view(d);
        ASSERT_TRUE(p) << "a datagram that parses neither way";
        int chunk = -1;
        const std::string payload(ft::as_text(p->payload));
        if (ft::is_data(*p)) {
            for (std::size_t i = 0; i * ft::MAX_PAYLOAD < FILE_SIZE; ++i)
                if (payload == chunk_of(i)) chunk = static_cast<int>(i);
        } else if (ft::is_fin(*p)) {
            chunk = p->payload.empty()                                ? 0
                    : std::ranges::equal(sha256.bytes(), p->payload) ? 1
                    : std::ranges::equal(xxh3.bytes(), p->payload)   ? 2
                                                                     : -1;
        } else {
            EXPECT_TRUE(ft::is_error(*p));
            EXPECT_NE(payload.find("Posición de inicio no válida"), std::string::npos) << payload;
            chunk = 0;
        }
        sent.push_back({p->flags, p->seq, chunk, shows});
    }
    EXPECT_EQ(sent, c.sent);
}

constexpr auto E = ft::FLAG_ERROR;

INSTANTIATE_TEST_SUITE_P(
    Word, Asked,
    testing::Values(
        // Asking nothing: today's transfer, today's empty FIN.
        AskCase{"NothingAskedStopAndWait", "snw", {}, {ack(0, YES), ack(1, YES), ack(0, YES), ack(1, YES), ack(0, YES)},
                {{D, 0, 0, NO}, {D, 0, 0, YES}, {D, 1, 1, YES}, {D, 0, 2, YES}, {D, 1, 3, YES}, {F, 0, 0, YES}}},
        AskCase{"NothingAskedSelectiveRepeat", "sr", {}, {ack(0, YES), ack(1, YES), ack(2, YES), ack(3, YES), ack(4, YES)},
                {{D, 0, 0, NO}, {D, 1, 1, NO}, {D, 2, 2, NO}, {D, 3, 3, NO},
                 {D, 0, 0, YES}, {D, 1, 1, YES}, {D, 2, 2, YES}, {D, 3, 3, YES}, {F, 4, 0, YES}}},
        // The digest is the SHA-256 of every byte of the file: the sender,
        // which hashed the cheap kind until the word came, hashes again
        // what it had read.
        AskCase{"DigestStopAndWait", "snw", {.digest = true},
                {ack(0, YES), ack(1, YES), ack(0, YES), ack(1, YES), ack(0, YES)},
                {{D, 0, 0, NO}, {D, 0, 0, YES}, {D, 1, 1, YES}, {D, 0, 2, YES}, {D, 1, 3, YES}, {F, 0, 1, YES}}},
        // A timeout resends the window: no chunk is hashed twice.
        AskCase{"DigestSelectiveRepeatWithAResend", "sr", {.digest = true},
                {ack(0, YES), ack(1, YES), timeout(), ack(2, YES), ack(3, YES), ack(4, YES)},
                {{D, 0, 0, NO}, {D, 1, 1, NO}, {D, 2, 2, NO}, {D, 3, 3, NO},
                 {D, 0, 0, YES}, {D, 1, 1, YES}, {D, 2, 2, YES}, {D, 3, 3, YES},
                 {D, 2, 2, YES}, {D, 3, 3, YES}, {F, 4, 1, YES}}},
        // Not offered: not sent, whatever the word asks.
        AskCase{"DigestNotOffered", "snw", {.digest = true, .start = 2 * ft::MAX_PAYLOAD},
                {ack(0, YES), ack(1, YES), ack(0, YES), ack(1, YES), ack(0, YES)},
                {{D, 0, 0, NO}, {D, 0, 0, YES}, {D, 1, 1, YES}, {D, 0, 2, YES}, {D, 1, 3, YES}, {F, 0, 0, YES}},
                false},
        // A start: chunk 2 goes as DATA 0; the digest still covers the
        // chunks before it, read once for the hash alone.
        AskCase{"StartStopAndWait", "snw", {.digest = true, .start = 2 * ft::MAX_PAYLOAD},
                {ack(0, YES), ack(1, YES), ack(0, YES)},
                {{D, 0, 0, NO}, {D, 0, 2, YES}, {D, 1, 3, YES}, {F, 0, 1, YES}}},
        // Chunks 1 to 3 went out before the word and were hashed then; the
        // count in the FIN is of the chunks this transfer sent.
        AskCase{"StartWithinWhatWentOutSelectiveRepeat", "sr", {.digest = true, .start = ft::MAX_PAYLOAD},
                {ack(0, YES), ack(1, YES), ack(2, YES), ack(3, YES)},
                {{D, 0, 0, NO}, {D, 1, 1, NO}, {D, 2, 2, NO}, {D, 3, 3, NO},
                 {D, 0, 1, YES}, {D, 1, 2, YES}, {D, 2, 3, YES}, {F, 3, 1, YES}}},
        // The XXH3-128, after a start too; a word that asks for both gets
        // the SHA-256.
        AskCase{"Xxh3StopAndWait", "snw", {.start = 2 * ft::MAX_PAYLOAD, .xxh3 = true},
                {ack(0, YES), ack(1, YES), ack(0, YES)},
                {{D, 0, 0, NO}, {D, 0, 2, YES}, {D, 1, 3, YES}, {F, 0, 2, YES}}},
        AskCase{"Xxh3SelectiveRepeatWithAResend", "sr", {.xxh3 = true},
                {ack(0, YES), ack(1, YES), timeout(), ack(2, YES), ack(3, YES), ack(4, YES)},
                {{D, 0, 0, NO}, {D, 1, 1, NO}, {D, 2, 2, NO}, {D, 3, 3, NO},
                 {D, 0, 0, YES}, {D, 1, 1, YES}, {D, 2, 2, YES}, {D, 3, 3, YES},
                 {D, 2, 2, YES}, {D, 3, 3, YES}, {F, 4, 2, YES}}},
        AskCase{"BothAskedSelectiveRepeat", "sr", {.digest = true, .start = ft::MAX_PAYLOAD, .xxh3 = true},
                {ack(0, YES), ack(1, YES), ack(2, YES), ack(3, YES)},
                {{D, 0, 0, NO}, {D, 1, 1, NO}, {D, 2, 2, NO}, {D, 3, 3, NO},
                 {D, 0, 1, YES}, {D, 1, 2, YES}, {D, 2, 3, YES}, {F, 3, 1, YES}}},
        AskCase{"StartAtTheLastChunkSelectiveRepeat", "sr", {.start = 3 * ft::MAX_PAYLOAD}, {ack(0, YES), ack(1, YES)},
                {{D, 0, 0, NO}, {D, 1, 1, NO}, {D, 2, 2, NO}, {D, 3, 3, NO}, {D, 0, 3, YES}, {F, 1, 0, YES}}},
        // A start that is no chunk of the file: an ERROR that shows the proof.
        AskCase{"StartInsideAChunk", "snw", {.start = ft::MAX_PAYLOAD + 1}, {},
                {{D, 0, 0, NO}, {E, 0, 0, YES}}, true, true},
        AskCase{"StartPastTheEnd", "sr", {.start = 4 * ft::MAX_PAYLOAD}, {},
                {{D, 0, 0, NO}, {D, 1, 1, NO}, {D, 2, 2, NO}, {D, 3, 3, NO}, {E, 0, 0, YES}}, true, true},
        // A caller's list is sent, started and hashed as the file would be,
        // and its send returns the digest of its bytes too.
        AskCase{"DigestOfAListStopAndWait", "snw", {.digest = true},
                {ack(0, YES), ack(1, YES), ack(0, YES), ack(1, YES), ack(0, YES)},
                {{D, 0, 0, NO}, {D, 0, 0, YES}, {D, 1, 1, YES}, {D, 0, 2, YES}, {D, 1, 3, YES}, {F, 0, 1, YES}},
                true, false, true},
        AskCase{"StartInAListSelectiveRepeat", "sr", {.start = ft::MAX_PAYLOAD, .xxh3 = true},
                {ack(0, YES), ack(1, YES), ack(2, YES), ack(3, YES)},
                {{D, 0, 0, NO}, {D, 1, 1, NO}, {D, 2, 2, NO}, {D, 3, 3, NO},
                 {D, 0, 1, YES}, {D, 1, 2, YES}, {D, 2, 3, YES}, {F, 3, 2, YES}},
                true, false, true}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
