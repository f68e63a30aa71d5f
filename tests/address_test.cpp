// Endpoints of both families: how they print and compare, what key groups
// them by host, and how host texts resolve.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ft/address.hpp"

namespace {

struct Shown {
    const char* text;
    std::uint16_t port;
    const char* shown;
};

class Printing : public testing::TestWithParam<Shown> {};

TEST_P(Printing, ShowsTheHostOfEitherFamilyTheUsualWay) {
    const auto& c = GetParam();
    const ft::Endpoint e = ft::Endpoint::from_ip(c.text, c.port);
    EXPECT_EQ(e.to_string(), c.shown);
    // What is shown names the same endpoint again.
    EXPECT_EQ(ft::PeerAddress(e.host(), e.port()).endpoint(), e);
}

INSTANTIATE_TEST_SUITE_P(Endpoint, Printing,
                         testing::Values(Shown{"127.0.0.1", 9000, "127.0.0.1:9000"},
                                         Shown{"0.0.0.0", 0, "0.0.0.0:0"},
                                         Shown{"::1", 9000, "[::1]:9000"},
                                         Shown{"[::1]", 65535, "[::1]:65535"},
                                         Shown{"::", 0, "[::]:0"},
                                         Shown{"2001:DB8:0:0::7", 53, "[2001:db8::7]:53"},
                                         // An IPv4 client of a dual-stack socket is shown as itself.
                                         Shown{"::ffff:10.1.2.3", 7, "10.1.2.3:7"}));

TEST(Endpoint, TheEmptyOneAndHostTextsShowAsBefore) {
    EXPECT_EQ(ft::Endpoint().to_string(), "0.0.0.0:0");
    EXPECT_EQ(ft::host_and_port("localhost", 9000), "localhost:9000");
    EXPECT_EQ(ft::host_and_port("::1", 9000), "[::1]:9000");
    EXPECT_EQ(ft::host_and_port("[::1]", 9000), "[::1]:9000");
}

TEST(Endpoint, RejectsWhatIsNoAddress) {
    for (const char* text : {"1.2.3", "::g", "[127.0.0.1]", "[::1", "localhost", ""})
        EXPECT_THROW(ft::Endpoint::from_ip(text, 1), std::invalid_argument) << text;
}

struct Pair {
    const char* label;
    const char* a;
    std::uint16_t a_port;
    const char* b;
    std::uint16_t b_port;
    bool equal;
    bool same_host;
};

class Comparing : public testing::TestWithParam<Pair> {};

TEST_P(Comparing, EqualOnlyForTheSameHostAndPort) {
    const auto& c = GetParam();
    const auto a = ft::Endpoint::from_ip(c.a, c.a_port), b = ft::Endpoint::from_ip(c.b, c.b_port);
    EXPECT_EQ(a == b, c.equal);
    EXPECT_EQ(b == a, c.equal);
    EXPECT_EQ(a.same_host(b), c.same_host);
    // The order that keys serve's transfers agrees with equality.
    EXPECT_EQ(!(a < b) && !(b < a), c.equal);
    EXPECT_NE(a < b && b < a, true);
}

INSTANTIATE_TEST_SUITE_P(
    Endpoint, Comparing,
    testing::Values(Pair{"SameIpv4", "127.0.0.1", 5, "127.0.0.1", 5, true, true},
                    Pair{"OtherPort", "127.0.0.1", 5, "127.0.0.1", 6, false, true},
                    Pair{"OtherIpv4", "127.0.0.1", 5, "127.0.0.2", 5, false, false},
                    Pair{"MappedIsItsIpv4Form", "::ffff:127.0.0.1", 5, "127.0.0.1", 5, true, true},
                    Pair{"MappedOtherPort", "::ffff:127.0.0.1", 5, "127.0.0.1", 6, false, true},
                    Pair{"LoopbacksOfBothFamilies", "::1", 5, "127.0.0.1", 5, false, false},
                    // The last four bytes alone do not make an IPv4 address.
                    Pair{"CompatibleIsNotMapped", "::7f00:1", 5, "127.0.0.1", 5, false, false},
                    Pair{"Ipv6Differs", "2001:db8::1", 5, "2001:db8::2", 5, false, false},
                    Pair{"Ipv6DiffersHigh", "2001:db8::1", 5, "2001:db9::1", 5, false, false},
                    Pair{"SameIpv6", "2001:db8::1", 5, "[2001:db8::1]", 5, true, true}),
    [](const auto& info) { return std::string(info.param.label); });

struct Lookup {
    const char* label;
    const char* host;
    int family;
    const char* resolved;  // nullptr: the lookup fails
};

class Resolving : public testing::TestWithParam<Lookup> {};

TEST_P(Resolving, FindsTheAddressOfTheAskedFamily) {
    const auto& c = GetParam();
    const ft::PeerAddress peer(c.host, 4242, c.family);
    if (c.resolved == nullptr) {
        EXPECT_THROW(peer.endpoint(), std::runtime_error);
        // The failure is kept: the same error again.
        EXPECT_THROW(peer.endpoint(), std::runtime_error);
        return;
    }
    EXPECT_EQ(peer.endpoint().to_string(), c.resolved);
    EXPECT_EQ(peer.endpoint().family(), std::string(c.resolved).front() == '[' ? AF_INET6 : AF_INET);
}

INSTANTIATE_TEST_SUITE_P(
    PeerAddress, Resolving,
    testing::Values(Lookup{"Ipv4Literal", "127.0.0.1", AF_UNSPEC, "127.0.0.1:4242"},
                    Lookup{"Ipv6Literal", "::1", AF_UNSPEC, "[::1]:4242"},
                    Lookup{"Ipv6InBrackets", "[::1]", AF_UNSPEC, "[::1]:4242"},
                    Lookup{"Ipv6Forced", "[::1]", AF_INET6, "[::1]:4242"},
                    // An IPv4 peer written as a mapped address gets an IPv4 socket.
                    Lookup{"MappedIsIpv4", "::ffff:127.0.0.1", AF_UNSPEC, "127.0.0.1:4242"},
                    // A name that has IPv4 addresses resolves to one of them, as it always did.
                    Lookup{"NamePrefersIpv4", "localhost", AF_UNSPEC, "127.0.0.1:4242"},
                    Lookup{"NameForcedIpv4", "localhost", AF_INET, "127.0.0.1:4242"},
                    Lookup{"Ipv6LiteralForcedIpv4", "::1", AF_INET, nullptr},
                    Lookup{"Ipv4LiteralForcedIpv6", "127.0.0.1", AF_INET6, nullptr},
                    Lookup{"BracketsHoldNoIpv4", "[127.0.0.1]", AF_UNSPEC, nullptr},
                    Lookup{"BracketsHoldNoName", "[localhost]", AF_UNSPEC, nullptr},
                    Lookup{"NoSuchName", "no.such.host.invalid", AF_UNSPEC, nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

// Every address of a host, as download tries them in turn: each once, the
// IPv4 ones first unless a family is asked for, all with the port.
struct AllCase {
    const char* label;
    const char* host;
    int family;
    long port;
    std::vector<std::string> shown;  // at least these, in this order, first; empty: the lookup fails
    bool exactly = true;             // false: a name whose other addresses depend on the host's files
};

class ResolvingAll : public testing::TestWithParam<AllCase> {};

TEST_P(ResolvingAll, GivesEveryEndpointOnceIpv4First) {
    const auto& c = GetParam();
    if (c.shown.empty()) {
        EXPECT_THROW(ft::resolve_all(c.host, c.port, c.family), std::exception);
        return;
    }
    const std::vector<ft::Endpoint> all = ft::resolve_all(c.host, c.port, c.family);
    std::vector<std::string> shown;
    for (const auto& e : all) shown.push_back(e.to_string());
    if (c.exactly) {
        EXPECT_EQ(shown, c.shown);
    } else {
        ASSERT_GE(shown.size(), c.shown.size());
        EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + c.shown.size()), c.shown);
    }
    bool ipv6_seen = false;
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].port(), c.port);
        if (c.family != AF_UNSPEC) {
            EXPECT_EQ(all[i].family(), c.family);
        }
        if (all[i].family() == AF_INET6) ipv6_seen = true;
        EXPECT_FALSE(ipv6_seen && all[i].family() == AF_INET) << "an IPv4 address after an IPv6 one";
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(all[i], all[j]) << "twice: " << shown[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lookup, ResolvingAll,
    testing::Values(AllCase{"Ipv4Literal", "127.0.0.1", AF_UNSPEC, 9000, {"127.0.0.1:9000"}},
                    AllCase{"Ipv6InBrackets", "[::1]", AF_UNSPEC, 9000, {"[::1]:9000"}},
                    AllCase{"MappedIsIpv4", "::ffff:127.0.0.1", AF_UNSPEC, 1, {"127.0.0.1:1"}},
                    AllCase{"LocalhostIpv4First", "localhost", AF_UNSPEC, 4242, {"127.0.0.1:4242"}, false},
                    AllCase{"LocalhostForcedIpv4", "localhost", AF_INET, 4242, {"127.0.0.1:4242"}},
                    AllCase{"Ipv6LiteralForcedIpv4", "::1", AF_INET, 9000, {}},
                    AllCase{"NoSuchName", "no.such.host.invalid", AF_UNSPEC, 9000, {}},
                    AllCase{"PortOutOfRange", "127.0.0.1", AF_UNSPEC, 65536, {}},
                    AllCase{"NegativePort", "127.0.0.1", AF_UNSPEC, -1, {}}),
    [](const auto& info) { return std::string(info.param.label); });

// The lookup a peer makes goes through the resolver it was given, once,
// whatever it gives: the endpoints, or a failure kept for every later use.
TEST(PeerAddress, TakesItsEndpointsFromTheResolverOnce) {
    const std::vector<ft::Endpoint> two = {ft::Endpoint::from_ip("::1", 7), ft::Endpoint::from_ip("127.0.0.2", 7)};
    int calls = 0;
    const ft::PeerAddress peer("servidor.prueba", 7, AF_UNSPEC, [&](std::string_view host, long port, int family) {
        ++calls;
        EXPECT_EQ(host, "servidor.prueba");
        EXPECT_EQ(port, 7);
        EXPECT_EQ(family, AF_UNSPEC);
        return two;
    });
    EXPECT_EQ(peer.endpoints(), two);
    EXPECT_EQ(peer.endpoint(), two.front());
    EXPECT_EQ(peer.endpoints(), two);
    EXPECT_EQ(calls, 1);
}

TEST(PeerAddress, KeepsTheResolversFailure) {
    for (const bool throws : {true, false}) {
        SCOPED_TRACE(throws);
        int calls = 0;
        const ft::PeerAddress peer("servidor.prueba", 7, AF_INET, [&](std::string_view, long, int) {
            ++calls;
            if (throws) throw std::runtime_error("no se pudo resolver el host 'servidor.prueba': prueba");
            return std::vector<ft::Endpoint>{};  // a name with no address at all
        });
        EXPECT_THROW(peer.endpoint(), std::runtime_error);
        EXPECT_THROW(peer.endpoints(), std::runtime_error);
        EXPECT_EQ(calls, 1);
    }
}

// The host key is what serve groups clients by (their network), so an IPv4
// host must come out in the mapped form whichever family it arrived in, and
// an IPv6 one with its scope: a link-local address on another interface is
// another host.
struct Keyed {
    const char* label;
    ft::Endpoint endpoint;
    std::array<std::uint8_t, 16> address;
    std::uint32_t scope;
};

ft::Endpoint link_local(std::uint32_t scope) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr.s6_addr[0] = 0xfe;
    sa.sin6_addr.s6_addr[1] = 0x80;
    sa.sin6_addr.s6_addr[15] = 1;
    sa.sin6_scope_id = scope;
    return ft::Endpoint(sa);
}

