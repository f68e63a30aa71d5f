/*
 * Computes SHA-256 through OpenSSL, at once or put off until there is time for it, and converts
 * digests to and from hex. DeferredSha256 keeps a ring of blocks: the caller fills the one block()
 * returns, queues it with defer(), and work() hashes it later in slices. Blocks are hashed oldest
 * first, and update() and finish() drain the ring before going on, so the result matches hashing
 * the bytes in the order given.
 */
#include "ft/digest.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace ft {

namespace {

[[noreturn]] void failed(const char* what) { throw std::runtime_error(fmt::format("SHA-256: {} falló", what)); }

EVP_MD_CTX* started() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) failed("EVP_MD_CTX_new");
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        // Nothing owns the context yet, so it is freed here before the throw.
        EVP_MD_CTX_free(ctx);
        failed("EVP_DigestInit_ex");
    }
    return ctx;
}

}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(started()) {}

Sha256::Sha256(const Sha256& other) : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) failed("EVP_MD_CTX_new");
    if (EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1) failed("EVP_MD_CTX_copy_ex");
}

Sha256& Sha256::operator=(const Sha256& other) {
    // Copied into a temporary first, so a copy that throws leaves this state untouched.
    if (this != &other) *this = Sha256(other);
    return *this;
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) failed("EVP_DigestUpdate");
}

Digest Sha256::finish() {
    Digest out{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &size) != 1 || size != DIGEST_SIZE)
        failed("EVP_DigestFinal_ex");
    // Starts the context afresh, so the same object can hash another message.
    if (EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) failed("EVP_DigestInit_ex");
    return out;
}

// At least two blocks, so that one can wait while the next is being filled.
DeferredSha256::DeferredSha256(std::size_t blocks, std::size_t block_size, Sha256 state)
    : hash_(std::move(state)),
      block_size_(block_size),
      store_(std::max<std::size_t>(blocks, 2) * block_size),
      waiting_(std::max<std::size_t>(blocks, 2)) {}

// Does not advance the ring: until defer() queues it, the same block is returned again. When the
// ring is full this call hashes a whole block before it returns.
std::span<std::uint8_t> DeferredSha256::block() {
    if (waiting_[next_].size > 0) drain_oldest();  // the ring is full: next_ is the oldest
    return std::span(store_).subspan(next_ * block_size_, block_size_);
}

// from and size mark the part of the current block to hash. The caller must leave those bytes
// unchanged until they are drained.
void DeferredSha256::defer(std::size_t from, std::size_t size) {
    if (size == 0) return;  // the block may be handed out again
    if (count_ == 0) oldest_ = next_;
    waiting_[next_] = {from, size};
    ++count_;
    next_ = (next_ + 1) % waiting_.size();
}

void DeferredSha256::drain_oldest() {
    Waiting& w = waiting_[oldest_];
    hash_.update(std::span(store_).subspan(oldest_ * block_size_ + w.from, w.size));
    // Size 0 marks the block as free, which is what block() and waiting() go by.
    w = {};
    --count_;
    oldest_ = (oldest_ + 1) % waiting_.size();
}

void DeferredSha256::update(std::span<const std::uint8_t> data) {
    while (count_ > 0) drain_oldest();
    hash_.update(data);
}

bool DeferredSha256::work() {
    if (count_ == 0) return false;
    Waiting& w = waiting_[oldest_];
    // A last piece of exactly SLICE bytes also goes this way, so that the entry leaves the queue
    // instead of staying counted with size 0. A block of 2 * SLICE + 1 bytes takes three calls:
    // SLICE, SLICE and 1.
    if (w.size <= SLICE) {
        drain_oldest();
        return true;
    }
    hash_.update(std::span(store_).subspan(oldest_ * block_size_ + w.from, SLICE));
    w.from += SLICE;
    w.size -= SLICE;
    return true;
}

std::uint64_t DeferredSha256::waiting() const {
    std::uint64_t sum = 0;
    for (const Waiting& w : waiting_) sum += w.size;
    return sum;
}

Digest DeferredSha256::finish() {
    while (count_ > 0) drain_oldest();
    return hash_.finish();
}

std::string to_hex(const Digest& digest) {
    std::string out;
    out.reserve(2 * DIGEST_SIZE);
    for (std::uint8_t b : digest) fmt::format_to(std::back_inserter(out), "{:02x}", b);
    return out;
}

// Takes either case but only the exact length; one bad character rejects the whole text.
std::optional<Digest> digest_from_hex(std::string_view hex) noexcept {
    if (hex.size() != 2 * DIGEST_SIZE) return std::nullopt;
    const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Digest out{};
    for (std::size_t i = 0; i < DIGEST_SIZE; ++i) {
        const int hi = value(hex[2 * i]), lo = value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "a3" gives hi 10 and lo 3, so 10 * 16 + 3 = 163.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace ft
