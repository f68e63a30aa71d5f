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

// 64 lowercase hexadecimal digits.
std::string to_hex(const Digest& digest);
// The digest that 64 hexadecimal digits (either case) spell; absent otherwise.
std::optional<Digest> digest_from_hex(std::string_view hex) noexcept;

}  // namespace ft
