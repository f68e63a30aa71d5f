/*
 * Builds and reads the protocol's datagrams. Builders end in write_header(), which lays out seq,
 * ack, length, flags and a checksum in nine big-endian bytes; parse_packet_view() reverses that
 * and refuses a datagram whose checksum does not match. A Proof ties datagrams to a transfer in
 * two ways: its key is mixed into the checksum without being sent, and its tag travels in ack from
 * the sending side and in seq from the receiving side. Offers and requests are payloads made of
 * type, length and value entries, which for_each_entry() walks for both parsers.
 */
#include "ft/packet.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <utf8.h>

#include <fmt/format.h>

namespace ft {

namespace {

// Big-endian field access; the one place that knows the byte order.
std::uint8_t* put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
    // Returns the position after the field, so that calls can be chained through the header.
    return p + 2;
}
std::uint16_t get_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void put_u64(Bytes& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
std::uint64_t get_u64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// Walks the entries of an offer-shaped payload ('F' 'T' 1, then type,
// length, value), calling `entry(type, value)` for each; false for a
// payload that is not whole, or as soon as `entry` returns false.
template <typename Entry>
bool for_each_entry(ByteView payload, Entry entry) noexcept {
    constexpr std::size_t HEAD = 3;  // magic and version
    if (payload.size() < HEAD || payload[0] != OFFER_MAGIC[0] || payload[1] != OFFER_MAGIC[1] ||
        payload[2] != OFFER_VERSION)
        return false;
    std::size_t at = HEAD;
    while (at < payload.size()) {
        // An entry needs at least its type and length bytes; a single leftover byte makes the
        // payload broken.
        if (payload.size() - at < 2) return false;
        const std::uint8_t type = payload[at];
        const std::size_t length = payload[at + 1];
        at += 2;
        // Compared with what remains before the value is cut out: a length of 4 with 3 bytes left
        // is refused.
        if (payload.size() - at < length) return false;
        if (!entry(type, payload.subspan(at, length))) return false;
        at += length;
    }
    // The head alone is a whole payload with no entries.
    return true;
}

Bytes entries_head() { return Bytes{OFFER_MAGIC[0], OFFER_MAGIC[1], OFFER_VERSION}; }

// Adds the carries back into the low 16 bits until none is left. One pass may not do: 0x1FFFF
// becomes 0x10000 and then 1. A sum that is not zero never folds to zero.
std::uint32_t fold(std::uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint32_t>(sum);
}

// One's-complement sum of `data` read as big-endian 16-bit words, a zero byte
// padding an odd length; 0 only when every byte is 0. Native 32-bit words are
// summed and the result swapped once: the one's-complement sum does not care
// about byte order (RFC 1071, 2.B).
std::uint32_t sum_words(ByteView data) {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    // 64 bits let the carries of the 32-bit additions pile up in the upper half until fold()
    // brings them back.
    std::uint64_t acc = 0;
    while (n >= 8) {
        std::uint32_t a, b;
        // memcpy because the data may start at any address, where a direct 32-bit read would need
        // alignment.
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + 4, 4);
        acc += a;
        acc += b;
        p += 8;
        n -= 8;
    }
    if (n > 0) {
        // The zeros pad the last bytes to two full words. Bytes 01 02 03 count as 0x0102 + 0x0300
        // = 0x0402.
        std::uint8_t tail[8] = {};
        std::memcpy(tail, p, n);
        std::uint32_t a, b;
        std::memcpy(&a, tail, 4);
        std::memcpy(&b, tail + 4, 4);
        acc += a;
        acc += b;
    }
    std::uint32_t sum = fold(acc);
    if constexpr (std::endian::native == std::endian::little)
        sum = ((sum & 0xFF) << 8) | (sum >> 8);
    return sum;
}

// The checksum of a header with these fields (checksum field zero) followed by
// `payload`, with `key` as one more word. The header's odd size puts the
// payload at an odd offset, which swaps the bytes of its sum.
std::uint16_t datagram_checksum(const Header& h, ByteView payload, std::uint16_t key) {
    std::uint32_t odd = sum_words(payload);
    // The payload starts at offset 9, in the low half of a word. A lone byte 0x41 sums to 0x4100
    // and has to count as 0x0041.
    odd = ((odd & 0xFF) << 8) | (odd >> 8);
    // The flags byte is at offset 6, the high half of its word, hence the shift; the low half
    // belongs to the checksum field, taken as zero.
    std::uint64_t sum = std::uint64_t{h.seq} + h.ack + h.length + (std::uint32_t{h.flags} << 8) + odd + key;
    return static_cast<std::uint16_t>(~fold(sum));
}

// Writes the header for `h` and `payload` into the HEADER_SIZE bytes at `out`:
// the one place that lays out the fields.
void write_header(std::uint8_t* out, const Header& h, ByteView payload, std::uint16_t key = 0) {
    std::uint8_t* p = put_u16(out, h.seq);
    p = put_u16(p, h.ack);
    p = put_u16(p, h.length);
    *p++ = h.flags;
    put_u16(p, datagram_checksum(h, payload, key));
    static_assert(2 + 2 + 2 + 1 + 2 == HEADER_SIZE);
}

}  // namespace

