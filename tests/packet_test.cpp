#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <ostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "ft/chunks.hpp"
#include "ft/digest.hpp"
#include "ft/packet.hpp"
#include "support/temp_dir.hpp"

namespace ft {
// Readable failure messages for records.
void PrintTo(const Packet& p, std::ostream* os) {
    *os << "{seq " << p.seq << ", ack " << p.ack << ", length " << p.length << ", flags 0x" << std::hex
        << int{p.flags} << ", payload";
    for (auto b : p.payload) *os << ' ' << std::setw(2) << std::setfill('0') << int{b};
    *os << std::dec << '}';
}
}  // namespace ft

namespace {

using ft::Bytes;
using testing_support::TempDir;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The Internet checksum written the plain way, one 16-bit word at a time with
// the carry folded after every addition; the optimised one must agree with it.
std::uint16_t reference_checksum(ft::ByteView data) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < data.size(); i += 2) {
        std::uint32_t hi = data[i];
        std::uint32_t lo = i + 1 < data.size() ? data[i + 1] : 0;
        sum += (hi << 8) | lo;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

// A datagram with any header values, its checksum computed by the reference
// over the header and `payload`; lets a test state a length that disagrees
// with the bytes present.
Bytes craft(std::uint16_t seq, std::uint16_t ack, std::uint16_t length, std::uint8_t flags, const Bytes& payload) {
    Bytes d(ft::HEADER_SIZE + payload.size());
    d[0] = static_cast<std::uint8_t>(seq >> 8);
    d[1] = static_cast<std::uint8_t>(seq);
    d[2] = static_cast<std::uint8_t>(ack >> 8);
    d[3] = static_cast<std::uint8_t>(ack);
    d[4] = static_cast<std::uint8_t>(length >> 8);
    d[5] = static_cast<std::uint8_t>(length);
    d[6] = flags;
    std::copy(payload.begin(), payload.end(), d.begin() + ft::HEADER_SIZE);
    std::uint16_t c = reference_checksum(d);
    d[7] = static_cast<std::uint8_t>(c >> 8);
    d[8] = static_cast<std::uint8_t>(c);
    return d;
}

ft::Packet packet(std::uint16_t seq, std::uint16_t ack, std::uint16_t length, std::uint8_t flags, Bytes payload) {
    ft::Packet p;
    p.seq = seq;
    p.ack = ack;
    p.length = length;
    p.flags = flags;
    p.payload = std::move(payload);
    return p;
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// ---------------------------------------------------------------------------
// Wire vectors: exact bytes of each constructor, and what parsing gives back.

struct WireCase {
    const char* name;
    std::function<Bytes()> build;
    Bytes wire;
    ft::Packet parsed;
};

TEST(PacketWire, ConstructorsProduceExactBytesAndParseBack) {
    const Bytes ab = text_bytes("ab");
    const std::vector<WireCase> cases = {
        {"ack 5", [] { return ft::create_ack_packet(5); },
         {0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x02, 0xFD, 0xFA}, packet(0, 5, 0, 0x02, {})},
        {"ack 0", [] { return ft::create_ack_packet(0); },
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xFD, 0xFF}, packet(0, 0, 0, 0x02, {})},
        {"ack 1", [] { return ft::create_ack_packet(1); },
         {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0xFD, 0xFE}, packet(0, 1, 0, 0x02, {})},
        {"fin", [] { return ft::create_fin_packet(); },
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xFB, 0xFF}, packet(0, 0, 0, 0x04, {})},
        {"data seq 1 abc", [] { return ft::create_data_packet(1, ft::as_bytes("abc")); },
         {0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01, 0x9C, 0x37, 0x61, 0x62, 0x63},
         packet(1, 0, 3, 0x01, text_bytes("abc"))},
        {"data seq 0 ab", [&] { return ft::create_data_packet(0, ab); },
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x9C, 0x9C, 0x61, 0x62}, packet(0, 0, 2, 0x01, ab)},
        {"data seq 65536 ab", [&] { return ft::create_data_packet(65536, ab); },
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x9C, 0x9C, 0x61, 0x62}, packet(0, 0, 2, 0x01, ab)},
        {"handshake with protocol", [] { return ft::create_handshake_packet("DOWNLOAD", "a.txt", "sr"); },
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x08, 0x08, 0xB4, 0x44, 0x4F, 0x57, 0x4E,
          0x4C, 0x4F, 0x41, 0x44, 0x7C, 0x61, 0x2E, 0x74, 0x78, 0x74, 0x7C, 0x73, 0x72},
         packet(0, 0, 17, 0x08, text_bytes("DOWNLOAD|a.txt|sr"))},
        {"handshake without protocol", [] { return ft::create_handshake_packet("DOWNLOAD", "a.txt"); },
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x08, 0x7C, 0xA5, 0x44, 0x4F, 0x57,
          0x4E, 0x4C, 0x4F, 0x41, 0x44, 0x7C, 0x61, 0x2E, 0x74, 0x78, 0x74},
         packet(0, 0, 14, 0x08, text_bytes("DOWNLOAD|a.txt"))},
        {"error n with tilde", [] { return ft::create_error_packet("\xC3\xB1"); },
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x10, 0x3E, 0x3A, 0xC3, 0xB1},
         packet(0, 0, 2, 0x10, {0xC3, 0xB1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.build(), c.wire);
        auto parsed = ft::parse_packet(c.wire);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, c.parsed);
    }
}

