// SHA-256 of a file's bytes as they pass, from OpenSSL's libcrypto: the
// sender hashes what it reads, the receiver what it writes, and the two
// compare at the end. Also the digest's hexadecimal form for people.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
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

// A SHA-256 computed on a thread of its own, so that a loop that moves the
// bytes pays a copy of each block and not its hash: update() copies into one
// of BLOCKS buffers (waiting while all are taken) and the thread hashes them
// in order. The thread takes no signals. Throws std::system_error when the
// thread cannot start.
class BackgroundSha256 {
public:
    static constexpr std::size_t BLOCKS = 3;

    // Goes on from `state`: a prefix hashed already.
    explicit BackgroundSha256(Sha256 state = Sha256());
    ~BackgroundSha256();
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;

    void update(std::span<const std::uint8_t> data);
    // The digest of everything given, once the thread has hashed it; call
    // once. Throws what hashing threw.
    Digest finish();

private:
    void run();
    void stop();

    Sha256 state_;
    std::array<std::vector<std::uint8_t>, BLOCKS> blocks_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t head_ = 0;     // the oldest block not hashed yet
    std::size_t pending_ = 0;  // blocks given and not hashed yet
    bool closing_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

// 64 lowercase hexadecimal digits.
std::string to_hex(const Digest& digest);
// The digest that 64 hexadecimal digits (either case) spell; absent otherwise.
std::optional<Digest> digest_from_hex(std::string_view hex) noexcept;

}  // namespace ft