void check_utf8(std::string_view text) {
    auto bad = utf8::find_invalid(text.begin(), text.end());
    if (bad == text.end()) return;
    // The position counts bytes from the start of the text, not characters.
    throw Utf8Error(fmt::format("el texto no es UTF-8 válido: byte 0x{:02X} en la posición {}",
                                static_cast<unsigned char>(*bad), bad - text.begin()));
}

std::uint16_t checksum(ByteView data, std::uint16_t key) {
    return static_cast<std::uint16_t>(~fold(std::uint64_t{sum_words(data)} + key));
}

Bytes build_packet(std::uint64_t seq, std::uint64_t ack, int flags, ByteView payload, std::uint16_t key) {
    // The length field has 16 bits, so a larger payload is refused instead of being cut.
    if (payload.size() > 0xFFFF)
        throw std::length_error(fmt::format("la carga útil de {} bytes no cabe en un datagrama (máximo 65535)",
                                            payload.size()));
    if (flags < 0 || flags > 0xFF)
        throw std::out_of_range(fmt::format("flags fuera de rango (0-255): {}", flags));
    Header h;
    // Sequence numbers wrap, unlike length and flags, which are checked above: 65537 goes out as
    // 1.
    h.seq = static_cast<std::uint16_t>(seq);
    h.ack = static_cast<std::uint16_t>(ack);
    h.length = static_cast<std::uint16_t>(payload.size());
    h.flags = static_cast<std::uint8_t>(flags);

    Bytes out(HEADER_SIZE + payload.size());
    write_header(out.data(), h, payload, key);
    // An empty view may have a null pointer, which memcpy must not be given.
    if (!payload.empty()) std::memcpy(out.data() + HEADER_SIZE, payload.data(), payload.size());
    return out;
}

// The payload returned is a view into `data`, valid only as long as that buffer is.
std::optional<PacketView> parse_packet_view(ByteView data, std::uint16_t key) noexcept {
    if (data.size() < HEADER_SIZE) return std::nullopt;
    const std::uint8_t* p = data.data();
    PacketView v;
    v.seq = get_u16(p);
    v.ack = get_u16(p + 2);
    v.length = get_u16(p + 4);
    v.flags = p[6];
    std::uint16_t received = get_u16(p + 7);
    // Bytes beyond the stated length are left out of both payload and checksum. If fewer arrived
    // than stated, the checksum is taken over those present together with the full length field,
    // so a cut datagram normally fails it.
    std::size_t present = std::min<std::size_t>(v.length, data.size() - HEADER_SIZE);
    v.payload = data.subspan(HEADER_SIZE, present);
    if (datagram_checksum(v, v.payload, key) != received) return std::nullopt;
    return v;
}

std::optional<PacketView> parse_proven(ByteView data, const Proof& proof, Side from) noexcept {
    auto v = parse_packet_view(data, proof.key);
    // The tag is looked for in the field its side does not use for numbering: ack for data from
    // the sender, seq for what the receiver returns.
    if (v && (from == Side::sender ? v->ack : v->seq) != proof.tag) return std::nullopt;
    return v;
}

