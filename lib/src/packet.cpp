#include "ft/packet.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <sys/stat.h>

#include <utf8.h>

#include <fmt/format.h>

#include "ft/errors.hpp"

namespace ft {

namespace {

// Big-endian field access; the one place that knows the byte order.
std::uint8_t* put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
    return p + 2;
}
std::uint16_t get_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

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
    std::uint64_t acc = 0;
    while (n >= 8) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + 4, 4);
        acc += a;
        acc += b;
        p += 8;
        n -= 8;
    }
    if (n > 0) {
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
// `payload`. The header's odd size puts the payload at an odd offset, which
// swaps the bytes of its sum.
std::uint16_t datagram_checksum(const Header& h, ByteView payload) {
    std::uint32_t odd = sum_words(payload);
    odd = ((odd & 0xFF) << 8) | (odd >> 8);
    std::uint64_t sum = std::uint64_t{h.seq} + h.ack + h.length + (std::uint32_t{h.flags} << 8) + odd;
    return static_cast<std::uint16_t>(~fold(sum));
}

}  // namespace

void check_utf8(std::string_view text) {
    auto bad = utf8::find_invalid(text.begin(), text.end());
    if (bad == text.end()) return;
    throw Utf8Error(fmt::format("el texto no es UTF-8 válido: byte 0x{:02X} en la posición {}",
                                static_cast<unsigned char>(*bad), bad - text.begin()));
}

std::uint16_t checksum(ByteView data) { return static_cast<std::uint16_t>(~sum_words(data)); }

Bytes build_packet(std::uint64_t seq, std::uint64_t ack, int flags, ByteView payload) {
    if (payload.size() > 0xFFFF)
        throw std::length_error(fmt::format("la carga útil de {} bytes no cabe en un datagrama (máximo 65535)",
                                            payload.size()));
    if (flags < 0 || flags > 0xFF)
        throw std::out_of_range(fmt::format("flags fuera de rango (0-255): {}", flags));
    Header h;
    h.seq = static_cast<std::uint16_t>(seq);
    h.ack = static_cast<std::uint16_t>(ack);
    h.length = static_cast<std::uint16_t>(payload.size());
    h.flags = static_cast<std::uint8_t>(flags);

    Bytes out(HEADER_SIZE + payload.size());
    std::uint8_t* p = put_u16(out.data(), h.seq);
    p = put_u16(p, h.ack);
    p = put_u16(p, h.length);
    *p++ = h.flags;
    p = put_u16(p, datagram_checksum(h, payload));
    static_assert(2 + 2 + 2 + 1 + 2 == HEADER_SIZE);
    if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
    return out;
}

std::optional<PacketView> parse_packet_view(ByteView data) noexcept {
    if (data.size() < HEADER_SIZE) return std::nullopt;
    const std::uint8_t* p = data.data();
    PacketView v;
    v.seq = get_u16(p);
    v.ack = get_u16(p + 2);
    v.length = get_u16(p + 4);
    v.flags = p[6];
    std::uint16_t received = get_u16(p + 7);
    std::size_t present = std::min<std::size_t>(v.length, data.size() - HEADER_SIZE);
    v.payload = data.subspan(HEADER_SIZE, present);
    if (datagram_checksum(v, v.payload) != received) return std::nullopt;
    return v;
}

std::optional<Packet> parse_packet(ByteView data) {
    auto v = parse_packet_view(data);
    if (!v) return std::nullopt;
    Packet p;
    static_cast<Header&>(p) = *v;
    p.payload.assign(v->payload.begin(), v->payload.end());
    return p;
}

Bytes create_data_packet(std::uint64_t seq, ByteView payload) { return build_packet(seq, 0, FLAG_DATA, payload); }
ByteView seal_data_packet(std::span<std::uint8_t> datagram, std::uint64_t seq) {
    if (datagram.size() < HEADER_SIZE || datagram.size() - HEADER_SIZE > 0xFFFF)
        throw std::length_error(fmt::format("un datagrama de {} bytes no admite una cabecera", datagram.size()));
    Header h;
    h.seq = static_cast<std::uint16_t>(seq);
    h.length = static_cast<std::uint16_t>(datagram.size() - HEADER_SIZE);
    h.flags = FLAG_DATA;
    const ByteView payload = datagram.subspan(HEADER_SIZE);
    std::uint8_t* p = put_u16(datagram.data(), h.seq);
    p = put_u16(p, h.ack);
    p = put_u16(p, h.length);
    *p++ = h.flags;
    put_u16(p, datagram_checksum(h, payload));
    return datagram;
}

