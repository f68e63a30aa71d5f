// The datagram format: a 9-byte big-endian header followed by the payload.
//
//   0       2       4       6    7       9
//   +-------+-------+-------+----+-------+------------------+
//   |  seq  |  ack  |length |flag|cksum  | payload (length) |
//   +-------+-------+-------+----+-------+------------------+
//
// The checksum is the RFC 1071 Internet checksum over the header (checksum
// field zero) and the payload. Everything here is stateless except the chunk
// reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ft/file.hpp"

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

std::uint16_t checksum(ByteView data);

// Builds one datagram. `seq` and `ack` are reduced modulo 65536. Throws
// std::length_error for a payload over 65535 bytes and std::out_of_range for
// `flags` outside 0..255.
Bytes build_packet(std::uint64_t seq, std::uint64_t ack, int flags, ByteView payload = {});

// Absent for a datagram shorter than the header or with a wrong checksum.
// Never throws and never reads past `data`.
std::optional<PacketView> parse_packet_view(ByteView data) noexcept;
std::optional<Packet> parse_packet(ByteView data);

// The ACK datagram for `ack`, built in place: receivers send one per datagram.
std::array<std::uint8_t, HEADER_SIZE> ack_datagram(std::uint16_t ack);

Bytes create_data_packet(std::uint64_t seq, ByteView payload);
// Turns `datagram`, whose payload already sits after HEADER_SIZE bytes of
// room, into the DATA datagram for `seq` by writing its header in place; the
// senders read file data straight into their window's buffers this way.
// Throws std::length_error when it is shorter than the header or its payload
// is over 65535 bytes.
ByteView seal_data_packet(std::span<std::uint8_t> datagram, std::uint64_t seq);
Bytes create_ack_packet(std::uint64_t seq);
Bytes create_fin_packet();
// "{operation}|{filename}|{protocol}", or without the last field when the
// protocol is absent or empty. Throws Utf8Error for a text that is not UTF-8.
Bytes create_handshake_packet(std::string_view operation, std::string_view filename,
                              std::optional<std::string_view> protocol = std::nullopt);
Bytes create_error_packet(std::string_view message);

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

using Chunk = std::pair<std::size_t, Bytes>;
using ChunkList = std::vector<Chunk>;

// A lazy sequence of (index, chunk) pairs over a file. The file is opened at
// the first next() and closed at its end, on a read failure, or when the
// reader is destroyed. Every chunk but the last holds exactly `chunk_size`
// bytes; an empty file yields nothing. The file is read 64 KiB at a time, so
// a file of small chunks does not cost a system call per chunk. Throws
// std::system_error when the file cannot be opened or read.
class ChunkReader {
public:
    explicit ChunkReader(std::string filepath, std::size_t chunk_size = MAX_PAYLOAD);
    std::optional<Chunk> next();

private:
    std::string filepath_;
    std::size_t chunk_size_;
    std::size_t index_ = 0;
    bool started_ = false;
    InputFile file_;
    Bytes buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

inline ChunkReader read_file_chunks(std::string filepath, std::size_t chunk_size = MAX_PAYLOAD) {
    return ChunkReader(std::move(filepath), chunk_size);
}

// What a sender transmits, handed out one payload at a time as each chunk is
// first sent, so that a transfer holds its window and never the whole file.
// Either a caller's chunk list (borrowed, taken in its order, sizes as they
// are) or an open file cut into MAX_PAYLOAD pieces; the file's size when the
// source is made fixes how many chunks there are, so a sender can announce the
// count before reading anything.
class ChunkSource {
public:
    explicit ChunkSource(const ChunkList& chunks);
    // Borrows `file`, which must stay open while the source is used. Throws
    // std::system_error when its size cannot be read.
    explicit ChunkSource(InputFile& file);

    std::size_t total() const { return total_; }
    // The largest payload next() can write.
    std::size_t max_chunk() const { return max_chunk_; }
    // Writes the next chunk's payload to the start of `out` (max_chunk() bytes
    // or more) and returns its size. Throws std::system_error when the file
    // cannot be read or ends before the size it had when the source was made.
    std::size_t next(std::span<std::uint8_t> out);

private:
    const ChunkList* list_ = nullptr;
    InputFile* file_ = nullptr;
    std::uint64_t file_left_ = 0;  // bytes still to hand out
    std::size_t total_ = 0;
    std::size_t max_chunk_ = MAX_PAYLOAD;
    std::size_t index_ = 0;
    Bytes buf_;  // read-ahead: one read per 64 KiB, not per chunk
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

}  // namespace ft