TEST(PacketWire, AckDatagramMatchesCreateAckPacket) {
    for (std::uint32_t ack : {0u, 1u, 5u, 0x1234u, 0xFFFFu}) {
        SCOPED_TRACE(ack);
        auto fast = ft::ack_datagram(static_cast<std::uint16_t>(ack));
        EXPECT_EQ(Bytes(fast.begin(), fast.end()), ft::create_ack_packet(ack));
    }
}

TEST(PacketWire, SeqAndAckAreReducedModulo65536) {
    const Bytes p = text_bytes("xy");
    EXPECT_EQ(ft::build_packet(65536, 0, ft::FLAG_DATA, p), ft::build_packet(0, 0, ft::FLAG_DATA, p));
    EXPECT_EQ(ft::build_packet(0, 65537, ft::FLAG_ACK), ft::build_packet(0, 1, ft::FLAG_ACK));
    EXPECT_EQ(ft::build_packet((1ull << 40) + 7, (1ull << 33) + 9, 0),
              ft::build_packet(7, 9, 0));
}

// ---------------------------------------------------------------------------
// Building errors and the handshake / error texts.

TEST(PacketBuild, ValuesThatDoNotFitTheHeaderThrow) {
    const Bytes too_big(65536, 0x41);
    EXPECT_THROW(ft::build_packet(0, 0, ft::FLAG_DATA, too_big), std::length_error);
    EXPECT_THROW(ft::create_data_packet(0, too_big), std::length_error);
    EXPECT_THROW(ft::build_packet(0, 0, 256), std::out_of_range);
    EXPECT_THROW(ft::build_packet(0, 0, -1), std::out_of_range);

    // The limits themselves fit.
    const Bytes largest(65535, 0x41);
    Bytes d = ft::build_packet(0, 0, 0xFF, largest);
    ASSERT_EQ(d.size(), ft::HEADER_SIZE + 65535);
    auto p = ft::parse_packet(d);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->length, 65535);
    EXPECT_EQ(p->flags, 0xFF);
}