Bytes create_ack_packet(std::uint64_t seq) { return build_packet(0, seq, FLAG_ACK); }

std::array<std::uint8_t, HEADER_SIZE> ack_datagram(std::uint16_t ack) {
    Header h;
    h.ack = ack;
    h.flags = FLAG_ACK;
    std::array<std::uint8_t, HEADER_SIZE> out{};
    put_u16(out.data() + 2, ack);
    out[6] = FLAG_ACK;
    put_u16(out.data() + 7, datagram_checksum(h, {}));
    return out;
}
Bytes create_fin_packet() { return build_packet(0, 0, FLAG_FIN); }

Bytes create_handshake_packet(std::string_view operation, std::string_view filename,
                              std::optional<std::string_view> protocol) {
    std::string text;
    text.reserve(operation.size() + filename.size() + 2 + (protocol ? protocol->size() : 0));
    text.append(operation).append("|").append(filename);
    if (protocol && !protocol->empty()) text.append("|").append(*protocol);
    check_utf8(text);
    return build_packet(0, 0, FLAG_HANDSHAKE, as_bytes(text));
}

Bytes create_error_packet(std::string_view message) {
    check_utf8(message);
    return build_packet(0, 0, FLAG_ERROR, as_bytes(message));
}

namespace {
constexpr std::size_t READ_BLOCK = 64 * 1024;
}  // namespace

ChunkReader::ChunkReader(std::string filepath, std::size_t chunk_size)
    : filepath_(std::move(filepath)), chunk_size_(chunk_size) {
    if (chunk_size_ == 0) throw std::invalid_argument("el tamaño de los trozos debe ser positivo");
}

std::optional<Chunk> ChunkReader::next() {
    if (!started_) {
        started_ = true;
        file_.open(filepath_);
    }
    Bytes chunk;
    while (chunk.size() < chunk_size_) {
        if (pos_ == end_) {
            if (!file_.is_open()) break;
            buf_.resize(std::max(READ_BLOCK, chunk_size_));
            end_ = file_.read(buf_);  // short only at the end of the file
            pos_ = 0;
            if (end_ < buf_.size()) file_.close();
            if (end_ == 0) break;
        }
        if (chunk.empty()) chunk.reserve(chunk_size_);
        const std::size_t take = std::min(chunk_size_ - chunk.size(), end_ - pos_);
        chunk.insert(chunk.end(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                     buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + take));
        pos_ += take;
    }
    if (chunk.empty()) return std::nullopt;
    return Chunk{index_++, std::move(chunk)};
}

ChunkSource::ChunkSource(const ChunkList& chunks) : list_(&chunks), total_(chunks.size()), max_chunk_(0) {
    for (const auto& c : chunks) max_chunk_ = std::max(max_chunk_, c.second.size());
}

ChunkSource::ChunkSource(InputFile& file) : file_(&file) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) throw os_error(errno, "no se pudo examinar el archivo");
    file_left_ = static_cast<std::uint64_t>(st.st_size);
    total_ = static_cast<std::size_t>((file_left_ + MAX_PAYLOAD - 1) / MAX_PAYLOAD);
}

std::size_t ChunkSource::next(std::span<std::uint8_t> out) {
    if (index_ >= total_) throw std::out_of_range("no quedan trozos por enviar");
    if (list_) {
        const Bytes& chunk = (*list_)[index_++].second;
        if (!chunk.empty()) std::memcpy(out.data(), chunk.data(), chunk.size());
        return chunk.size();
    }
    ++index_;
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(MAX_PAYLOAD, file_left_));
    for (std::size_t got = 0; got < size;) {
        if (pos_ == end_) {
            buf_.resize(READ_BLOCK);
            end_ = file_->read(buf_);
            pos_ = 0;
            if (end_ == 0) throw os_error(EIO, "el archivo se acortó mientras se enviaba");
        }
        const std::size_t take = std::min(size - got, end_ - pos_);
        std::memcpy(out.data() + got, buf_.data() + pos_, take);
        pos_ += take;
        got += take;
    }
    file_left_ -= size;
    return size;
}

}  // namespace ft
