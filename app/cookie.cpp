/*
 * Turns a client's endpoint, its request and a time into a 32-bit keyed value that can be
 * recomputed later instead of stored. Time is cut into slots, and slots into epochs with one key
 * each. Both public calls rotate the keys first, then derive values from the key of the slot's own
 * epoch. Issuing uses the present slot, while checking recomputes that slot and the one before.
 * Calls change the shared keys without a lock, so callers must not overlap them on one jar.
 */
#include "cookie.hpp"

#include <sys/random.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace app {

namespace {

// 64 s / 2 s = 32 slots to a key.
constexpr std::int64_t SLOTS_PER_EPOCH = static_cast<std::int64_t>(CookieJar::ROTATION / CookieJar::SLOT);

std::int64_t slot_of(double now) { return static_cast<std::int64_t>(std::floor(now / CookieJar::SLOT)); }

// Rounds down for negative slots too, where plain division would round towards zero: -1 and -32
// both give -1, and -33 gives -2.
std::int64_t epoch_of(std::int64_t slot) { return slot >= 0 ? slot / SLOTS_PER_EPOCH : (slot + 1) / SLOTS_PER_EPOCH - 1; }

}  // namespace

struct CookieJar::Mac {
    EVP_MAC* mac = nullptr;
};

CookieJar::Key CookieJar::random_key() {
    Key key{};
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked, so each pass fills what remains; a signal only
    // repeats the call.
    while (got < key.size()) {
        const ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    return key;
}

CookieJar::CookieJar(Keys keys) : keys_(std::move(keys)), mac_(new Mac) {
    mac_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac_->mac) {
        // The destructor does not run when a constructor throws, so this must be freed here.
        delete mac_;
        throw std::runtime_error("HMAC no disponible en OpenSSL");
    }
}

CookieJar::~CookieJar() {
    EVP_MAC_free(mac_->mac);
    delete mac_;
}

void CookieJar::rotate(double now) {
    const std::int64_t epoch = epoch_of(slot_of(now));
    if (current_ && current_->number >= epoch) return;
    // The old key stays only when its epoch is directly before the new one; after a longer gap, or
    // on first use, there is none to keep.
    if (current_ && current_->number == epoch - 1)
        previous_ = current_;
    else
        previous_.reset();  // every value of older keys has expired
    current_ = Epoch{epoch, keys_()};
}

std::optional<std::uint32_t> CookieJar::value(std::int64_t slot, const ft::Endpoint& client,
                                              ft::ByteView request) const {
    const std::int64_t epoch = epoch_of(slot);
    const Epoch* e = current_ && current_->number == epoch     ? &*current_
                     : previous_ && previous_->number == epoch ? &*previous_
                                                               : nullptr;
    // No key is held for that epoch, as for the slot before the jar's first epoch.
    if (!e) return std::nullopt;
    // What the value stands for: its slot, the client's address (IPv4 in
    // its mapped form, so that both forms of one client agree) and port, and
    // the request as it came.
    const ft::Endpoint::HostKey host = client.host_key();
    std::vector<std::uint8_t> data;
    data.reserve(8 + 16 + 4 + 2 + request.size());
    // Numbers go in high byte first at fixed widths, and the request, whose length varies, comes
    // last, so fields cannot run into each other.
    for (int i = 7; i >= 0; --i) data.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(slot) >> (8 * i)));
    data.insert(data.end(), host.address.begin(), host.address.end());
    for (int i = 3; i >= 0; --i) data.push_back(static_cast<std::uint8_t>(host.scope >> (8 * i)));
    data.push_back(static_cast<std::uint8_t>(client.port() >> 8));
    data.push_back(static_cast<std::uint8_t>(client.port()));
    data.insert(data.end(), request.begin(), request.end());

    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac_->mac);
    std::array<std::uint8_t, 32> out{};
    std::size_t len = 0;
    const bool ok = ctx && EVP_MAC_init(ctx, e->key.data(), e->key.size(), params) == 1 &&
                    EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
                    EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
    // Freed before the throw so a failure leaks nothing; null is accepted.
    EVP_MAC_CTX_free(ctx);
    if (!ok) throw std::runtime_error("HMAC-SHA-256 falló");
    std::uint32_t v = static_cast<std::uint32_t>(out[0]) << 24 | static_cast<std::uint32_t>(out[1]) << 16 |
                      static_cast<std::uint32_t>(out[2]) << 8 | out[3];
    // A key half of 0x0000 or 0xFFFF changes no checksum: the next value is usable.
    if (!ft::Proof::usable(v)) v ^= 1;
    return v;
}

std::uint32_t CookieJar::issue(const ft::Endpoint& client, ft::ByteView request, double now) {
    rotate(now);
    // The clock is monotonic: `now` is never in an epoch before the current one.
    const std::int64_t slot = std::max(slot_of(now), current_->number * SLOTS_PER_EPOCH);
    // Never empty: rotate has set the current key, and the slot lies in its epoch.
    return *value(slot, client, request);
}

std::array<std::optional<std::uint32_t>, 2> CookieJar::good(const ft::Endpoint& client, ft::ByteView request,
                                                           double now) {
    rotate(now);
    const std::int64_t slot = slot_of(now);
    // Across a rotation the two use different keys: at 64.5 s, slot 32 takes the current key and
    // slot 31 the previous one.
    return {value(slot, client, request), value(slot - 1, client, request)};
}

}  // namespace app
