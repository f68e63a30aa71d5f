#include "ft/digest.hpp"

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
