// The datagram format: a 9-byte big-endian header followed by the payload.
//
//   0       2       4       6    7       9
//   +-------+-------+-------+----+-------+------------------+
//   |  seq  |  ack  |length |flag|cksum  | payload (length) |
//   +-------+-------+-------+----+-------+------------------+
//
// The checksum is the RFC 1071 Internet checksum over the header (checksum
// field zero) and the payload. Also the text a HANDSHAKE carries, the offer
// an acceptance carries and the proof a recognised transfer's datagrams
// carry. Everything here is stateless.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ft {

inline constexpr std::size_t HEADER_SIZE = 9;
inline constexpr std::size_t MAX_PAYLOAD = 1400;
inline constexpr std::size_t MAX_PACKET_SIZE = HEADER_SIZE + MAX_PAYLOAD;
inline constexpr std::uint32_t MAX_SEQ = 65536;

inline constexpr std::uint8_t FLAG_DATA = 0x01;
inline constexpr std::uint8_t FLAG_ACK = 0x02;
inline constexpr std::uint8_t FLAG_FIN = 0x04;
inline constexpr std::uint8_t FLAG_HANDSHAKE = 0x08;
inline constexpr std::uint8_t FLAG_ERROR = 0x10;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// What the datagrams of a recognised transfer carry to show that they belong
// to it, made from the per-transfer value its acceptance offered: the high
// half as a tag in the one header field the kind leaves at zero (the ack of
// DATA, FIN and ERROR, which the sender sends; the seq of the receiver's
// ACKs), the low half as a key summed into the checksum as one more header
// word, the way UDP sums its pseudo-header. A datagram without them fails
// the checksum or the tag, so a stranger who has seen none of the transfer
// must guess 32 bits to have one taken. The default, no proof, makes and
// reads today's datagrams.
struct Proof {
    std::uint16_t tag = 0;
    std::uint16_t key = 0;

    static constexpr Proof of(std::uint32_t value) {
        return {static_cast<std::uint16_t>(value >> 16), static_cast<std::uint16_t>(value)};
    }
    // A key of 0 or 0xFFFF (both zero in one's-complement arithmetic) would
    // leave every checksum as it is without proof.
    static constexpr bool usable(std::uint32_t value) {
        const auto key = static_cast<std::uint16_t>(value);
        return key != 0 && key != 0xFFFF;
    }
    friend bool operator==(const Proof&, const Proof&) = default;
};

// Which end sent a datagram, which says where its proof's tag rides.
enum class Side { sender, receiver };

// The header fields of a parsed datagram; `length` is the header's value as
// received, which may exceed the payload actually present.
struct Header {
    std::uint16_t seq = 0;
    std::uint16_t ack = 0;
    std::uint16_t length = 0;
    std::uint8_t flags = 0;
};

// A parsed datagram that owns its payload.
struct Packet : Header {
    Bytes payload;
    // Spelled out: a defaulted one would be deleted, since Header has no ==.
    friend bool operator==(const Packet& a, const Packet& b) {
        return a.seq == b.seq && a.ack == b.ack && a.length == b.length && a.flags == b.flags &&
               a.payload == b.payload;
    }
};

// A parsed datagram whose payload points into the caller's buffer; used on the
// hot paths so that no datagram costs an allocation.
struct PacketView : Header {
    ByteView payload;
};

// A text that is not valid UTF-8; the message names the bad byte and its position.
class Utf8Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws Utf8Error unless `text` is valid UTF-8.
void check_utf8(std::string_view text);

// `key` starts the sum in place of 0 (see Proof).
std::uint16_t checksum(ByteView data, std::uint16_t key = 0);

// Builds one datagram, its checksum summed with `key`. `seq` and `ack` are
// reduced modulo 65536. Throws std::length_error for a payload over 65535
// bytes and std::out_of_range for `flags` outside 0..255.
Bytes build_packet(std::uint64_t seq, std::uint64_t ack, int flags, ByteView payload = {},
                   std::uint16_t key = 0);

