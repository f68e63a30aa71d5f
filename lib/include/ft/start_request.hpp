// A receiver's request to start past the beginning, as a sender checks it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "ft/chunks.hpp"
#include "ft/packet.hpp"
#include "ft/proof.hpp"

namespace ft {

struct StartRequest {
    std::optional<std::size_t> chunk;    // where to start: absent for the beginning
    std::optional<std::string> refusal;  // why the request cannot be served
};

// The chunk the receiver's word asked to start at, when `offered` had RESUME:
// none when it asked for none, or for byte 0. A start that is not a multiple
// of MAX_PAYLOAD or lies past `source`'s end is refused, with the reason to
// tell the receiver.
StartRequest requested_start(const ChunkSource& source, const ReceiverProof& proof, const Offer& offered);

}  // namespace ft
