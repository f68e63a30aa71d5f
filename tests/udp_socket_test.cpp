// The UDP socket on loopback: the ICMP errors it keeps, what a dual-stack
// socket hands over for an IPv4 peer, the destinations a wildcard socket
// keeps and the source it answers from, the batched and segmented sends and
// receives, and the receives that serve the receive arena first.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "ft/errors.hpp"
#include "ft/udp_socket.hpp"
#include "support/extra_address.hpp"
#include "support/ipv6.hpp"
#include "support/peer.hpp"

namespace {

using testing_support::has_ipv6_loopback;

// The ICMP errors about what a socket sends: kept only when asked for, each
// failing the next receive once, and gone once no longer asked for.
class IcmpErrors : public testing::TestWithParam<const char*> {};

// Waits until the socket has an error to report.
bool error_pending(const ft::UdpSocket& sock) { return sock.wait_ready(5.0).error; }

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

// A wildcard socket that keeps destinations tells where each datagram went,
// in the form it binds to, with its own port; and it answers from the
// address it is given, not from the one routing picks toward the peer
// (127.0.0.1 toward 127.0.0.1, ::1 toward ::1).
struct DestinationCase {
    const char* label;
    const char* wildcard;
    bool dual_stack;
    const char* peer;
    const char* asked;  // null: an IPv6 address added beside ::1
};

void PrintTo(const DestinationCase& c, std::ostream* os) { *os << c.label; }

class Destinations : public testing::TestWithParam<DestinationCase> {};

TEST_P(Destinations, EachDatagramTellsItsOwnAndTheReplyLeavesFromIt) {
    const auto& c = GetParam();
    const ft::Endpoint wildcard = ft::Endpoint::from_ip(c.wildcard, 0);
    if (wildcard.family() == AF_INET6 && !has_ipv6_loopback()) GTEST_SKIP() << testing_support::NO_IPV6_LOOPBACK;
    std::optional<testing_support::ExtraIpv6Address> added;
    if (!c.asked && !added.emplace().why_not().empty()) GTEST_SKIP() << added->why_not();
    ft::UdpSocket sock(wildcard.family(), c.dual_stack);
    sock.bind(wildcard);
    sock.keep_destinations();
    const ft::Endpoint asked =
        ft::Endpoint::from_ip(c.asked ? c.asked : added->address(), sock.local_endpoint().port());
    const ft::Endpoint peer_at = ft::Endpoint::from_ip(c.peer, 0);
    ft::UdpSocket peer(peer_at.family());
    peer.bind(peer_at);
    const std::array<std::uint8_t, 3> hello{1, 2, 3};
    std::array<std::uint8_t, 16> buf{};

    peer.send_to(hello, asked);
    ft::ReceivedAt r;
    do {
        r = sock.receive_at(buf, 5.0);
    } while (r.from != peer.local_endpoint());  // other programs may send to any port
    EXPECT_EQ(r.size, hello.size());
    ASSERT_TRUE(r.to);
    EXPECT_EQ(*r.to, asked);
    EXPECT_EQ(r.to->family(), sock.family()) << "a mapped address for an IPv4 peer of a dual-stack socket";

    sock.send_from(hello, r.from, *r.to);
    EXPECT_EQ(testing_support::receive_from(peer, asked, buf, 5.0).size, hello.size());
}

INSTANTIATE_TEST_SUITE_P(UdpSocket, Destinations,
                         testing::Values(DestinationCase{"ipv4", "0.0.0.0", false, "127.0.0.1", "127.0.0.2"},
                                         DestinationCase{"mapped", "::", true, "127.0.0.1", "127.0.0.2"},
                                         DestinationCase{"ipv6", "::", false, "::1", nullptr}),
                         [](const auto& info) { return std::string(info.param.label); });

// A broadcast datagram went to no address of this host alone, though its
// address may look like one (a subnet's broadcast address): none is told.
class BroadcastDestination : public testing::TestWithParam<bool> {};

TEST_P(BroadcastDestination, IsNone) {
    const bool dual = GetParam();
    if (dual && !has_ipv6_loopback()) GTEST_SKIP() << testing_support::NO_IPV6_LOOPBACK;
    ft::UdpSocket sock(dual ? AF_INET6 : AF_INET, dual);
    sock.bind(ft::Endpoint::from_ip(dual ? "::" : "0.0.0.0", 0));
    sock.keep_destinations();
    ft::UdpSocket peer;
    peer.bind(ft::Endpoint::from_ipv4("127.0.0.1", 0));
    const int on = 1;
    ASSERT_EQ(::setsockopt(peer.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
    const std::array<std::uint8_t, 3> hello{1, 2, 3};
    std::array<std::uint8_t, 16> buf{};
    const std::uint16_t port = sock.local_endpoint().port();

    // Then one to an address of the host, which is told: the broadcast one
    // is not lost on the way.
    peer.send_to(hello, ft::Endpoint::from_ipv4("127.255.255.255", port));
    peer.send_to(hello, ft::Endpoint::from_ipv4("127.0.0.1", port));
    std::vector<std::optional<ft::Endpoint>> told;
    while (told.size() < 2) {
        const ft::ReceivedAt r = sock.receive_at(buf, 5.0);
        if (r.from == peer.local_endpoint()) told.push_back(r.to);
    }
    EXPECT_FALSE(told[0]);
    EXPECT_EQ(told[1], ft::Endpoint::from_ipv4("127.0.0.1", port));
}

INSTANTIATE_TEST_SUITE_P(UdpSocket, BroadcastDestination, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DualStack" : "Ipv4"; });

// ---------------------------------------------------------------------------
// Segmentation offload: whatever the kernel coalesces on the way, the peer
// gets the same datagrams, in order, with their boundaries and sources.

using Datagrams = std::vector<std::vector<std::uint8_t>>;

// `sizes` datagrams whose bytes say which datagram and which byte they are.
Datagrams numbered(const std::vector<std::size_t>& sizes) {
    Datagrams out;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        out.emplace_back(sizes[i]);
        for (std::size_t b = 0; b < sizes[i]; ++b) out.back()[b] = static_cast<std::uint8_t>(i * 31 + b);
    }
    return out;
}

void send_all(ft::UdpSocket& from, const Datagrams& datagrams, const ft::Endpoint& to) {
    std::vector<std::span<const std::uint8_t>> views(datagrams.begin(), datagrams.end());
    from.send_many(views, to);
}

// Everything queued at `to`, `per_call` datagrams at most per receive_many.
Datagrams receive_all(ft::UdpSocket& to, std::size_t expected, std::size_t per_call, ft::Endpoint* from = nullptr) {
    std::vector<std::array<std::uint8_t, 1409>> storage(per_call);
    std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<ft::ReceivedFrom> got(per_call);
    Datagrams out;
    while (out.size() < expected) {
        const std::size_t n = to.receive_many(bufs, got, 2.0);
        EXPECT_LE(n, per_call);
        for (std::size_t i = 0; i < n; ++i) {
            out.emplace_back(storage[i].begin(), storage[i].begin() + got[i].size);
            if (from) {
                EXPECT_EQ(got[i].from, *from);
            }
        }
    }
    return out;
}

ft::UdpSocket bound(const char* host = "127.0.0.1") {
    ft::UdpSocket s(AF_INET);
    s.bind(ft::Endpoint::from_ipv4(host, 0));
    return s;
}

struct OffloadCase {
    const char* label;
    std::vector<std::size_t> sizes;
    bool receive_offload;
    std::size_t per_call;  // the receiver's batch
};

class Offload : public testing::TestWithParam<OffloadCase> {};

TEST_P(Offload, DeliversTheSameDatagrams) {
    const auto& c = GetParam();
    ft::UdpSocket tx = bound(), rx = bound();
    if (c.receive_offload) {
        ASSERT_TRUE(rx.enable_receive_offload());
    }
    const Datagrams sent = numbered(c.sizes);
    send_all(tx, sent, rx.local_endpoint());
    ft::Endpoint from = tx.local_endpoint();
    EXPECT_EQ(receive_all(rx, sent.size(), c.per_call, &from), sent);
    EXPECT_TRUE(tx.segmentation_offload());
    // Nothing more than was sent.
    std::array<std::uint8_t, 1409> buf;
    EXPECT_THROW(rx.receive(buf, 0.001), ft::ReceiveTimeout);
}

INSTANTIATE_TEST_SUITE_P(
    Net, Offload,
    testing::Values(
        // A window whose last datagram is the file's shorter last one.
        OffloadCase{"WindowToAPlainSocket", {1409, 1409, 1409, 1409, 1409, 1409, 1409, 1409, 1409, 1409, 1409, 1409,
                                             1409, 1409, 1409, 300},
                    false, 16},
        OffloadCase{"WindowCoalescedInOneReceive", std::vector<std::size_t>(16, 1409), true, 16},
        // Taken apart across calls: what one call has no room for waits for the next.
        OffloadCase{"WindowReadFiveAtATime", {1409, 1409, 1409, 1409, 1409, 1409, 1409, 1409, 1409, 1409, 1409, 1000},
                    true, 5},
        OffloadCase{"WindowReadOneAtATime", std::vector<std::size_t>(7, 1409), true, 1},
        // A batch of ACKs.
        OffloadCase{"NineByteSegments", std::vector<std::size_t>(40, 9), true, 16},
        // Sizes that break a run: a shorter one ends it, a longer one starts the next.
        OffloadCase{"MixedSizesKeepTheirOrder", {1409, 1409, 100, 1409, 9, 9, 0, 1409, 1409}, true, 16},
        // More than the kernel segments at once, and more than one send's bytes.
        OffloadCase{"MoreThanOneSend", std::vector<std::size_t>(100, 1409), true, 64}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Offload, CoalescedDatagramsKeepEachSendersAddress) {
    ft::UdpSocket a = bound(), b = bound("127.0.0.2"), rx = bound();
    ASSERT_TRUE(rx.enable_receive_offload());
    const Datagrams from_a = numbered(std::vector<std::size_t>(6, 1409));
    const Datagrams from_b = numbered(std::vector<std::size_t>(5, 9));
    send_all(a, from_a, rx.local_endpoint());
    send_all(b, from_b, rx.local_endpoint());
    std::array<std::uint8_t, 1409> buf;
    for (const auto& [sender, expected] : {std::pair{&a, &from_a}, std::pair{&b, &from_b}})
        for (const auto& d : *expected) {
            const auto r = rx.receive(buf, 2.0);
            EXPECT_EQ(r.from, sender->local_endpoint());
            EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + r.size), d);
        }
}

// A datagram longer than the caller's buffer is cut to it, as the kernel cuts
// it without offload, and the next one arrives whole.
class Cutting : public testing::TestWithParam<bool> {};

TEST_P(Cutting, ALongerDatagramIsCutAndTheNextArrivesWhole) {
    ft::UdpSocket tx = bound(), rx = bound();
    if (GetParam()) {
        ASSERT_TRUE(rx.enable_receive_offload());
    }
    const Datagrams sent = numbered({3000, 3000, 200});
    send_all(tx, sent, rx.local_endpoint());
    std::array<std::uint8_t, 1409> buf;
    for (const auto& d : sent) {
        const std::size_t kept = std::min(d.size(), buf.size());
        const ft::ReceivedFrom r = rx.receive(buf, 2.0);
        ASSERT_EQ(r.size, kept);
        EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + kept),
                  std::vector<std::uint8_t>(d.begin(), d.begin() + kept));
    }
}

