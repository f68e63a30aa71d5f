// What download checks of the file it stored, against the size and digest
// the server offered and the digest the user gave, and the copy an earlier
// download left that a new one continues.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <spdlog/logger.h>

#include "ft/digest.hpp"
#include "ft/file.hpp"
#include "ft/packet.hpp"

namespace app {

// An earlier download's file at the partial name: its whole chunks are kept
// when the server can start where they end, the partial tail never.
struct Partial {
    std::uint64_t size = 0;  // as found
    std::uint64_t kept = 0;  // its whole chunks, in bytes
    ft::Hasher hash;         // of the kept bytes
};

// Reads the file open at `fd` (left as it is) to hash its whole chunks with
// `kind`, each once. Throws std::system_error.
Partial read_partial(int fd, const std::string& name, ft::DigestKind kind);

// The digest kind an earlier download's file is hashed with before the
// server is asked: the one the server will most likely be asked for.
ft::DigestKind expected_digest(bool user_sha256);

// The digest to ask the server for in the word, among what its offer has
// (only with the proof, which alone makes the FIN's digest the server's):
// the SHA-256 when the user gave one to compare with, so that one hash
// checks both; else XXH3-128, which costs next to nothing; else SHA-256.
std::optional<ft::DigestKind> digest_to_ask(const ft::Offer& offer, bool user_sha256);

// What the end of a download knows.
struct Check {
    std::uint64_t stored = 0;                   // bytes the file holds, a kept prefix included
    std::optional<std::uint64_t> offered_size;  // SIZE in the offer
    std::optional<ft::Digest> computed;         // of the bytes stored, when they were hashed
    std::optional<ft::Digest> from_server;      // the FIN's, of the same kind
    std::optional<ft::Digest> expected;         // --sha256, when `computed` is a SHA-256
};

// What the checks of a stored file found: each one that could run, and
// whether it agreed.
struct Verdict {
    bool size_agrees = true;               // with SIZE in the offer; true when none was offered
    std::optional<bool> server_digest;     // the FIN's digest agreed; none: nothing of its kind to compare
    std::optional<bool> user_digest;       // --sha256 agreed; none: not given, or no SHA-256 computed
    // The exit status: 1 on any disagreement.
    int status() const { return size_agrees && server_digest.value_or(true) && user_digest.value_or(true) ? 0 : 1; }
};

// Logs each disagreement as an error and, at debug level, what verified the
// file or why nothing did.
Verdict verify(spdlog::logger& log, const Check& check);

}  // namespace app
