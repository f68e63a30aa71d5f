// Any bytes at all: parsing must neither crash nor read past them, and what
// parses must build back to the same header and payload, also under a proof
// (its key taken from the bytes' own header); an offer or a word's request
// read from the bytes, or from a datagram's payload, builds back to one that
// reads the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ft/packet.hpp"

namespace {
void check_offer(ft::ByteView payload) {
    const auto offer = ft::parse_offer(payload);
    if (offer && ft::parse_offer(ft::build_offer(*offer)) != offer) std::abort();
    const auto request = ft::parse_request(payload);
    if (request && ft::parse_request(ft::build_request(*request)) != request) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ft::ByteView bytes(data, size);
    check_offer(bytes);
    auto view = ft::parse_packet_view(bytes);
    auto packet = ft::parse_packet(bytes);
    if (view.has_value() != packet.has_value()) std::abort();
    // A key that makes the bytes parse under a proof: with the right tag it
    // is a proven datagram of either side, and builds back the same.
    if (size >= ft::HEADER_SIZE) {
        const std::uint32_t value = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                                    (std::uint32_t{data[5]} << 8) | data[6];
        const ft::Proof proof = ft::Proof::of(value);
        const auto proven = ft::parse_proven(bytes, proof, ft::Side::receiver);
        const auto under_key = ft::parse_packet_view(bytes, proof.key);
        if (proven && (!under_key || proven->seq != proof.tag)) std::abort();
        if (proven && proven->payload.size() == proven->length && size == ft::HEADER_SIZE + proven->length) {
            ft::Bytes again = ft::build_packet(proven->seq, proven->ack, proven->flags, proven->payload, proof.key);
            if (std::memcmp(again.data(), data, size) != 0) std::abort();
        }
    }
    if (!packet) return 0;
    check_offer(packet->payload);
    if (packet->payload.size() > packet->length || ft::HEADER_SIZE + packet->payload.size() > size) std::abort();
    // When the datagram is exactly as long as it says, building it again
    // gives the very same bytes.
    if (packet->payload.size() == packet->length && size == ft::HEADER_SIZE + packet->length) {
        ft::Bytes again = ft::build_packet(packet->seq, packet->ack, packet->flags, packet->payload);
        if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
    }
    return 0;
}
