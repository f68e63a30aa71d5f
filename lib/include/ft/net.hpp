// The thin platform layer for UDP over IPv4 and IPv6: resolved endpoints,
// peer addresses named by host text and port, and a socket that owns its
// descriptor.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ft/file.hpp"

namespace ft {

// A resolved address of either family and a port. An IPv4 client that
// reaches a dual-stack socket arrives as a mapped IPv6 address
// (::ffff:1.2.3.4); it is the same host and is shown, compared and ordered
// as its IPv4 form, while the kernel's form is kept for sending back.
class Endpoint {
public:
    Endpoint();
    explicit Endpoint(const sockaddr_in& sa);
    explicit Endpoint(const sockaddr_in6& sa);
    // What the kernel wrote (recvfrom, getsockname); another family than
    // IPv4 or IPv6 makes the empty endpoint.
    Endpoint(const sockaddr_storage& sa, socklen_t length);
    // Parses a dotted IPv4 address; throws std::invalid_argument otherwise.
    static Endpoint from_ipv4(const std::string& dotted, std::uint16_t port);
    // Parses an address of either family, an IPv6 one with or without
    // brackets; throws std::invalid_argument otherwise.
    static Endpoint from_ip(std::string_view text, std::uint16_t port);

    int family() const { return sa_.ss_family; }
    const ::sockaddr* sockaddr() const { return reinterpret_cast<const ::sockaddr*>(&sa_); }
    socklen_t length() const { return family() == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }
    // The host: "1.2.3.4", "::1", "fe80::1%eth0"; a mapped address in its IPv4 form.
    std::string host() const;
    std::uint16_t port() const;
    Endpoint with_port(std::uint16_t port) const;
    std::string to_string() const;  // "1.2.3.4:5678", "[::1]:9000"
    // The IPv6 unspecified address (::) a server binds to take every address.
    bool is_unspecified_ipv6() const;

    // Same host whichever family it came in (a mapped address is its IPv4
    // form); the port does not count.
    bool same_host(const Endpoint& other) const { return host_key() == other.host_key(); }
    friend bool operator==(const Endpoint& a, const Endpoint& b) { return a.key() == b.key(); }
    friend std::strong_ordering operator<=>(const Endpoint& a, const Endpoint& b) { return a.key() <=> b.key(); }

private:
    // The address as 16 bytes (an IPv4 one in its mapped form) and the
    // IPv6 scope: equal for the same host whichever family it came in.
    struct HostKey {
        std::array<std::uint8_t, 16> address;
        std::uint32_t scope;
        friend auto operator<=>(const HostKey&, const HostKey&) = default;
    };
    struct Key {
        HostKey host;
        std::uint16_t port;
        friend auto operator<=>(const Key&, const Key&) = default;
    };
    HostKey host_key() const;
    Key key() const { return {host_key(), port()}; }

    sockaddr_storage sa_;
};

// "host:port", the host in brackets when it is an IPv6 address.
std::string host_and_port(std::string_view host, long port);

// A peer named by a host text (an address of either family, an IPv6 one
// also in brackets, or a host name) and a port. The name is resolved at the
// first use and the result kept, so a transfer never pays a lookup per
// datagram. `family` (AF_INET, AF_INET6) restricts the lookup; with
// AF_UNSPEC a name that has IPv4 addresses resolves to the first of them,
// as it always has, and a name with IPv6 addresses only to the first of
// those; a mapped address (::ffff:1.2.3.4) is taken in its IPv4 form. An
// unresolvable host or a port outside 0..65535 throws
// std::runtime_error at that first use and at every later one, without a
// second lookup.
class PeerAddress {
public:
    PeerAddress(std::string host, long port, int family = AF_UNSPEC)
        : host_(std::move(host)), port_(port), family_(family) {}
    explicit PeerAddress(const Endpoint& ep) : host_(ep.host()), port_(ep.port()), resolved_(ep) {}

