/*
 * Measures and hashes the reusable prefix of an earlier download, picks digest kinds, and compares
 * a finished file's size and digests. The kind for hashing the prefix is picked from the user's
 * option alone, so digest_to_ask, which also sees the offer, may settle on another. verify reads
 * no file: it compares values its caller has already gathered.
 */
#include "integrity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "ft/errors.hpp"

namespace app {

namespace {
constexpr std::size_t READ_BLOCK = 64 * 1024;
}  // namespace

Partial read_partial(int fd, const std::string& name, ft::DigestKind kind) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw ft::os_error(errno, "no se pudo examinar '" + name + "'");
    Partial p{.hash = ft::Hasher(kind)};
    p.size = static_cast<std::uint64_t>(st.st_size);
    // Integer division drops the partial tail: were MAX_PAYLOAD 1000, a file of 2500 bytes would
    // keep 2000, and one of 999 none, which skips the loop below.
    p.kept = p.size / ft::MAX_PAYLOAD * ft::MAX_PAYLOAD;
    // Read through a copy of the descriptor, which goes when the reading ends.
    const int copy = ::dup(fd);
    if (copy < 0) throw ft::os_error(errno, "no se pudo leer '" + name + "'");
    ft::InputFile input(ft::FileDescriptor(copy), name);
    ft::Bytes block(READ_BLOCK);
    for (std::uint64_t at = 0; at < p.kept;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), p.kept - at));
        const std::size_t got = input.read_at(std::span(block).first(want), at);
        // A short read means the file no longer holds the `kept` bytes measured above, so the hash
        // could not cover them.
        if (got < want) throw ft::os_error(EIO, "'" + name + "' se acortó mientras se leía");
        p.hash.update(std::span(block).first(got));
        at += got;
    }
    return p;
}

ft::DigestKind expected_digest(bool user_sha256) {
    return user_sha256 ? ft::DigestKind::sha256 : ft::DigestKind::xxh3_128;
}

std::optional<ft::DigestKind> digest_to_ask(const ft::Offer& offer, bool user_sha256) {
    if (!offer.proof) return std::nullopt;
    // An offer with only XXH3-128 gives none here: it could not be compared with the user's
    // SHA-256.
    if (user_sha256) return offer.digest ? std::optional(ft::DigestKind::sha256) : std::nullopt;
    if (offer.xxh3) return ft::DigestKind::xxh3_128;
    if (offer.digest) return ft::DigestKind::sha256;
    return std::nullopt;
}

Verdict verify(spdlog::logger& log, const Check& check) {
    Verdict verdict;
    // A wrong size does not end the checks, so one call can report size and digests alike.
    if (check.offered_size && *check.offered_size != check.stored) {
        log.error("Error: el archivo recibido no coincide: {} bytes, el servidor anunció {}", check.stored,
                  *check.offered_size);
        verdict.size_agrees = false;
    }
    const auto compare = [&](const std::optional<ft::Digest>& against, const std::string& by,
                             const char* whose) -> std::optional<bool> {
        // Digests of different kinds give no verdict rather than a mismatch, and status() counts
        // that as agreement.
        if (!against || !check.computed || against->kind() != check.computed->kind()) return std::nullopt;
        if (*against == *check.computed) {
            log.debug("Archivo verificado con {}", by);
            return true;
        }
        log.error("Error: el archivo recibido no coincide con {}: {} ({}), {} (recibido)", by, ft::to_hex(*against),
                  whose, ft::to_hex(*check.computed));
        return false;
    };
    if (check.from_server)
        verdict.server_digest = compare(
            check.from_server, fmt::format("el {} del servidor", ft::digest_name(check.from_server->kind())), "servidor");
    verdict.user_digest = compare(check.expected, "--sha256", "esperado");
    if (!check.from_server && !check.expected) log.debug("Archivo sin verificar: el servidor no ofrece resumen");
    return verdict;
}

}  // namespace app
