/*
 * Computes SHA-256 or XXH3-128 digests behind one interface, at once or in spare moments. Hasher
 * holds the running state of one of the two libraries and feeds it in stream order. DeferredDigest
 * puts a ring of blocks in front of a Hasher: the caller fills the span from block(), hands it
 * over with defer(), and calls work() when idle. update() and finish() first hash whatever still
 * waits, so the digest does not depend on when the work was done. The rest converts digests to and
 * from hexadecimal.
 */
#include "ft/digest.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <xxhash.h>

namespace ft {

namespace {

[[noreturn]] void failed(DigestKind kind, const char* what) {
    throw std::runtime_error(fmt::format("{}: {} falló", digest_name(kind), what));
}

EVP_MD_CTX* sha256_started() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) failed(DigestKind::sha256, "EVP_MD_CTX_new");
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        // No smart pointer owns the context yet, so it is freed by hand before the throw.
        EVP_MD_CTX_free(ctx);
        failed(DigestKind::sha256, "EVP_DigestInit_ex");
    }
    return ctx;
}

XXH3_state_t* xxh3_started() {
    XXH3_state_t* state = XXH3_createState();
    if (!state) failed(DigestKind::xxh3_128, "XXH3_createState");
    if (XXH3_128bits_reset(state) != XXH_OK) {
        XXH3_freeState(state);
        failed(DigestKind::xxh3_128, "XXH3_128bits_reset");
    }
    return state;
}

}  // namespace

std::string_view digest_name(DigestKind kind) { return kind == DigestKind::sha256 ? "SHA-256" : "XXH3-128"; }

std::optional<Digest> Digest::of(DigestKind kind, std::span<const std::uint8_t> bytes) noexcept {
    // A digest of the wrong length is refused here, which also keeps the copy below within the
    // fixed array.
    if (bytes.size() != digest_size(kind)) return std::nullopt;
    Digest d;
    d.kind_ = kind;
    std::copy(bytes.begin(), bytes.end(), d.bytes_.begin());
    return d;
}

void Hasher::Free::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
void Hasher::Free::operator()(XXH3_state_s* state) const noexcept { XXH3_freeState(state); }

Hasher::Hasher(DigestKind kind) : kind_(kind) {
    if (kind_ == DigestKind::sha256)
        sha_.reset(sha256_started());
    else
        xxh_.reset(xxh3_started());
}

// Copies the state in mid-stream: both hashers go on from the same bytes, and finishing one leaves
// the other untouched.
Hasher::Hasher(const Hasher& other) : kind_(other.kind_) {
    if (other.sha_) {
        sha_.reset(EVP_MD_CTX_new());
        if (!sha_) failed(kind_, "EVP_MD_CTX_new");
        if (EVP_MD_CTX_copy_ex(sha_.get(), other.sha_.get()) != 1) failed(kind_, "EVP_MD_CTX_copy_ex");
    }
    if (other.xxh_) {
        xxh_.reset(XXH3_createState());
        if (!xxh_) failed(kind_, "XXH3_createState");
        XXH3_copyState(xxh_.get(), other.xxh_.get());
    }
}

Hasher& Hasher::operator=(const Hasher& other) {
    // The copy is complete before it is moved in, so if copying throws, this hasher keeps its old
    // state.
    if (this != &other) *this = Hasher(other);
    return *this;
}

Hasher::~Hasher() = default;

void Hasher::update(std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    if (sha_) {
        if (EVP_DigestUpdate(sha_.get(), data.data(), data.size()) != 1) failed(kind_, "EVP_DigestUpdate");
    } else if (XXH3_128bits_update(xxh_.get(), data.data(), data.size()) != XXH_OK) {
        failed(kind_, "XXH3_128bits_update");
    }
}

// Leaves the hasher reset, ready for another message of the same kind.
Digest Hasher::finish() {
    std::array<std::uint8_t, MAX_DIGEST_SIZE> out{};
    if (sha_) {
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(sha_.get(), out.data(), &size) != 1 || size != digest_size(kind_))
            failed(kind_, "EVP_DigestFinal_ex");
        if (EVP_DigestInit_ex(sha_.get(), EVP_sha256(), nullptr) != 1) failed(kind_, "EVP_DigestInit_ex");
    } else {
        // The canonical form is big-endian: the digits xxhsum -H2 prints.
        XXH128_canonical_t canonical;
        XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(xxh_.get()));
        std::copy(std::begin(canonical.digest), std::end(canonical.digest), out.begin());
        // Taking an XXH3 digest does not end the state; without the reset the next message would
        // continue this one.
        if (XXH3_128bits_reset(xxh_.get()) != XXH_OK) failed(kind_, "XXH3_128bits_reset");
    }
    // The span is cut to exactly the length Digest::of() demands, so the optional holds a value.
    return *Digest::of(kind_, std::span(out).first(digest_size(kind_)));
}

