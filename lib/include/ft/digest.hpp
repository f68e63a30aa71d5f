// A file's digest as its bytes pass: the sender hashes what it reads, the
// receiver what it writes, and the two compare at the end. Two kinds: XXH3's
// 128-bit hash (libxxhash), which costs next to nothing at line rate and
// finds any accident on the way, and SHA-256 (OpenSSL's libcrypto), the kind
// people publish for a file. Also a digest's hexadecimal form for people.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The libraries' states, declared here so that neither library's header
// reaches the library's users.
struct evp_md_ctx_st;
struct XXH3_state_s;

namespace ft {

enum class DigestKind : std::uint8_t { sha256, xxh3_128 };

inline constexpr std::size_t MAX_DIGEST_SIZE = 32;
constexpr std::size_t digest_size(DigestKind kind) { return kind == DigestKind::sha256 ? 32 : 16; }
// "SHA-256" or "XXH3-128", as people write them.
std::string_view digest_name(DigestKind kind);

// A finished digest of one kind.
class Digest {
public:
    // Absent unless `bytes` is as long as a digest of `kind`.
    static std::optional<Digest> of(DigestKind kind, std::span<const std::uint8_t> bytes) noexcept;
    DigestKind kind() const { return kind_; }
    std::span<const std::uint8_t> bytes() const { return std::span(bytes_).first(digest_size(kind_)); }
    friend bool operator==(const Digest&, const Digest&) = default;

private:
    Digest() = default;
    DigestKind kind_ = DigestKind::sha256;
    std::array<std::uint8_t, MAX_DIGEST_SIZE> bytes_{};  // zero past the digest's size
};

// A running digest of one kind. Copies carry the state so far, so a prefix
// hashed once can go on in several ways. Throws std::runtime_error when a
// library fails (out of memory, a provider missing).
class Hasher {
public:
    explicit Hasher(DigestKind kind);
    Hasher(const Hasher& other);
    Hasher& operator=(const Hasher& other);
    Hasher(Hasher&&) noexcept = default;
    Hasher& operator=(Hasher&&) noexcept = default;
    ~Hasher();

    DigestKind kind() const { return kind_; }
    void update(std::span<const std::uint8_t> data);
    // The digest of everything given so far; the object starts anew after it.
    Digest finish();

private:
    struct Free {
        void operator()(evp_md_ctx_st* ctx) const noexcept;
        void operator()(XXH3_state_s* state) const noexcept;
    };
    DigestKind kind_;
    std::unique_ptr<evp_md_ctx_st, Free> sha_;  // for SHA-256
    std::unique_ptr<XXH3_state_s, Free> xxh_;   // for XXH3-128
};

// A running digest whose input may wait, in a few blocks of its own, for a
// moment when the process would otherwise wait for the network: hashed on
// the way, a file's bytes add their hashing to every round trip; hashed in
// the pauses, they cost the transfer next to nothing. The bytes are hashed in
// the order they were given, whichever way they came.
class DeferredDigest {
public:
    // Room for `blocks` blocks (two at least) of `block_size` bytes; hashing
    // goes on from `state`.
    DeferredDigest(std::size_t blocks, std::size_t block_size, Hasher state);

    DigestKind kind() const { return hash_.kind(); }
    // A block to fill (block_size bytes), left alone until the next call.
    // When every other block waits, the oldest is hashed first, at once.
    std::span<std::uint8_t> block();
    // The `size` bytes at `from` in the block block() last handed out wait
    // to be hashed after everything given before them. XXH3-128 takes them
    // at once when nothing waits: it costs less than the block's trip back
    // from memory in a later pause.
    void defer(std::size_t from, std::size_t size);
    // Hashes `data` now, after whatever waits.
    void update(std::span<const std::uint8_t> data);
    // Hashes a piece of what waits (SLICE bytes at most, a few microseconds'
    // work); false, having done nothing, when nothing waits.
    bool work();
    // Bytes waiting.
    std::uint64_t waiting() const;
    // Hashes whatever waits; then the digest of everything given so far.
    Digest finish();
    // Forgets what waits and goes on from `state` instead; the blocks, and
    // the one block() last handed out, stay where they are.
    void restart(Hasher state);

    static constexpr std::size_t SLICE = 16 * 1024;

private:
    struct Waiting {
        std::size_t from = 0;
        std::size_t size = 0;
    };
    // Hashes all that waits in the oldest waiting block.
    void drain_oldest();

    Hasher hash_;
    std::size_t block_size_;
    std::vector<std::uint8_t> store_;
    std::vector<Waiting> waiting_;  // per block; size 0 when nothing waits there
    std::size_t oldest_ = 0;        // the block whose bytes go first
    std::size_t next_ = 0;          // the block that block() hands out
    std::size_t count_ = 0;         // blocks with bytes waiting
};

// Lowercase hexadecimal digits, two per byte.
std::string to_hex(const Digest& digest);
// The digest of `kind` that its hexadecimal digits (either case) spell;
// absent otherwise.
std::optional<Digest> digest_from_hex(DigestKind kind, std::string_view hex) noexcept;

}  // namespace ft