// Copies the payload, so the Packet can outlive the receive buffer.
std::optional<Packet> parse_packet(ByteView data) {
    auto v = parse_packet_view(data);
    if (!v) return std::nullopt;
    Packet p;
    static_cast<Header&>(p) = *v;
    p.payload.assign(v->payload.begin(), v->payload.end());
    return p;
}

Bytes create_data_packet(std::uint64_t seq, ByteView payload) { return build_packet(seq, 0, FLAG_DATA, payload); }
// Writes the header in place, in front of a payload the caller has already put at HEADER_SIZE. The
// payload must be final by then, since the checksum covers it.
ByteView seal_data_packet(std::span<std::uint8_t> datagram, std::uint64_t seq, const Proof& proof) {
    // The first test must come first: for a smaller datagram the subtraction in the second would
    // wrap around.
    if (datagram.size() < HEADER_SIZE || datagram.size() - HEADER_SIZE > 0xFFFF)
        throw std::length_error(fmt::format("un datagrama de {} bytes no admite una cabecera", datagram.size()));
    Header h;
    h.seq = static_cast<std::uint16_t>(seq);
    h.ack = proof.tag;
    h.length = static_cast<std::uint16_t>(datagram.size() - HEADER_SIZE);
    h.flags = FLAG_DATA;
    write_header(datagram.data(), h, datagram.subspan(HEADER_SIZE), proof.key);
    return datagram;
}

Bytes create_ack_packet(std::uint64_t seq) { return build_packet(0, seq, FLAG_ACK); }

// Comes from the receiving side, so the tag goes in seq. A fixed array avoids an allocation for
// each acknowledgment.
std::array<std::uint8_t, HEADER_SIZE> ack_datagram(std::uint16_t ack, const Proof& proof) {
    Header h;
    h.seq = proof.tag;
    h.ack = ack;
    h.flags = FLAG_ACK;
    std::array<std::uint8_t, HEADER_SIZE> out;
    write_header(out.data(), h, {}, proof.key);
    return out;
}
std::array<std::uint8_t, HEADER_SIZE> proof_datagram(const Proof& proof, std::uint16_t window) {
    Header h;
    h.seq = proof.tag;
    // With no data to acknowledge, ack carries the window.
    h.ack = window;
    std::array<std::uint8_t, HEADER_SIZE> out;
    write_header(out.data(), h, {}, proof.key);
    return out;
}

Bytes create_fin_packet(std::uint64_t seq, const Proof& proof, ByteView payload) {
    return build_packet(seq, proof.tag, FLAG_FIN, payload, proof.key);
}

Bytes create_handshake_packet(std::string_view operation, std::string_view filename,
                              std::optional<std::string_view> protocol) {
    std::string text;
    text.reserve(operation.size() + filename.size() + 2 + (protocol ? protocol->size() : 0));
    text.append(operation).append("|").append(filename);
    // An empty protocol is treated as an absent one, so no trailing separator is written.
    if (protocol && !protocol->empty()) text.append("|").append(*protocol);
    // Checked once joined, so the position in an error counts from the start of the whole text,
    // separators included.
    check_utf8(text);
    return build_packet(0, 0, FLAG_HANDSHAKE, as_bytes(text));
}

Bytes create_error_packet(std::string_view message, const Proof& proof) {
    check_utf8(message);
    return build_packet(0, proof.tag, FLAG_ERROR, as_bytes(message), proof.key);
}

// The first separator ends the operation and the last one starts the protocol, so the name between
// them may hold others: "get|a|b|sr" gives "get", "a|b" and "sr".
HandshakeRequest parse_handshake(std::string_view text) {
    HandshakeRequest r;
    const auto first = text.find('|');
    if (first == std::string_view::npos) {
        r.operation = text;
        return r;
    }
    r.operation = text.substr(0, first);
    const auto rest = text.substr(first + 1);
    const auto last = rest.rfind('|');
    if (last == std::string_view::npos) {
        r.filename = rest;
    } else {
        r.filename = rest.substr(0, last);
        r.protocol = rest.substr(last + 1);
    }
    return r;
}