// Absent for a datagram shorter than the header or with a wrong checksum
// (summed with `key`). Never throws and never reads past `data`.
std::optional<PacketView> parse_packet_view(ByteView data, std::uint16_t key = 0) noexcept;
std::optional<Packet> parse_packet(ByteView data);
// Absent also for a datagram that does not show `proof` as `from` shows it.
std::optional<PacketView> parse_proven(ByteView data, const Proof& proof, Side from) noexcept;

// The ACK datagram for `ack`, built in place: receivers send one per datagram.
std::array<std::uint8_t, HEADER_SIZE> ack_datagram(std::uint16_t ack, const Proof& proof = {});
// A datagram of no kind that only shows `proof` as a receiver does: its word
// that it took up the offer. It acknowledges nothing, and a peer that does
// not know it passes it over like any datagram of no kind. Its `ack` field
// carries `window`, the receiver's reorder buffer in datagrams when the
// offer had a WINDOW entry, 0 (the fixed window) otherwise.
std::array<std::uint8_t, HEADER_SIZE> proof_datagram(const Proof& proof, std::uint16_t window = 0);

Bytes create_data_packet(std::uint64_t seq, ByteView payload);
// Turns `datagram`, whose payload already sits after HEADER_SIZE bytes of
// room, into the DATA datagram for `seq` by writing its header in place; the
// senders read file data straight into their window's buffers this way, and
// seal it again when the proof it must show changes. Throws
// std::length_error when it is shorter than the header or its payload is
// over 65535 bytes.
ByteView seal_data_packet(std::span<std::uint8_t> datagram, std::uint64_t seq, const Proof& proof = {});
Bytes create_ack_packet(std::uint64_t seq);
// `seq`: selective repeat's FIN carries the chunk count there. `payload`:
// the file's digest, for a receiver that asked for it.
Bytes create_fin_packet(std::uint64_t seq = 0, const Proof& proof = {}, ByteView payload = {});
// "{operation}|{filename}|{protocol}", or without the last field when the
// protocol is absent or empty. Throws Utf8Error for a text that is not UTF-8.
Bytes create_handshake_packet(std::string_view operation, std::string_view filename,
                              std::optional<std::string_view> protocol = std::nullopt);
Bytes create_error_packet(std::string_view message, const Proof& proof = {});

// What a HANDSHAKE's text asks for, as create_handshake_packet writes it.
struct HandshakeRequest {
    std::string operation;
    std::string filename;
    std::string protocol = "stop_and_wait";  // when the text has no third field
};
// The operation ends at the first bar and the protocol starts after the last,
// so a file name may contain bars. Never throws for any text.
HandshakeRequest parse_handshake(std::string_view text);

// What a server offers in its acceptance: the ACK that accepts a HANDSHAKE
// carries it as its payload, which a client that reads nothing there never
// looks at. A version, then entries a client skips when it does not know
// their type, so that a later entry needs no new version:
//
//   0   1   2       3      4      5
//   +---+---+-------+------+------+----------------+------
//   |'F'|'T'|version| type |length| value (length) | type ...
//   +---+---+-------+------+------+----------------+------
inline constexpr std::uint8_t OFFER_MAGIC[2] = {'F', 'T'};
inline constexpr std::uint8_t OFFER_VERSION = 1;
// Every datagram of the transfer comes from the address (host and port) that
// sent the acceptance; no value.
inline constexpr std::uint8_t OFFER_SAME_PORT = 1;
// The transfer's value for Proof: four bytes, big-endian, Proof::usable.
inline constexpr std::uint8_t OFFER_PROOF = 2;
// The most datagrams the server's selective-repeat sender will have
// outstanding for a client that shows the proof: two bytes, big-endian,
// MIN_OFFERED_WINDOW..MAX_OFFERED_WINDOW.
inline constexpr std::uint8_t OFFER_WINDOW = 3;
// The fixed window every peer gets without negotiation; a window never
// goes below it.
inline constexpr std::uint16_t MIN_OFFERED_WINDOW = 16;
// Selective repeat tells a window's numbers from the previous window's only
// while both fit in the 65536 sequence numbers.
inline constexpr std::uint16_t MAX_OFFERED_WINDOW = 32768;