// At least two blocks, even when 0 or 1 is asked for, so that one can wait while the next is being
// filled. Block i starts at i * block_size in the store.
DeferredDigest::DeferredDigest(std::size_t blocks, std::size_t block_size, Hasher state)
    : hash_(std::move(state)),
      block_size_(block_size),
      store_(std::max<std::size_t>(blocks, 2) * block_size),
      waiting_(std::max<std::size_t>(blocks, 2)) {}
std::span<std::uint8_t> DeferredDigest::block() {
    // Hashing the oldest block frees it for reuse. Until defer() moves next_, repeated calls
    // return the same block.
    if (waiting_[next_].size > 0) drain_oldest();  // the ring is full: next_ is the oldest
    return std::span(store_).subspan(next_ * block_size_, block_size_);
}

// The bytes must lie in the block that block() last returned, `from` counting from its start.
void DeferredDigest::defer(std::size_t from, std::size_t size) {
    if (size == 0) return;  // the block may be handed out again
    if (hash_.kind() == DigestKind::xxh3_128 && count_ == 0) {
        // Cheaper at once, while the block is still in the CPU's cache, than
        // from memory in a pause later.
        hash_.update(std::span(store_).subspan(next_ * block_size_ + from, size));
        return;
    }
    // restart() empties the ring without moving next_, so oldest_ may point elsewhere and has to
    // be set again here.
    if (count_ == 0) oldest_ = next_;
    waiting_[next_] = {from, size};
    ++count_;
    next_ = (next_ + 1) % waiting_.size();
}

void DeferredDigest::drain_oldest() {
    Waiting& w = waiting_[oldest_];
    hash_.update(std::span(store_).subspan(oldest_ * block_size_ + w.from, w.size));
    w = {};
    --count_;
    oldest_ = (oldest_ + 1) % waiting_.size();
}

// This data follows everything deferred so far, so the waiting blocks are hashed first to keep the
// stream in order.
void DeferredDigest::update(std::span<const std::uint8_t> data) {
    while (count_ > 0) drain_oldest();
    hash_.update(data);
}

// Does one bounded step and tells whether there was anything to do. A block of two and a half
// slices takes three calls.
bool DeferredDigest::work() {
    if (count_ == 0) return false;
    Waiting& w = waiting_[oldest_];
    if (w.size <= SLICE) {
        drain_oldest();
        return true;
    }
    hash_.update(std::span(store_).subspan(oldest_ * block_size_ + w.from, SLICE));
    // The entry now describes just the unhashed rest, so a later drain_oldest() resumes where this
    // slice ended.
    w.from += SLICE;
    w.size -= SLICE;
    return true;
}

std::uint64_t DeferredDigest::waiting() const {
    std::uint64_t sum = 0;
    for (const Waiting& w : waiting_) sum += w.size;
    return sum;
}

Digest DeferredDigest::finish() {
    while (count_ > 0) drain_oldest();
    return hash_.finish();
}

// Blocks still waiting are dropped unhashed; next_ stays, so a span already handed out is still
// the current block.
void DeferredDigest::restart(Hasher state) {
    hash_ = std::move(state);
    std::fill(waiting_.begin(), waiting_.end(), Waiting{});
    count_ = 0;
}

std::string to_hex(const Digest& digest) {
    std::string out;
    out.reserve(2 * MAX_DIGEST_SIZE);
    for (std::uint8_t b : digest.bytes()) fmt::format_to(std::back_inserter(out), "{:02x}", b);
    return out;
}

std::optional<Digest> digest_from_hex(DigestKind kind, std::string_view hex) noexcept {
    const std::size_t size = digest_size(kind);
    if (hex.size() != 2 * size) return std::nullopt;
    const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::array<std::uint8_t, MAX_DIGEST_SIZE> out{};
    for (std::size_t i = 0; i < size; ++i) {
        const int hi = value(hex[2 * i]), lo = value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "a7" gives 10 << 4 | 7 = 167.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return Digest::of(kind, std::span(out).first(size));
}

}  // namespace ft
