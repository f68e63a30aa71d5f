// What a receiver's word asks of its sender, as the sender checks it: where
// to start, and which digest to end with.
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

// The digest a sender hashes until the receiver's word says which it wants:
// XXH3-128 when offered, which costs next to nothing, else SHA-256 when
// offered; none when no digest was offered.
std::optional<DigestKind> first_digest(const Offer& offered);

// The digest a word asked for among those `offered`: SHA-256 when it asked
// for it, XXH3-128 when it asked for that alone; none otherwise. Receivers
// read the FIN by the same rule.
std::optional<DigestKind> requested_digest(const Offer& offered, const WordRequest& request);

// Hashes `source` as the receiver's word asked, once it has been heard: the
// sender hashes one kind from the start, and goes back over what it read
// when the word asks for the other.
void hash_as_requested(ChunkSource& source, const ReceiverProof& proof, const Offer& offered);

// What the sender's FIN carries: the digest of every chunk when the
// receiver has shown the proof and asked for that kind (a stranger could
// otherwise hand it a digest of its own); none otherwise.
std::optional<Digest> fin_digest(ChunkSource& source, const ReceiverProof& proof, const Offer& offered);

}  // namespace ft
