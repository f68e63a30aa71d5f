// Endpoints of both families: how they print and compare, how host texts
// resolve, and what a dual-stack socket hands over for an IPv4 peer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "ft/errors.hpp"
#include "ft/net.hpp"
#include "support/ipv6.hpp"

namespace {

using testing_support::has_ipv6_loopback;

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

// The ICMP errors about what a socket sends: kept only when asked for, each
// failing the next receive once, and gone once no longer asked for.
class IcmpErrors : public testing::TestWithParam<const char*> {};

// Waits until the socket has an error to report (POLLERR).
bool error_pending(const ft::UdpSocket& sock) {
    pollfd p{sock.fd(), 0, 0};
    return ::poll(&p, 1, 5000) == 1 && (p.revents & POLLERR);
}

TEST_P(IcmpErrors, KeptWhileAskedForOnly) {
    const ft::Endpoint loopback = ft::Endpoint::from_ip(GetParam(), 0);
    if (loopback.family() == AF_INET6 && !has_ipv6_loopback()) GTEST_SKIP() << testing_support::NO_IPV6_LOOPBACK;
    ft::Endpoint nobody;  // a port with nothing bound to it
    {
        ft::UdpSocket probe(loopback.family());
        probe.bind(loopback);
        nobody = probe.local_endpoint();
    }
    ft::UdpSocket sock(loopback.family());
    const std::array<std::uint8_t, 1> hello{7};
    std::array<std::uint8_t, 16> buf{};

    sock.send_to(hello, nobody);
    EXPECT_THROW(sock.receive(buf, 0.05), ft::ReceiveTimeout) << "an unconnected socket hears no ICMP by default";
    EXPECT_FALSE(sock.next_icmp_error());

    sock.keep_icmp_errors(true);
    sock.send_to(hello, nobody);
    ASSERT_TRUE(error_pending(sock));
    std::error_code failed;
    try {
        sock.receive(buf, 5.0);
    } catch (const std::system_error& e) {
        failed = e.code();
    }
    EXPECT_EQ(failed.value(), ECONNREFUSED) << failed.message();
    const auto e = sock.next_icmp_error();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->error, ECONNREFUSED);
    EXPECT_EQ(e->destination, nobody);
    EXPECT_TRUE(e->reporter.same_host(nobody)) << e->reporter.to_string();
    EXPECT_FALSE(sock.next_icmp_error());

    // One kept and pending when it is turned off: discarded, nothing fails.
    sock.send_to(hello, nobody);
    ASSERT_TRUE(error_pending(sock));
    sock.keep_icmp_errors(false);
    EXPECT_FALSE(sock.next_icmp_error());
    EXPECT_THROW(sock.receive(buf, 0.05), ft::ReceiveTimeout);
}

INSTANTIATE_TEST_SUITE_P(UdpSocket, IcmpErrors, testing::Values("127.0.0.1", "::1"));

// A dual-stack socket shows an IPv4 peer as itself, equal to the peer's own
// endpoint, and what it sends back reaches that peer.
TEST(DualStack, AnIpv4PeerIsItselfAndIsAnswered) {
    if (!has_ipv6_loopback()) GTEST_SKIP() << testing_support::NO_IPV6_LOOPBACK;
    ft::UdpSocket server(AF_INET6, true);
    server.bind(ft::Endpoint::from_ip("::", 0));
    ft::UdpSocket client;
    client.bind(ft::Endpoint::from_ipv4("127.0.0.1", 0));
    const std::array<std::uint8_t, 3> hello{1, 2, 3};
    client.send_to(hello, ft::Endpoint::from_ipv4("127.0.0.1", server.local_endpoint().port()));

    std::array<std::uint8_t, 16> buf{};
    const ft::ReceivedFrom r = server.receive(buf, 5.0);
    EXPECT_EQ(r.from.family(), AF_INET6);  // the kernel's mapped form, kept for the reply
    EXPECT_EQ(r.from, client.local_endpoint());
    EXPECT_EQ(r.from.to_string(), client.local_endpoint().to_string());

    server.send_to(hello, r.from);
    const ft::ReceivedFrom back = client.receive(buf, 5.0);
    EXPECT_EQ(back.size, hello.size());
    EXPECT_EQ(back.from.port(), server.local_endpoint().port());
}

// An IPv6 socket takes IPv4 only when asked to, whatever the host's default:
// the IPv4 wildcard on the same port is free exactly when it does not.
TEST(DualStack, OnlyADualStackSocketHoldsTheIpv4Port) {
    if (!has_ipv6_loopback()) GTEST_SKIP() << testing_support::NO_IPV6_LOOPBACK;
    for (bool dual : {false, true}) {
        ft::UdpSocket v6(AF_INET6, dual);
        v6.bind(ft::Endpoint::from_ip("::", 0));
        EXPECT_EQ(v6.dual_stack(), dual);
        ft::UdpSocket v4;
        std::error_code bound;
        try {
            v4.bind(ft::Endpoint::from_ipv4("0.0.0.0", v6.local_endpoint().port()));
        } catch (const std::system_error& e) {
            bound = e.code();
        }
        EXPECT_EQ(bound.value(), dual ? EADDRINUSE : 0) << "dual stack: " << dual << ": " << bound.message();
    }
}

}  // namespace
