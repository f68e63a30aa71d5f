// SHA-256 of a file's bytes as they pass, from OpenSSL's libcrypto: the
// sender hashes what it reads, the receiver what it writes, and the two
// compare at the end. Also the digest's hexadecimal form for people.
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

// libcrypto's context, declared here so that no OpenSSL header reaches the
// library's users.
struct evp_md_ctx_st;

namespace ft {

inline constexpr std::size_t DIGEST_SIZE = 32;
using Digest = std::array<std::uint8_t, DIGEST_SIZE>;

// A running SHA-256. Copies carry the state so far, so a prefix hashed once
// can go on in several ways. Throws std::runtime_error when libcrypto fails
// (out of memory, a provider missing).
class Sha256 {
public:
    Sha256();
    Sha256(const Sha256& other);
    Sha256& operator=(const Sha256& other);
    Sha256(Sha256&&) noexcept = default;
    Sha256& operator=(Sha256&&) noexcept = default;
    ~Sha256();

    void update(std::span<const std::uint8_t> data);
    // The digest of everything given so far; the object starts anew after it.
    Digest finish();

private:
    struct Free {
        void operator()(evp_md_ctx_st* ctx) const noexcept;
    };
    std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// A running SHA-256 whose input may wait, in a few blocks of its own, for a
// moment when the process would otherwise wait for the network: hashed on
// the way, a file's bytes add their hashing to every round trip; hashed in
// the pauses, they cost the transfer next to nothing. The bytes are hashed in
// the order they were given, whichever way they came.
class DeferredSha256 {
public:
    // Room for `blocks` blocks (two at least) of `block_size` bytes; hashing
    // goes on from `state`.
    DeferredSha256(std::size_t blocks, std::size_t block_size, Sha256 state = Sha256());

    // A block to fill (block_size bytes), left alone until the next call.
    // When every other block waits, the oldest is hashed first, at once.
    std::span<std::uint8_t> block();
    // The `size` bytes at `from` in the block block() last handed out wait
    // to be hashed after everything given before them.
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

    static constexpr std::size_t SLICE = 16 * 1024;

private:
    struct Waiting {
        std::size_t from = 0;
        std::size_t size = 0;
    };
    // Hashes all that waits in the oldest waiting block.
    void drain_oldest();

    Sha256 hash_;
    std::size_t block_size_;
    std::vector<std::uint8_t> store_;
    std::vector<Waiting> waiting_;  // per block; size 0 when nothing waits there
    std::size_t oldest_ = 0;        // the block whose bytes go first
    std::size_t next_ = 0;          // the block that block() hands out
    std::size_t count_ = 0;         // blocks with bytes waiting
};

// 64 lowercase hexadecimal digits.
std::string to_hex(const Digest& digest);
// The digest that 64 hexadecimal digits (either case) spell; absent otherwise.
std::optional<Digest> digest_from_hex(std::string_view hex) noexcept;

}  // namespace ft