    const std::string& host() const { return host_; }
    long port() const { return port_; }
    const Endpoint& endpoint() const;

private:
    std::string host_;
    long port_;
    int family_ = AF_UNSPEC;
    mutable std::optional<Endpoint> resolved_;
    mutable std::optional<std::string> failure_;
};

// One received datagram: how many bytes landed in the buffer, and from where.
struct ReceivedFrom {
    std::size_t size;
    Endpoint from;
};

// An ICMP (or ICMPv6) error about a datagram that a socket sent.
struct IcmpError {
    int error;             // as errno: ECONNREFUSED for "port unreachable", EHOSTUNREACH, ENETUNREACH...
    Endpoint destination;  // where that datagram was going
    Endpoint reporter;     // who sent the ICMP message
};

class UdpSocket {
public:
    // Opens an unbound datagram socket of `family`; throws std::system_error.
    // An IPv6 socket takes IPv6 alone unless `dual_stack`: then IPv4 peers
    // reach it too, as mapped addresses. The host's default is not trusted
    // either way.
    explicit UdpSocket(int family = AF_INET, bool dual_stack = false);

    int family() const { return family_; }
    bool dual_stack() const { return dual_stack_; }

    void bind(const Endpoint& local);
    Endpoint local_endpoint() const;
    // Datagrams from `peer` now reach this socket before any other bound to
    // the same address; datagrams from elsewhere no longer reach it.
    void connect(const Endpoint& peer);
    // Lets later sockets of the same user bind the same address (and only
    // them: the kernel refuses another user's socket).
    void set_reuse_port();
    void set_receive_buffer(int bytes);

    // Whether the kernel keeps the ICMP errors about this socket's datagrams
    // (IP_RECVERR, IPV6_RECVERR); an unconnected socket otherwise never hears
    // of them. While on, each error also makes the next receive or send fail
    // once with its errno, ahead of any datagram queued behind it. Turning it
    // off discards whatever is kept or pending. Throws std::system_error.
    void keep_icmp_errors(bool on);
    // The oldest kept ICMP error, without waiting; nothing once none is left.
    // Errors of another origin (this host's own stack) are dropped on the
    // way. Throws std::system_error.
    std::optional<IcmpError> next_icmp_error();

    // Throws std::system_error (with the destination in its message).
    void send_to(std::span<const std::uint8_t> datagram, const Endpoint& to);
    void send_to(std::span<const std::uint8_t> datagram, const PeerAddress& to) {
        send_to(datagram, to.endpoint());
    }

    // Waits up to `timeout` seconds for one datagram; a longer one is cut to
    // buf.size(). Throws ReceiveTimeout, Interrupted (after request_interrupt)
    // or std::system_error. The timeout stays set on the socket, and the
    // socket option is only changed when the value changes.
    ReceivedFrom receive(std::span<std::uint8_t> buf, double timeout);

    // The most datagrams one receive_many() or send_many() call handles.
    static constexpr std::size_t MAX_BATCH = 64;

    // Waits like receive() for the first datagram, then takes those already
    // queued behind it, all with one system call: up to bufs.size() (at most
    // MAX_BATCH), datagram i into bufs[i], described by got[i]. Returns how
    // many, at least one. Throws as receive() does.
    std::size_t receive_many(std::span<const std::span<std::uint8_t>> bufs, std::span<ReceivedFrom> got,
                             double timeout);

    // Sends the datagrams to `to`, in order, with as few system calls as the
    // kernel takes (one for up to MAX_BATCH). Throws std::system_error.
    void send_many(std::span<const std::span<const std::uint8_t>> datagrams, const Endpoint& to);

    int fd() const { return fd_.get(); }
    void close() { fd_.close(); }

private:
    void set_receive_timeout(double timeout);
    // One datagram, or nothing when none is there (MSG_DONTWAIT) or the
    // socket's receive timeout ran out. Restarts after other signals.
    std::optional<ReceivedFrom> try_receive(std::span<std::uint8_t> buf, int flags);
    // The same for up to MAX_BATCH datagrams; 0 when none is there.
    std::size_t try_receive_many(std::span<const std::span<std::uint8_t>> bufs, std::span<ReceivedFrom> got,
                                 int flags);

    template <typename Poll, typename Block>
    auto spin_then_block(Poll poll, Block block) -> decltype(block());

    static constexpr std::chrono::microseconds SPIN_MAX{50};
    static constexpr std::chrono::microseconds SPIN_MIN{2};
    static constexpr int SPIN_PROBE_EVERY = 64;  // receives without a spin between two tries

    FileDescriptor fd_;
    int family_;
    bool dual_stack_;
    double timeout_ = -1;  // what SO_RCVTIMEO holds now; -1: never set
    std::chrono::microseconds spin_ = SPIN_MAX;  // the next receive's poll before blocking
    int unspun_ = 0;  // receives since the spin ran out, while it is zero
};

}  // namespace ft
