// Any bytes at all: parsing must neither crash nor read past them, and what
// parses must build back to the same header and payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ft/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ft::ByteView bytes(data, size);
    auto view = ft::parse_packet_view(bytes);
    auto packet = ft::parse_packet(bytes);
    if (view.has_value() != packet.has_value()) std::abort();
    if (!packet) return 0;
    if (packet->payload.size() > packet->length || ft::HEADER_SIZE + packet->payload.size() > size) std::abort();
    // When the datagram is exactly as long as it says, building it again
    // gives the very same bytes.
    if (packet->payload.size() == packet->length && size == ft::HEADER_SIZE + packet->length) {
        ft::Bytes again = ft::build_packet(packet->seq, packet->ack, packet->flags, packet->payload);
        if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
    }
    return 0;
}
