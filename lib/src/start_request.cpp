/*
 * Settles what a receiver gets of what it asked for: where the data starts and which digest closes
 * it. A request counts only where the offer included it, and the digest functions also wait until
 * the proof is shown.
 */
#include "ft/start_request.hpp"

#include <fmt/format.h>

namespace ft {

// An empty result means no change of start; asking for byte 0 counts as not asking.
StartRequest requested_start(const ChunkSource& source, const ReceiverProof& proof, const Offer& offered) {
    const auto start = proof.request().start;
    if (!offered.resume || !start || *start == 0) return {};
    // Only whole chunks can be skipped: if MAX_PAYLOAD were 1000, 3000 would give chunk 3 and 3500
    // a refusal. A start equal to the size passes.
    if (*start % MAX_PAYLOAD != 0 || *start > source.size())
        return {std::nullopt,
                fmt::format("Posición de inicio no válida: {} (debe ser múltiplo de {} y no pasar de {} bytes)",
                            *start, MAX_PAYLOAD, source.size())};
    return {static_cast<std::size_t>(*start / MAX_PAYLOAD), std::nullopt};
}

std::optional<DigestKind> first_digest(const Offer& offered) {
    if (offered.xxh3) return DigestKind::xxh3_128;
    if (offered.digest) return DigestKind::sha256;
    return std::nullopt;
}

// SHA-256 wins when both are asked for, the reverse of first_digest().
std::optional<DigestKind> requested_digest(const Offer& offered, const WordRequest& request) {
    if (offered.digest && request.digest) return DigestKind::sha256;
    if (offered.xxh3 && request.xxh3) return DigestKind::xxh3_128;
    return std::nullopt;
}

void hash_as_requested(ChunkSource& source, const ReceiverProof& proof, const Offer& offered) {
    if (!proof.shown()) return;
    if (const auto kind = requested_digest(offered, proof.request())) source.hash_as(*kind);
}

std::optional<Digest> fin_digest(ChunkSource& source, const ReceiverProof& proof, const Offer& offered) {
    if (!proof.shown()) return std::nullopt;
    const auto kind = requested_digest(offered, proof.request());
    const auto digest = kind ? source.digest() : std::nullopt;
    // A digest of another kind than requested is withheld; a digest present implies that kind is
    // set.
    if (!digest || digest->kind() != *kind) return std::nullopt;
    return digest;
}

}  // namespace ft