// The file's size in bytes when the transfer starts: eight bytes, big-endian.
inline constexpr std::uint8_t OFFER_SIZE = 4;
// The sender can end with the SHA-256 of the file's bytes in its FIN; no value.
inline constexpr std::uint8_t OFFER_DIGEST = 5;
// The sender can start at a byte the receiver names in its word; no value.
inline constexpr std::uint8_t OFFER_RESUME = 6;
// The sender can end with the XXH3-128 of the file's bytes in its FIN, a
// digest cheap enough for line rate; no value.
inline constexpr std::uint8_t OFFER_XXH3 = 7;

struct Offer {
    bool same_port = false;
    std::optional<std::uint32_t> proof{};
    std::optional<std::uint16_t> window{};
    std::optional<std::uint64_t> size{};
    bool digest = false;  // SHA-256
    bool resume = false;
    bool xxh3 = false;
    friend bool operator==(const Offer&, const Offer&) = default;
};

// The acceptance's payload for `offer`: the header even with no entry.
Bytes build_offer(const Offer& offer);
// Absent for anything that is not a whole offer of this version (an empty
// payload, a wrong magic, another version, a truncated entry, a known entry
// of the wrong length, a proof value that is not usable): a client then
// takes nothing up. Never throws and never reads past `payload`.
std::optional<Offer> parse_offer(ByteView payload) noexcept;
// The ACK that accepts a HANDSHAKE, carrying `offer`.
Bytes create_acceptance_packet(const Offer& offer);

// What a receiver that took PROOF up asks of the sender, in its word's
// payload: the offer's layout ('F' 'T' 1, then entries), with entries of
// its own. Asking nothing is the empty payload, the word as it always was.
// Send the SHA-256 of the file's bytes with the FIN; no value.
inline constexpr std::uint8_t WORD_DIGEST = 5;
// Start at this byte, a multiple of MAX_PAYLOAD: eight bytes, big-endian.
inline constexpr std::uint8_t WORD_START = 6;
// Send the XXH3-128 of the file's bytes with the FIN; no value. A word that
// asks for both digests gets the SHA-256.
inline constexpr std::uint8_t WORD_XXH3 = 7;

struct WordRequest {
    bool digest = false;  // SHA-256
    std::optional<std::uint64_t> start{};
    bool xxh3 = false;
    bool empty() const { return !digest && !start && !xxh3; }
    friend bool operator==(const WordRequest&, const WordRequest&) = default;
};

// The word's payload for `request`: empty when it asks nothing.
Bytes build_request(const WordRequest& request);
// Asks nothing for an empty payload; absent for anything that is not a whole
// request of this version (as parse_offer). Entries of unknown types are
// skipped. Never throws and never reads past `payload`.
std::optional<WordRequest> parse_request(ByteView payload) noexcept;
// The receiver's word showing `proof` (see proof_datagram), with `request`
// as its payload: proof_datagram's bytes when it asks nothing.
Bytes word_datagram(const Proof& proof, std::uint16_t window, const WordRequest& request);

inline bool is_data(const Header& p) { return (p.flags & FLAG_DATA) != 0; }
inline bool is_ack(const Header& p) { return (p.flags & FLAG_ACK) != 0; }
inline bool is_fin(const Header& p) { return (p.flags & FLAG_FIN) != 0; }
inline bool is_handshake(const Header& p) { return (p.flags & FLAG_HANDSHAKE) != 0; }
inline bool is_error(const Header& p) { return (p.flags & FLAG_ERROR) != 0; }

inline std::string_view as_text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace ft
