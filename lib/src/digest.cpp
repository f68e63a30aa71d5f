#include "ft/digest.hpp"

#include <pthread.h>
#include <signal.h>

#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace ft {

namespace {

[[noreturn]] void failed(const char* what) { throw std::runtime_error(fmt::format("SHA-256: {} falló", what)); }

EVP_MD_CTX* started() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) failed("EVP_MD_CTX_new");
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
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
    if (EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) failed("EVP_DigestInit_ex");
    return out;
}

BackgroundSha256::BackgroundSha256(Sha256 state) : state_(std::move(state)) {
    // The thread inherits the mask: Ctrl-C stays with the threads that wait for it.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

BackgroundSha256::~BackgroundSha256() { stop(); }

void BackgroundSha256::stop() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void BackgroundSha256::update(std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    std::size_t slot;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return pending_ < BLOCKS; });
        slot = (head_ + pending_) % BLOCKS;
    }
    // The thread reads only blocks already pending: this one is the producer's.
    blocks_[slot].assign(data.begin(), data.end());
    {
        std::lock_guard lock(mutex_);
        ++pending_;
    }
    changed_.notify_all();
}

void BackgroundSha256::run() {
    for (;;) {
        std::size_t slot;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return pending_ > 0 || closing_; });
            if (pending_ == 0) return;
            slot = head_;
        }
        // After a failure the blocks are only taken, so that update() never waits for good.
        if (!failure_) {
            try {
                state_.update(blocks_[slot]);
            } catch (...) {
                failure_ = std::current_exception();
            }
        }
        {
            std::lock_guard lock(mutex_);
            head_ = (head_ + 1) % BLOCKS;
            --pending_;
        }
        changed_.notify_all();
    }
}

Digest BackgroundSha256::finish() {
    stop();
    if (failure_) std::rethrow_exception(failure_);
    return state_.finish();
}

std::string to_hex(const Digest& digest) {
    std::string out;
    out.reserve(2 * DIGEST_SIZE);
    for (std::uint8_t b : digest) fmt::format_to(std::back_inserter(out), "{:02x}", b);
    return out;
}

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
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace ft