INSTANTIATE_TEST_SUITE_P(Offload, Cutting, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ReceiveOffload" : "Plain"; });

// The receives that do not wait see the datagrams a coalesced receive left in
// the arena, where the descriptor shows none.
TEST(Offload, WhatWaitsInTheArenaIsReadyAndTakenWithoutWaiting) {
    ft::UdpSocket tx = bound(), rx = bound();
    ASSERT_TRUE(rx.enable_receive_offload());
    EXPECT_THROW(static_cast<void>(rx.poll_descriptor()), std::logic_error);
    std::array<std::uint8_t, 1409> buf;
    EXPECT_FALSE(rx.wait_ready(0).datagram);
    EXPECT_FALSE(rx.try_receive(buf));

    const Datagrams sent = numbered(std::vector<std::size_t>(3, 100));
    send_all(tx, sent, rx.local_endpoint());
    ASSERT_EQ(rx.receive(buf, 2.0).size, 100u);
    for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_TRUE(rx.wait_ready(0).datagram) << i;
        const auto r = rx.try_receive(buf);
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + r->size), sent[i]);
    }
    EXPECT_FALSE(rx.wait_ready(0).datagram);
    EXPECT_FALSE(rx.try_receive(buf));
}

// A kernel that refuses a segmented send (here: an IPv4 socket without
// checksums, which cannot be segmented) leaves the socket on sendmmsg for
// good, and nothing is lost on the way.
TEST(Offload, ARefusedSegmentedSendFallsBackForGood) {
    ft::UdpSocket tx = bound(), rx = bound();
    const int on = 1;
    ASSERT_EQ(::setsockopt(tx.fd(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    ASSERT_TRUE(tx.segmentation_offload());
    const Datagrams sent = numbered(std::vector<std::size_t>(16, 1409));
    send_all(tx, sent, rx.local_endpoint());
    EXPECT_FALSE(tx.segmentation_offload());
    send_all(tx, sent, rx.local_endpoint());
    Datagrams twice = sent;
    twice.insert(twice.end(), sent.begin(), sent.end());
    EXPECT_EQ(receive_all(rx, twice.size(), 16), twice);
}

// Work lent for the waits: it runs, a piece at a time, only while a receive
// would wait, gives way to a datagram, and never makes the wait longer.
TEST(IdleWork, RunsWhileTheReceiveWaitsUntilNothingIsLeft) {
    ft::UdpSocket rx = bound();
    std::array<std::uint8_t, 1409> buf;
    int left = 5, calls = 0;
    {
        const ft::IdleWork work(rx, [&] {
            ++calls;
            return left > 0 && left-- > 0;
        });
        EXPECT_THROW(rx.receive(buf, 0.02), ft::ReceiveTimeout);
        EXPECT_EQ(left, 0);
        EXPECT_EQ(calls, 6);  // the last one found nothing to do
    }
    // Gone with its scope.
    left = 5;
    EXPECT_THROW(rx.receive(buf, 0.001), ft::ReceiveTimeout);
    EXPECT_EQ(left, 5);
}

TEST(IdleWork, ADatagramEndsTheWorkAndEndlessWorkEndsWithTheWait) {
    ft::UdpSocket tx = bound(), rx = bound();
    std::array<std::uint8_t, 1409> buf;
    const Datagrams one = numbered({100});
    int calls = 0;
    bool sent = false;
    const ft::IdleWork work(rx, [&] {
        // A datagram arrives in the middle of the work.
        if (++calls == 100 && !sent) {
            send_all(tx, one, rx.local_endpoint());
            sent = true;
        }
        return true;
    });
    const ft::ReceivedFrom r = rx.receive(buf, 5.0);
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + r.size), one[0]);
    EXPECT_GE(calls, 100);

    // One already queued waits for one piece at most.
    send_all(tx, one, rx.local_endpoint());
    ASSERT_TRUE(rx.wait_ready(2.0).datagram);
    calls = 0;
    EXPECT_EQ(rx.receive(buf, 5.0).size, 100u);
    EXPECT_LE(calls, 1);

    // Work that never ends still lets the wait end.
    EXPECT_THROW(rx.receive(buf, 0.05), ft::ReceiveTimeout);
}

}  // namespace
