// The values of acceptances without a slot, on a clock passed by hand: each
// is good for its client's address and port, its request and a few seconds,
// across one change of key and not two.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cookie.hpp"
#include "ft/net.hpp"
#include "ft/packet.hpp"

namespace {

using app::CookieJar;

// Keys that differ, one after another, and say how many were drawn.
struct CountedKeys {
    int drawn = 0;
    CookieJar::Keys keys() {
        return [this] {
            CookieJar::Key k{};
            k[0] = static_cast<std::uint8_t>(++drawn);
            return k;
        };
    }
};

bool good(CookieJar& jar, const ft::Endpoint& client, const std::string& request, std::uint32_t value, double now) {
    for (const auto& v : jar.good(client, ft::as_bytes(request), now))
        if (v == value) return true;
    return false;
}

TEST(CookieJar, AValueIsGoodForItsClientItsRequestAndAFewSecondsOnly) {
    CountedKeys keys;
    CookieJar jar(keys.keys());
    const auto client = ft::Endpoint::from_ip("192.0.2.7", 40000);
    const std::string request = "DOWNLOAD|f|sr";
    constexpr double AT = 1000.5;  // within a slot, away from its edges
    const std::uint32_t value = jar.issue(client, ft::as_bytes(request), AT);
    EXPECT_TRUE(ft::Proof::usable(value));

    struct Case {
        const char* label;
        ft::Endpoint from;
        std::string request;
        double now;
        bool good;
    };
    const Case cases[] = {
        {"its client at once", client, request, AT, true},
        {"the same client as a mapped address", ft::Endpoint::from_ip("::ffff:192.0.2.7", 40000), request, AT, true},
        {"within the next slot", client, request, AT + CookieJar::SLOT, true},
        {"two slots later: expired", client, request, AT + 2 * CookieJar::SLOT, false},
        {"before it was issued", client, request, AT - CookieJar::SLOT, false},
        {"another port", ft::Endpoint::from_ip("192.0.2.7", 40001), request, AT, false},
        {"another address", ft::Endpoint::from_ip("192.0.2.8", 40000), request, AT, false},
        {"an IPv6 address", ft::Endpoint::from_ip("2001:db8::7", 40000), request, AT, false},
        {"another request", client, "DOWNLOAD|g|sr", AT, false},
    };
    for (const auto& c : cases) EXPECT_EQ(good(jar, c.from, c.request, value, c.now), c.good) << c.label;
    EXPECT_FALSE(good(jar, client, request, value ^ 0x00010000, AT)) << "another value";
    EXPECT_EQ(jar.issue(client, ft::as_bytes(request), AT + 0.2), value) << "the same slot gives the same value";
}

// A value issued just before a change of key is still good just after it;
// one more change and the key that made it is gone. Values of one slot
// differ from client to client, and their key half is never 0 or 0xFFFF.
TEST(CookieJar, TheKeyChangesEveryRotationAndThePreviousOneIsKept) {
    CountedKeys keys;
    CookieJar jar(keys.keys());
    const auto client = ft::Endpoint::from_ip("2001:db8::1", 9);
    const std::string request = "DOWNLOAD|f";
    const double before = 10 * CookieJar::ROTATION - 0.5;  // the last slot of an epoch
    const std::uint32_t value = jar.issue(client, ft::as_bytes(request), before);
    EXPECT_EQ(keys.drawn, 1);
    EXPECT_TRUE(good(jar, client, request, value, before + 1)) << "across the change of key";
    EXPECT_EQ(keys.drawn, 2) << "a new key for the new epoch";
    EXPECT_NE(jar.issue(client, ft::as_bytes(request), before + 1), value) << "new values come from the new key";
    EXPECT_FALSE(good(jar, client, request, value, before + CookieJar::ROTATION)) << "its key is gone";

    std::set<std::uint32_t> values;
    for (std::uint16_t port = 1; port <= 2000; ++port) {
        const std::uint32_t v =
            jar.issue(ft::Endpoint::from_ip("198.51.100.1", port), ft::as_bytes(request), before + CookieJar::ROTATION);
        EXPECT_TRUE(ft::Proof::usable(v)) << port;
        values.insert(v);
    }
    EXPECT_GT(values.size(), 1990u) << "values of one slot repeat";
}

// Two servers' jars, or one after a restart, draw their own keys: a value
// of one is nothing to the other.
TEST(CookieJar, KeysFromTheKernelMakeValuesNoOtherJarAccepts) {
    CookieJar a, b;
    const auto client = ft::Endpoint::from_ip("192.0.2.7", 1234);
    const std::uint32_t value = a.issue(client, ft::as_bytes("DOWNLOAD|f|sr"), 50.5);
    EXPECT_TRUE(good(a, client, "DOWNLOAD|f|sr", value, 50.5));
    EXPECT_FALSE(good(b, client, "DOWNLOAD|f|sr", value, 50.5));
}

}  // namespace