// Writes an entry just for what is set, so an absent value costs no bytes and the reader's
// optional stays empty.
Bytes build_offer(const Offer& offer) {
    Bytes out = entries_head();
    if (offer.same_port) {
        out.push_back(OFFER_SAME_PORT);
        out.push_back(0);  // the entry's length: SAME_PORT carries no value
    }
    if (offer.proof) {
        out.push_back(OFFER_PROOF);
        out.push_back(4);
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(*offer.proof >> shift));
    }
    if (offer.window) {
        out.push_back(OFFER_WINDOW);
        out.push_back(2);
        // Most significant byte first: a window of 300 becomes 1, 44.
        out.push_back(static_cast<std::uint8_t>(*offer.window >> 8));
        out.push_back(static_cast<std::uint8_t>(*offer.window));
    }
    if (offer.size) {
        out.push_back(OFFER_SIZE);
        out.push_back(8);
        put_u64(out, *offer.size);
    }
    // These entries have no value: being there is the whole message.
    for (const auto& [on, type] : {std::pair{offer.digest, OFFER_DIGEST}, std::pair{offer.resume, OFFER_RESUME},
                                   std::pair{offer.xxh3, OFFER_XXH3}})
        if (on) out.insert(out.end(), {type, 0});
    return out;
}

std::optional<Offer> parse_offer(ByteView payload) noexcept {
    Offer offer;
    // Fields are filled before their entry is judged. That does no harm, since one refused entry
    // discards the whole offer. If a type is repeated, the last value stays.
    const bool whole = for_each_entry(payload, [&](std::uint8_t type, ByteView value) {
        switch (type) {
            case OFFER_SAME_PORT:
                offer.same_port = true;
                return value.empty();
            case OFFER_PROOF: {
                if (value.size() != 4) return false;
                // Joins two 16-bit halves: bytes 0, 1, 0, 2 give 65538.
                const std::uint32_t v = (std::uint32_t{get_u16(&value[0])} << 16) | get_u16(&value[2]);
                offer.proof = v;
                return Proof::usable(v);
            }
            case OFFER_WINDOW: {
                if (value.size() != 2) return false;
                const std::uint16_t w = get_u16(&value[0]);
                offer.window = w;
                // A window outside the limits refuses the whole offer; it is not clamped.
                return w >= MIN_OFFERED_WINDOW && w <= MAX_OFFERED_WINDOW;
            }
            case OFFER_SIZE:
                if (value.size() != 8) return false;
                offer.size = get_u64(value.data());
                return true;
            case OFFER_DIGEST:
                offer.digest = true;
                return value.empty();
            case OFFER_RESUME:
                offer.resume = true;
                return value.empty();
            case OFFER_XXH3:
                offer.xxh3 = true;
                return value.empty();
        }
        return true;  // a later entry: skipped by its length
    });
    if (!whole) return std::nullopt;
    return offer;
}

Bytes create_acceptance_packet(const Offer& offer) { return build_packet(0, 0, FLAG_ACK, build_offer(offer)); }

Bytes build_request(const WordRequest& request) {
    // Asking for nothing gives an empty payload without even the head, which parse_request() reads
    // back as an empty request. An offer, by contrast, always has its head.
    if (request.empty()) return {};
    Bytes out = entries_head();
    if (request.digest) out.insert(out.end(), {WORD_DIGEST, 0});
    if (request.start) {
        out.insert(out.end(), {WORD_START, 8});
        put_u64(out, *request.start);
    }
    if (request.xxh3) out.insert(out.end(), {WORD_XXH3, 0});
    return out;
}

std::optional<WordRequest> parse_request(ByteView payload) noexcept {
    WordRequest request;
    if (payload.empty()) return request;
    const bool whole = for_each_entry(payload, [&](std::uint8_t type, ByteView value) {
        switch (type) {
            case WORD_DIGEST:
                request.digest = true;
                return value.empty();
            case WORD_START:
                if (value.size() != 8) return false;
                request.start = get_u64(value.data());
                return true;
            case WORD_XXH3:
                request.xxh3 = true;
                return value.empty();
        }
        // An unknown type is skipped by its length, so it does not spoil the entries around it.
        return true;
    });
    if (!whole) return std::nullopt;
    return request;
}

// The tag is in seq, as in the other datagrams of the receiving side, and ack holds the window.
Bytes word_datagram(const Proof& proof, std::uint16_t window, const WordRequest& request) {
    return build_packet(proof.tag, window, 0, build_request(request), proof.key);
}

}  // namespace ft