class HostKeys : public testing::TestWithParam<Keyed> {};

TEST_P(HostKeys, HoldTheAddressAsSixteenBytesAndTheScope) {
    const auto& c = GetParam();
    const ft::Endpoint::HostKey key = c.endpoint.host_key();
    EXPECT_EQ(key.address, c.address);
    EXPECT_EQ(key.scope, c.scope);
    // The port is no part of the host.
    EXPECT_EQ(c.endpoint.with_port(1).host_key(), key);
}

constexpr std::array<std::uint8_t, 16> MAPPED_10_1_2_3{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
constexpr std::array<std::uint8_t, 16> LINK_LOCAL{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

INSTANTIATE_TEST_SUITE_P(
    Endpoint, HostKeys,
    testing::Values(Keyed{"Ipv4IsMapped", ft::Endpoint::from_ip("10.1.2.3", 7), MAPPED_10_1_2_3, 0},
                    Keyed{"MappedStaysMapped", ft::Endpoint::from_ip("::ffff:10.1.2.3", 7), MAPPED_10_1_2_3, 0},
                    Keyed{"Ipv6AsItIs", ft::Endpoint::from_ip("2001:db8::7", 7),
                          {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7},
                          0},
                    Keyed{"ScopeKept", link_local(3), LINK_LOCAL, 3},
                    Keyed{"OtherScope", link_local(4), LINK_LOCAL, 4}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