TEST(PacketBuild, HandshakeTexts) {
    EXPECT_EQ(ft::create_handshake_packet("DOWNLOAD", "a.txt", ""), ft::create_handshake_packet("DOWNLOAD", "a.txt"));
    EXPECT_EQ(ft::create_handshake_packet("DOWNLOAD", "a.txt", std::nullopt),
              ft::create_handshake_packet("DOWNLOAD", "a.txt"));

    struct Case {
        const char* filename;
        const char* protocol;
        const char* text;
    };
    const Case cases[] = {
        {"a|b.txt", "sr", "DOWNLOAD|a|b.txt|sr"},
        {"a|b.txt", "", "DOWNLOAD|a|b.txt"},
        {"ñandú.txt", "stop_and_wait", "DOWNLOAD|ñandú.txt|stop_and_wait"},
        {"", "sr", "DOWNLOAD||sr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filename);
        auto p = ft::parse_packet(ft::create_handshake_packet("DOWNLOAD", c.filename, c.protocol));
        ASSERT_TRUE(p);
        EXPECT_EQ(ft::as_text(p->payload), c.text);
        EXPECT_EQ(p->length, std::string_view(c.text).size());  // bytes, not letters
        EXPECT_EQ(p->flags, ft::FLAG_HANDSHAKE);
    }
    // "ñandú" has 5 letters and 7 bytes.
    auto p = ft::parse_packet(ft::create_handshake_packet("DOWNLOAD", "ñandú"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->length, 9 + 7);
}

// The reader takes back what the writer wrote: the operation up to the first
// bar, the protocol after the last, the name in between, bars and all; a
// text without a protocol means stop-and-wait.
TEST(PacketBuild, HandshakeTextsReadBack) {
    struct Case {
        const char* text;
        const char* operation;
        const char* filename;
        const char* protocol;
    };
    const Case cases[] = {
        {"DOWNLOAD|a.txt|sr", "DOWNLOAD", "a.txt", "sr"},
        {"DOWNLOAD|a|b.txt|sr", "DOWNLOAD", "a|b.txt", "sr"},
        {"DOWNLOAD|a.txt", "DOWNLOAD", "a.txt", "stop_and_wait"},
        {"DOWNLOAD||sr", "DOWNLOAD", "", "sr"},
        {"DOWNLOAD|a.txt|", "DOWNLOAD", "a.txt", ""},
        {"DOWNLOAD", "DOWNLOAD", "", "stop_and_wait"},
        {"", "", "", "stop_and_wait"},
        {"|", "", "", "stop_and_wait"},
        // Without a protocol, a bar in the name makes its tail read as one:
        // download always names the protocol, so its names may hold bars.
        {"DOWNLOAD|a|b.txt", "DOWNLOAD", "a", "b.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ft::HandshakeRequest r = ft::parse_handshake(c.text);
        EXPECT_EQ(r.operation, c.operation);
        EXPECT_EQ(r.filename, c.filename);
        EXPECT_EQ(r.protocol, c.protocol);
    }
    const auto p = ft::parse_packet(ft::create_handshake_packet("DOWNLOAD", "x|y|z", "sr"));
    ASSERT_TRUE(p);
    const ft::HandshakeRequest r = ft::parse_handshake(ft::as_text(p->payload));
    EXPECT_EQ(r.operation, "DOWNLOAD");
    EXPECT_EQ(r.filename, "x|y|z");
    EXPECT_EQ(r.protocol, "sr");
}

// The acceptance's offer: its exact bytes, what reads back, and every shape
// that is not a whole offer of this version reading as no offer at all, so
// that a client never takes up half of one.
TEST(PacketOffer, ReadsWholeOffersOnlyAndSkipsUnknownEntries) {
    EXPECT_EQ(ft::build_offer({.same_port = true}), (Bytes{'F', 'T', 1, 1, 0}));
    EXPECT_EQ(ft::build_offer({}), (Bytes{'F', 'T', 1}));
    EXPECT_EQ(ft::build_offer({.same_port = true, .proof = 0x12345678}),
              (Bytes{'F', 'T', 1, 1, 0, 2, 4, 0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(ft::build_offer({.window = 0x1234}), (Bytes{'F', 'T', 1, 3, 2, 0x12, 0x34}));
    struct Case {
        const char* name;
        Bytes payload;
        std::optional<ft::Offer> expected;
    };
    const ft::Offer same{.same_port = true};
    const ft::Offer proven{.same_port = true, .proof = 0x12345678};
    const std::vector<Case> cases = {
        {"same port", {'F', 'T', 1, 1, 0}, same},
        {"no entries", {'F', 'T', 1}, ft::Offer{}},
        {"unknown entry before", {'F', 'T', 1, 0x7E, 3, 1, 0, 9, 1, 0}, same},
        {"unknown entry after", {'F', 'T', 1, 1, 0, 0xFF, 0}, same},
        {"only unknown entries", {'F', 'T', 1, 0x40, 1, 1, 0x30, 0}, ft::Offer{}},
        {"proof", {'F', 'T', 1, 2, 4, 0x12, 0x34, 0x56, 0x78, 1, 0}, proven},
        {"proof of 3 bytes", {'F', 'T', 1, 2, 3, 0x12, 0x34, 0x56, 1, 0}, std::nullopt},
        {"proof of 5 bytes", {'F', 'T', 1, 2, 5, 0x12, 0x34, 0x56, 0x78, 0, 1, 0}, std::nullopt},
        // Its key would leave every checksum as without proof.
        {"proof whose key is 0", {'F', 'T', 1, 2, 4, 0x12, 0x34, 0, 0}, std::nullopt},
        {"proof whose key is 0xFFFF", {'F', 'T', 1, 2, 4, 0x12, 0x34, 0xFF, 0xFF}, std::nullopt},
        {"unknown entry of 255 bytes", [] {
             Bytes b{'F', 'T', 1, 9, 255};
             b.resize(b.size() + 255, 1);
             b.insert(b.end(), {1, 0});
             return b;
         }(), same},
        {"empty payload", {}, std::nullopt},
        {"magic only", {'F', 'T'}, std::nullopt},
        {"wrong magic", {'F', 'U', 1, 1, 0}, std::nullopt},
        {"magic reversed", {'T', 'F', 1, 1, 0}, std::nullopt},
        {"version 0", {'F', 'T', 0, 1, 0}, std::nullopt},
        {"version 2", {'F', 'T', 2, 1, 0}, std::nullopt},
        {"entry without its length", {'F', 'T', 1, 1}, std::nullopt},
        {"entry shorter than its length", {'F', 'T', 1, 7, 3, 0, 0}, std::nullopt},
        {"truncated entry after a whole one", {'F', 'T', 1, 1, 0, 7, 1}, std::nullopt},
        {"same port with a value", {'F', 'T', 1, 1, 1, 0}, std::nullopt},
        {"window", {'F', 'T', 1, 3, 2, 0x10, 0x00, 1, 0}, ft::Offer{.same_port = true, .window = 4096}},
        {"window of 16, the least", {'F', 'T', 1, 3, 2, 0, 16}, ft::Offer{.window = 16}},
        {"window of 32768, the most", {'F', 'T', 1, 3, 2, 0x80, 0}, ft::Offer{.window = 32768}},
        // Fewer than the fixed window, or more than the sequence numbers
        // can tell from the previous window.
        {"window of 15", {'F', 'T', 1, 3, 2, 0, 15}, std::nullopt},
        {"window of 0", {'F', 'T', 1, 3, 2, 0, 0}, std::nullopt},
        {"window of 32769", {'F', 'T', 1, 3, 2, 0x80, 1}, std::nullopt},
        {"window of 1 byte", {'F', 'T', 1, 3, 1, 0x40, 1, 0}, std::nullopt},
        {"window of 3 bytes", {'F', 'T', 1, 3, 3, 0, 0x40, 0}, std::nullopt},
        {"window and proof", {'F', 'T', 1, 1, 0, 2, 4, 0x12, 0x34, 0x56, 0x78, 3, 2, 0x02, 0x00},
         ft::Offer{.same_port = true, .proof = 0x12345678, .window = 512}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ft::parse_offer(c.payload), c.expected);
    }
    const ft::Offer full{.same_port = true, .proof = 0x12345678, .window = 8192};
    EXPECT_EQ(ft::parse_offer(ft::build_offer(full)), full);
    // The acceptance is today's ACK 0 with the offer as its payload.
    const auto p = ft::parse_packet(ft::create_acceptance_packet(same));
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, packet(0, 0, 5, ft::FLAG_ACK, ft::build_offer(same)));
}

// The file's size, the digest in the FIN and a start the client names: a
// known entry of the wrong length is no offer, like the others.
TEST(PacketOffer, SizeDigestAndResume) {
    EXPECT_EQ(ft::build_offer({.size = 0x0102030405060708, .digest = true, .resume = true}),
              (Bytes{'F', 'T', 1, 4, 8, 1, 2, 3, 4, 5, 6, 7, 8, 5, 0, 6, 0}));
    struct Case {
        const char* name;
        Bytes payload;
        std::optional<ft::Offer> expected;
    };
    const std::vector<Case> cases = {
        {"size", {'F', 'T', 1, 4, 8, 0, 0, 0, 1, 0, 0, 0, 2}, ft::Offer{.size = 0x100000002}},
        {"size 0", {'F', 'T', 1, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0}, ft::Offer{.size = 0}},
        {"size of the largest file", {'F', 'T', 1, 4, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         ft::Offer{.size = 0xFFFFFFFFFFFFFFFF}},
        {"size of 7 bytes", {'F', 'T', 1, 4, 7, 0, 0, 0, 0, 0, 0, 1}, std::nullopt},
        {"size of 9 bytes", {'F', 'T', 1, 4, 9, 0, 0, 0, 0, 0, 0, 0, 1, 0}, std::nullopt},
        {"size cut short", {'F', 'T', 1, 4, 8, 0, 0, 0}, std::nullopt},
        {"digest", {'F', 'T', 1, 5, 0}, ft::Offer{.digest = true}},
        {"digest with a value", {'F', 'T', 1, 5, 1, 0}, std::nullopt},
        {"resume", {'F', 'T', 1, 6, 0}, ft::Offer{.resume = true}},
        {"resume with a value", {'F', 'T', 1, 6, 2, 0, 0}, std::nullopt},
        {"xxh3", {'F', 'T', 1, 7, 0}, ft::Offer{.xxh3 = true}},
        {"xxh3 with a value", {'F', 'T', 1, 7, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
        {"all of serve's", {'F', 'T', 1, 1, 0, 2, 4, 0x12, 0x34, 0x56, 0x78, 3, 2, 0x10, 0, 4, 8, 0, 0, 0, 0, 0, 0, 5, 0x78, 5, 0, 6, 0, 7, 0},
         ft::Offer{.same_port = true,
                   .proof = 0x12345678,
                   .window = 4096,
                   .size = 1400,
                   .digest = true,
                   .resume = true,
                   .xxh3 = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ft::parse_offer(c.payload), c.expected);
        if (c.expected) {
            EXPECT_EQ(ft::parse_offer(ft::build_offer(*c.expected)), c.expected);
        }
    }
}

// What the client asks in its word's payload, in the offer's layout; asking
// nothing is the empty payload, so that the word stays the old one.
TEST(PacketWord, RequestsRideInThePayload) {
    EXPECT_EQ(ft::build_request({}), Bytes{});
    EXPECT_EQ(ft::build_request({.digest = true}), (Bytes{'F', 'T', 1, 5, 0}));
    EXPECT_EQ(ft::build_request({.start = 0x0A0B0C0D0E0F1011}),
              (Bytes{'F', 'T', 1, 6, 8, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11}));
    struct Case {
        const char* name;
        Bytes payload;
        std::optional<ft::WordRequest> expected;
    };
    const std::vector<Case> cases = {
        {"empty: nothing asked", {}, ft::WordRequest{}},
        {"no entries", {'F', 'T', 1}, ft::WordRequest{}},
        {"digest", {'F', 'T', 1, 5, 0}, ft::WordRequest{.digest = true}},
        {"start", {'F', 'T', 1, 6, 8, 0, 0, 0, 0, 0, 0, 0x15, 0x7C}, ft::WordRequest{.start = 5500}},
        {"both", {'F', 'T', 1, 5, 0, 6, 8, 0, 0, 0, 0, 0, 0, 0x05, 0x78},
         ft::WordRequest{.digest = true, .start = 1400}},
        {"xxh3", {'F', 'T', 1, 7, 0}, ft::WordRequest{.xxh3 = true}},
        {"xxh3 and a start", {'F', 'T', 1, 6, 8, 0, 0, 0, 0, 0, 0, 0x05, 0x78, 7, 0},
         ft::WordRequest{.start = 1400, .xxh3 = true}},
        {"xxh3 with a value", {'F', 'T', 1, 7, 1, 0}, std::nullopt},
        {"unknown entry skipped", {'F', 'T', 1, 0x33, 2, 9, 9, 5, 0}, ft::WordRequest{.digest = true}},
        {"digest with a value", {'F', 'T', 1, 5, 1, 0}, std::nullopt},
        {"start of 4 bytes", {'F', 'T', 1, 6, 4, 0, 0, 0x05, 0x78}, std::nullopt},
        {"start cut short", {'F', 'T', 1, 6, 8, 0, 0, 0}, std::nullopt},
        {"entry without its length", {'F', 'T', 1, 5}, std::nullopt},
        {"magic only", {'F', 'T'}, std::nullopt},
        {"another version", {'F', 'T', 2, 5, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ft::parse_request(c.payload), c.expected);
        if (c.expected) {
            EXPECT_EQ(ft::parse_request(ft::build_request(*c.expected)), c.expected);
        }
    }
    // A word that asks nothing is byte for byte the word of before.
    const ft::Proof proof = ft::Proof::of(0xBEEF1234);
    const auto old = ft::proof_datagram(proof, 4096);
    EXPECT_EQ(ft::word_datagram(proof, 4096, {}), Bytes(old.begin(), old.end()));
    // One that asks shows the proof over its payload as well.
    const Bytes asking = ft::word_datagram(proof, 4096, {.digest = true});
    const auto p = ft::parse_proven(asking, proof, ft::Side::receiver);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->flags, 0);
    EXPECT_EQ(p->ack, 4096);
    EXPECT_EQ(ft::parse_request(p->payload), (ft::WordRequest{.digest = true}));
    EXPECT_FALSE(ft::parse_packet_view(asking)) << "readable without the key";
}

// XXH3-128 through libxxhash, in the canonical (big-endian) form that
// xxhsum -H2 prints, in pieces as in one go.
TEST(Digest, Xxh3InItsCanonicalForm) {
    struct Case {
        std::string input;
        const char* hex;
    };
    for (const Case& c :
         {Case{"", "99aa06d3014798d86001c324468d497f"}, Case{"abc", "06b05ab6733a618578af5f94892f3950"}}) {
        SCOPED_TRACE(c.input);
        ft::Hasher whole(ft::DigestKind::xxh3_128);
        whole.update(ft::as_bytes(c.input));
        const ft::Digest d = whole.finish();
        EXPECT_EQ(d.kind(), ft::DigestKind::xxh3_128);
        EXPECT_EQ(ft::to_hex(d), c.hex);
        EXPECT_EQ(ft::digest_from_hex(ft::DigestKind::xxh3_128, c.hex), d);
        ft::Hasher pieces(ft::DigestKind::xxh3_128);
        for (char ch : c.input) pieces.update(ft::as_bytes(std::string_view(&ch, 1)));
        const ft::Hasher copy = pieces;
        EXPECT_EQ(pieces.finish(), d);
        EXPECT_EQ(ft::Hasher(copy).finish(), d);
    }
    // Digests of two kinds never compare equal, nor does a digest of the
    // other kind's length pass for one.
    ft::Hasher sha(ft::DigestKind::sha256);
    EXPECT_NE(sha.finish(), ft::Hasher(ft::DigestKind::xxh3_128).finish());
    EXPECT_FALSE(ft::digest_from_hex(ft::DigestKind::xxh3_128,
                                     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_FALSE(ft::Digest::of(ft::DigestKind::sha256, std::vector<std::uint8_t>(16)));
}

// SHA-256 through libcrypto, and the hexadecimal form a user types.
TEST(Digest, HashesInPiecesAndReadsHex) {
    const std::string abc = "abc";
    ft::Hasher whole(ft::DigestKind::sha256);
    whole.update(ft::as_bytes(abc));
    const ft::Digest d = whole.finish();
    EXPECT_EQ(ft::to_hex(d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    ft::Hasher pieces(ft::DigestKind::sha256);
    pieces.update(ft::as_bytes("a"));
    ft::Hasher copy = pieces;  // carries the state so far
    pieces.update(ft::as_bytes("bc"));
    copy.update(ft::as_bytes("bc"));
    EXPECT_EQ(pieces.finish(), d);
    EXPECT_EQ(copy.finish(), d);
    EXPECT_EQ(ft::to_hex(whole.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
        << "finish starts anew";
    EXPECT_EQ(
        ft::digest_from_hex(ft::DigestKind::sha256, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"),
        d);
    for (const char* bad : {"", "ba7816bf", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015a",
                            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015adf",
                            "ga7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ft::digest_from_hex(ft::DigestKind::sha256, bad));
    }
}

// The receiver's word says its window in the one field it left at zero,
// under the proof; without a window it is the word every client sent.
TEST(PacketProof, TheWordCarriesTheReceiversWindow) {
    const ft::Proof proof = ft::Proof::of(0xBEEF1234);
    struct Case {
        const char* name;
        std::uint16_t window;
    };
    for (const Case& c : {Case{"no window", 0}, Case{"4096", 4096}, Case{"the most", 32768}}) {
        SCOPED_TRACE(c.name);
        const auto word = ft::proof_datagram(proof, c.window);
        const auto p = ft::parse_proven(word, proof, ft::Side::receiver);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->flags, 0);
        EXPECT_EQ(p->ack, c.window);
        EXPECT_FALSE(ft::parse_packet_view(word)) << "readable without the key";
    }
    EXPECT_EQ(ft::proof_datagram(proof, 0), ft::proof_datagram(proof));
}

// A recognised transfer's datagrams: each kind carries the tag where its
// sender puts it and the key in its checksum, reads back under the proof
// alone, and with no proof is today's datagram byte for byte.
TEST(PacketProof, ADatagramIsTakenUnderItsOwnProofAlone) {
    const ft::Proof proof = ft::Proof::of(0xBEEF1234);
    const ft::Proof other_tag = ft::Proof::of(0xBEEE1234);
    const ft::Proof other_key = ft::Proof::of(0xBEEF1235);
    const auto sealed = [](std::uint64_t seq, const ft::Proof& proof) {
        Bytes d = {0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'};
        ft::seal_data_packet(d, seq, proof);
        return d;
    };
    struct Case {
        const char* name;
        Bytes with_proof;
        Bytes without;  // the same datagram with no proof: today's bytes
        ft::Side side;
    };
    const std::vector<Case> cases = {
        {"DATA", sealed(7, proof), sealed(7, {}), ft::Side::sender},
        {"FIN", ft::create_fin_packet(12, proof), ft::build_packet(12, 0, ft::FLAG_FIN), ft::Side::sender},
        {"ERROR", ft::create_error_packet("no", proof), ft::create_error_packet("no"), ft::Side::sender},
        {"ACK", [&] { auto a = ft::ack_datagram(5, proof); return Bytes(a.begin(), a.end()); }(),
         ft::create_ack_packet(5), ft::Side::receiver},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = ft::parse_proven(c.with_proof, proof, c.side);
        ASSERT_TRUE(p);
        EXPECT_EQ(c.side == ft::Side::sender ? p->ack : p->seq, proof.tag);
        // Everything but the tag and the checksum is the datagram without proof.
        const auto plain = ft::parse_packet_view(c.without);
        ASSERT_TRUE(plain);
        EXPECT_EQ(c.side == ft::Side::sender ? p->seq : p->ack, c.side == ft::Side::sender ? plain->seq : plain->ack);
        EXPECT_EQ(p->flags, plain->flags);
        EXPECT_TRUE(std::ranges::equal(p->payload, plain->payload));

        EXPECT_FALSE(ft::parse_packet_view(c.with_proof)) << "read as a datagram without proof";
        EXPECT_FALSE(ft::parse_proven(c.without, proof, c.side)) << "no proof taken as proof";
        EXPECT_FALSE(ft::parse_proven(c.with_proof, other_tag, c.side)) << "another tag";
        EXPECT_FALSE(ft::parse_proven(c.with_proof, other_key, c.side)) << "another key";
        const ft::Side wrong = c.side == ft::Side::sender ? ft::Side::receiver : ft::Side::sender;
        EXPECT_FALSE(ft::parse_proven(c.with_proof, proof, wrong)) << "the tag in the other field";
    }
    // No proof builds the very bytes of the format.
    EXPECT_EQ(ft::create_fin_packet(), (Bytes{0, 0, 0, 0, 0, 0, 4, 0xFB, 0xFF}));
    const auto ack = ft::ack_datagram(5);
    EXPECT_EQ(Bytes(ack.begin(), ack.end()), (Bytes{0, 0, 0, 5, 0, 0, 2, 0xFD, 0xFA}));
    // Why a key of 0xFFFF is no proof: one's-complement arithmetic adds it
    // as zero, and the datagram reads without proof.
    EXPECT_TRUE(ft::parse_packet_view(ft::create_fin_packet(0, {.tag = 1, .key = 0xFFFF})));
    EXPECT_FALSE(ft::Proof::usable(0x1234FFFF));
    EXPECT_FALSE(ft::Proof::usable(0x12340000));
}

TEST(PacketBuild, InvalidUtf8NamesTheByteAndItsPosition) {
    struct Case {
        std::string text;
        const char* byte;
        const char* position;
    };
    const Case cases[] = {
        {"\xFF", "0xFF", "0"},
        {"ab\xC3", "0xC3", "2"},          // sequence cut short
        {"xy\xC0\xAF", "0xC0", "2"},      // overlong encoding of '/'
        {"abc\xED\xA0\x80", "0xED", "3"}, // UTF-16 surrogate
        {"ok\x80", "0x80", "2"},          // lone continuation byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.byte);
        try {
            ft::create_error_packet(c.text);
            ADD_FAILURE() << "no error raised";
        } catch (const ft::Utf8Error& e) {
            std::string msg = e.what();
            EXPECT_NE(msg.find(c.byte), std::string::npos) << msg;
            EXPECT_NE(msg.find(c.position), std::string::npos) << msg;
        }
    }

    // A file name that is not UTF-8 fails the same way when the HANDSHAKE is
    // built; the position is counted in the text that would be sent,
    // "DOWNLOAD|a\xFFb".
    try {
        ft::create_handshake_packet("DOWNLOAD", "a\xFF" "b", "sr");
        ADD_FAILURE() << "no error raised";
    } catch (const ft::Utf8Error& e) {
        std::string msg = e.what();
        EXPECT_NE(msg.find("0xFF"), std::string::npos) << msg;
        EXPECT_NE(msg.find("10"), std::string::npos) << msg;
    }
    EXPECT_THROW(ft::create_handshake_packet("DOWNLOAD", "a.txt", "s\xFE"), ft::Utf8Error);
}

// ---------------------------------------------------------------------------
// Parsing edge cases.

struct ParseCase {
    const char* name;
    Bytes datagram;
    std::optional<ft::Packet> expected;
};

TEST(PacketParse, EdgeCases) {
    const Bytes ack5 = ft::create_ack_packet(5);
    const Bytes abc = ft::create_data_packet(1, ft::as_bytes("abc"));
    auto with = [](Bytes d, std::initializer_list<std::uint8_t> more) {
        d.insert(d.end(), more);
        return d;
    };
    auto without_last = [](Bytes d, std::size_t n) {
        d.resize(d.size() - n);
        return d;
    };
    auto flipped = [](Bytes d, std::size_t at) {
        d[at] ^= 0x01;
        return d;
    };
    // The payload FD FE at seq 0 makes the one's-complement sum 0xFFFF, so the
    // checksum is 0x0000, and 0xFFFF in its place must not be accepted.
    const Bytes zero_sum = ft::create_data_packet(0, Bytes{0xFD, 0xFE});
    Bytes zero_sum_as_ffff = zero_sum;
    zero_sum_as_ffff[7] = zero_sum_as_ffff[8] = 0xFF;

    const std::vector<ParseCase> cases = {
        {"empty", {}, std::nullopt},
        {"8 bytes", without_last(ack5, 1), std::nullopt},
        {"header only", ack5, packet(0, 5, 0, 0x02, {})},
        {"trailing bytes ignored", with(abc, {0x78, 0x79, 0x7A}), packet(1, 0, 3, 0x01, text_bytes("abc"))},
        {"one trailing byte ignored", with(abc, {0xFF}), packet(1, 0, 3, 0x01, text_bytes("abc"))},
        {"length above bytes present", craft(3, 0, 10, 0x01, text_bytes("abc")),
         packet(3, 0, 10, 0x01, text_bytes("abc"))},
        {"length above, no payload at all", craft(0, 0, 1400, 0x01, {}), packet(0, 0, 1400, 0x01, {})},
        {"lost trailing zero bytes",
         without_last(ft::create_data_packet(2, Bytes{0x61, 0x62, 0, 0, 0}), 3),
         packet(2, 0, 5, 0x01, text_bytes("ab"))},
        {"lost one trailing zero byte",
         without_last(ft::create_data_packet(2, Bytes{0x61, 0x00}), 1),
         packet(2, 0, 2, 0x01, text_bytes("a"))},
        {"lost a non-zero byte", without_last(abc, 1), std::nullopt},
        {"checksum bit flipped", flipped(abc, 8), std::nullopt},
        {"payload bit flipped", flipped(abc, 10), std::nullopt},
        {"seq bit flipped", flipped(abc, 1), std::nullopt},
        {"checksum 0x0000 is valid", zero_sum, packet(0, 0, 2, 0x01, {0xFD, 0xFE})},
        {"0xFFFF does not stand for 0x0000", zero_sum_as_ffff, std::nullopt},
        {"any flags value accepted", ft::build_packet(9, 8, 0xE7, text_bytes("q")),
         packet(9, 8, 1, 0xE7, text_bytes("q"))},
    };
    ASSERT_EQ(zero_sum[7], 0x00);
    ASSERT_EQ(zero_sum[8], 0x00);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ft::parse_packet(c.datagram), c.expected);
    }
}

// Views shorter than the header over a whole, valid ACK: a parser that read a
// byte past its view would find the checksum right there and accept.
TEST(PacketParse, ViewShorterThanTheHeaderIsRejectedEvenIfTheBufferGoesOn) {
    const Bytes ack5 = ft::create_ack_packet(5);
    ASSERT_TRUE(ft::parse_packet_view(ack5));
    for (std::size_t n = 0; n < ft::HEADER_SIZE; ++n) {
        SCOPED_TRACE(n);
        const ft::ByteView cut(ack5.data(), n);
        EXPECT_FALSE(ft::parse_packet_view(cut));
        EXPECT_FALSE(ft::parse_packet(cut));
    }
}

TEST(PacketParse, KindPredicatesTestOnlyTheirOwnBit) {
    struct Case {
        int flags;
        bool data, ack, fin, handshake, error;
    };
    const Case cases[] = {
        {0x00, false, false, false, false, false}, {0x01, true, false, false, false, false},
        {0x02, false, true, false, false, false},  {0x03, true, true, false, false, false},
        {0x04, false, false, true, false, false},  {0x08, false, false, false, true, false},
        {0x10, false, false, false, false, true},  {0x12, false, true, false, false, true},
        {0xE0, false, false, false, false, false}, {0xE2, false, true, false, false, false},
        {0xFF, true, true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        auto p = ft::parse_packet(ft::build_packet(0, 0, c.flags));
        ASSERT_TRUE(p);
        EXPECT_EQ(ft::is_data(*p), c.data);
        EXPECT_EQ(ft::is_ack(*p), c.ack);
        EXPECT_EQ(ft::is_fin(*p), c.fin);
        EXPECT_EQ(ft::is_handshake(*p), c.handshake);
        EXPECT_EQ(ft::is_error(*p), c.error);
    }
}

// Random byte strings of every size, each in a heap block of exactly its size
// so that a read past the end lands outside the allocation (and under ASan
// stops the test). Half of them get a correct checksum so that the accepting
// path is exercised as well.
TEST(PacketParse, ArbitraryBytesNeverReadPastTheBuffer) {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<std::size_t> size_of(0, 2000);
    for (int i = 0; i < 3000; ++i) {
        const std::size_t n = i < 20 ? static_cast<std::size_t>(i) : size_of(rng);
        std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[n]);
        for (std::size_t k = 0; k < n; ++k) block[k] = static_cast<std::uint8_t>(rng());
        const bool fix = n >= ft::HEADER_SIZE && (i % 2 == 0);
        if (fix) {
            std::uint16_t length = static_cast<std::uint16_t>((block[4] << 8) | block[5]);
            std::size_t present = std::min<std::size_t>(length, n - ft::HEADER_SIZE);
            Bytes covered(block.get(), block.get() + ft::HEADER_SIZE + present);
            covered[7] = covered[8] = 0;
            std::uint16_t c = reference_checksum(covered);
            block[7] = static_cast<std::uint8_t>(c >> 8);
            block[8] = static_cast<std::uint8_t>(c);
        }
        SCOPED_TRACE(n);
        auto p = ft::parse_packet(ft::ByteView(block.get(), n));
        if (n < ft::HEADER_SIZE) {
            EXPECT_FALSE(p);
            continue;
        }
        if (!fix) continue;  // random checksums may or may not match
        ASSERT_TRUE(p);
        EXPECT_EQ(p->seq, (block[0] << 8) | block[1]);
        EXPECT_EQ(p->ack, (block[2] << 8) | block[3]);
        EXPECT_EQ(p->length, (block[4] << 8) | block[5]);
        EXPECT_EQ(p->flags, block[6]);
        std::size_t present = std::min<std::size_t>(p->length, n - ft::HEADER_SIZE);
        EXPECT_EQ(p->payload, Bytes(block.get() + ft::HEADER_SIZE, block.get() + ft::HEADER_SIZE + present));
    }
}

// ---------------------------------------------------------------------------
// Checksum.

TEST(Checksum, EmptyIsAllOnes) { EXPECT_EQ(ft::checksum({}), 0xFFFF); }

TEST(Checksum, AgreesWithPlainRfc1071) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> size_of(0, 3000);
    const Bytes pool = testing_support::random_bytes(3100, 3);
    const Bytes ones(3001, 0xFF);  // every word 0xFFFF: carries at every step
    for (int i = 0; i < 2000; ++i) {
        // Every size up to 40 (odd ones included), then random sizes, each at
        // a random offset so that unaligned starts are covered.
        const std::size_t n = i <= 40 ? static_cast<std::size_t>(i) : size_of(rng);
        const std::size_t offset = rng() % 64;
        ft::ByteView data(pool.data() + offset, n);
        ASSERT_EQ(ft::checksum(data), reference_checksum(data)) << "size " << n << " offset " << offset;
        ft::ByteView all_ones(ones.data(), n);
        ASSERT_EQ(ft::checksum(all_ones), reference_checksum(all_ones)) << "all 0xFF, size " << n;
    }
}

// The built datagram carries the checksum of its own bytes (with the field
// zeroed) for payloads of every parity, so the odd header size is handled.
TEST(Checksum, BuiltDatagramsCarryTheChecksumOfTheirBytes) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::size_t> size_of(0, 3000);
    for (int i = 0; i < 1000; ++i) {
        const std::size_t n = i <= 20 ? static_cast<std::size_t>(i) : size_of(rng);
        const Bytes payload = testing_support::random_bytes(n, static_cast<unsigned>(i) + 100);
        const std::uint32_t seq = rng() & 0xFFFF, ack = rng() & 0xFFFF;
        const int flags = static_cast<int>(rng() & 0xFF);
        const Bytes d = ft::build_packet(seq, ack, flags, payload);
        ASSERT_EQ(d.size(), ft::HEADER_SIZE + n);
        Bytes zeroed = d;
        zeroed[7] = zeroed[8] = 0;
        ASSERT_EQ(ft::checksum(zeroed), reference_checksum(zeroed));
        ASSERT_EQ((d[7] << 8) | d[8], reference_checksum(zeroed)) << "payload size " << n;
        ASSERT_EQ(ft::parse_packet(d), packet(static_cast<std::uint16_t>(seq), static_cast<std::uint16_t>(ack),
                                              static_cast<std::uint16_t>(n), static_cast<std::uint8_t>(flags),
                                              payload));
    }
}

// ---------------------------------------------------------------------------
// Chunk reader.

TEST(ChunkReader, CutsFilesIntoFullChunksAndOneRemainder) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> chunks;
    };
    const Case cases[] = {
        {0, {}},
        {1, {1}},
        {1399, {1399}},
        {1400, {1400}},
        {1401, {1400, 1}},
        {2800, {1400, 1400}},
        {4201, {1400, 1400, 1400, 1}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string path = dir.file("f" + std::to_string(c.size));
        const Bytes content = testing_support::random_bytes(c.size, static_cast<unsigned>(c.size));
        testing_support::write_file(path, content);

        auto reader = ft::read_file_chunks(path);
        std::vector<std::size_t> sizes;
        Bytes joined;
        while (auto chunk = reader.next()) {
            EXPECT_EQ(chunk->first, sizes.size());
            sizes.push_back(chunk->second.size());
            joined.insert(joined.end(), chunk->second.begin(), chunk->second.end());
        }
        EXPECT_EQ(sizes, c.chunks);
        EXPECT_EQ(joined, content);
        EXPECT_FALSE(reader.next());  // stays ended
    }
}

TEST(ChunkReader, OpensTheFileAtTheFirstPull) {
    TempDir dir;
    const std::string missing = dir.file("missing");
    auto reader = ft::read_file_chunks(missing);  // constructing touches nothing
    EXPECT_THROW(reader.next(), std::system_error);

    // A file written after the reader was made is what the reader sees.
    const std::string later = dir.file("later");
    auto lazy = ft::read_file_chunks(later);
    testing_support::write_file(later, ft::as_bytes("hello"));
    auto first = lazy.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->second, text_bytes("hello"));
}

TEST(ChunkReader, ClosesTheFileAtItsEndAndWhenDropped) {
    TempDir dir;
    const std::string path = dir.file("f");
    // Larger than the reader's 64 KiB read-ahead, so the end is not reached
    // by the first pull.
    testing_support::write_file(path, testing_support::random_bytes(300'000));
    const std::size_t before = open_descriptors();
    {
        auto reader = ft::read_file_chunks(path);
        EXPECT_EQ(open_descriptors(), before);
        ASSERT_TRUE(reader.next());
        EXPECT_EQ(open_descriptors(), before + 1);
    }
    EXPECT_EQ(open_descriptors(), before);  // given up half-way

    auto reader = ft::read_file_chunks(path);
    while (reader.next()) {
    }
    EXPECT_EQ(open_descriptors(), before);  // read to the end, reader still alive
}

}  // namespace
