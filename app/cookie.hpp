// The values serve offers as the proof in an acceptance that holds no slot:
// derived from a secret key, the client's address and port, its request and
// a coarse time, so that serve can tell the client's word without having
// kept the value, and nobody who has not seen the acceptance can make one.
// HMAC-SHA-256, cut to the proof's 32 bits. The key is drawn from the
// kernel's generator, replaced every ROTATION seconds (the one before is
// kept, so values issued just before a rotation still hold), and never
// leaves this object.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "ft/net.hpp"
#include "ft/packet.hpp"

namespace app {

class CookieJar {
public:
    using Key = std::array<std::uint8_t, 32>;
    // Where keys come from; by default the kernel's generator.
    using Keys = std::function<Key()>;
    // A value is good in the slot of time it was issued in and the next one:
    // from SLOT to twice SLOT seconds, for a word that follows its
    // acceptance by one round trip.
    static constexpr double SLOT = 2.0;
    // How long a key is used for new values.
    static constexpr double ROTATION = 64.0;

    explicit CookieJar(Keys keys = random_key);
    ~CookieJar();
    CookieJar(const CookieJar&) = delete;
    CookieJar& operator=(const CookieJar&) = delete;

    // The value for `client` asking `request` at `now` (seconds, monotonic):
    // usable as a proof (ft::Proof::usable).
    std::uint32_t issue(const ft::Endpoint& client, ft::ByteView request, double now);
    // The values that are good at `now` for `client` and `request`: the one
    // issued in this slot, and the one of the slot before (while its key is
    // kept).
    std::array<std::optional<std::uint32_t>, 2> good(const ft::Endpoint& client, ft::ByteView request, double now);

    static Key random_key();

private:
    struct Epoch {
        std::int64_t number;
        Key key;
    };
    // Moves to the key of `now`'s epoch, drawing a new one when it begins.
    void rotate(double now);
    std::optional<std::uint32_t> value(std::int64_t slot, const ft::Endpoint& client, ft::ByteView request) const;

    Keys keys_;
    std::optional<Epoch> current_, previous_;
    struct Mac;
    Mac* mac_;  // OpenSSL's HMAC, fetched once
};

}  // namespace app
