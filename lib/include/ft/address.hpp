// Addresses of UDP peers over IPv4 and IPv6: resolved endpoints, and peers
// named by host text and port, resolved once.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    // The unspecified address of either family (0.0.0.0, ::): a wildcard.
    bool is_unspecified() const;

    // Same host whichever family it came in (a mapped address is its IPv4
    // form); the port does not count.
    bool same_host(const Endpoint& other) const { return host_key() == other.host_key(); }
    friend bool operator==(const Endpoint& a, const Endpoint& b) { return a.key() == b.key(); }
    friend std::strong_ordering operator<=>(const Endpoint& a, const Endpoint& b) { return a.key() <=> b.key(); }

    // The address as 16 bytes (an IPv4 one in its mapped form) and the
    // IPv6 scope: equal for the same host whichever family it came in, so
    // whoever groups hosts (by host or by network) starts from it.
    struct HostKey {
        std::array<std::uint8_t, 16> address;
        std::uint32_t scope;
        friend auto operator<=>(const HostKey&, const HostKey&) = default;
    };
    HostKey host_key() const;

private:
    struct Key {
        HostKey host;
        std::uint16_t port;
        friend auto operator<=>(const Key&, const Key&) = default;
    };
    Key key() const { return {host_key(), port()}; }

    sockaddr_storage sa_;
};

// "host:port", the host in brackets when it is an IPv6 address.
std::string host_and_port(std::string_view host, long port);

// Every endpoint that `host` (an address of either family, an IPv6 one also
// in brackets, or a host name) names with `port`, each once, in the order
// the lookup (getaddrinfo) gives them. `family` (AF_INET, AF_INET6)
// restricts the lookup; with AF_UNSPEC the IPv4 addresses come first, as
// the one address a name used to resolve to was its first IPv4 one, so a
// name that reached a server before reaches the same one first. A mapped
// address (::ffff:1.2.3.4) is taken in its IPv4 form. An unresolvable host
// throws std::runtime_error, and a port outside 0..65535
// std::out_of_range, each naming it.
std::vector<Endpoint> resolve_all(std::string_view host, long port, int family = AF_UNSPEC);

// What turns a host text, a port and a family into endpoints, as
// resolve_all does: a test gives its own list instead.
using Resolver = std::function<std::vector<Endpoint>(std::string_view host, long port, int family)>;

// A peer named by a host text and a port, as resolve_all takes them. The
// name is resolved at the first use and the result kept, so a transfer
// never pays a lookup per datagram; `resolve` (resolve_all when empty)
// does the lookup. A failure (an unresolvable host, a port outside
// 0..65535, no endpoint at all) throws std::runtime_error at that first use
// and at every later one, without a second lookup.
class PeerAddress {
public:
    PeerAddress(std::string host, long port, int family = AF_UNSPEC, Resolver resolve = {})
        : host_(std::move(host)), port_(port), family_(family), resolve_(std::move(resolve)) {}
    explicit PeerAddress(const Endpoint& ep) : host_(ep.host()), port_(ep.port()), resolved_({ep}) {}

    const std::string& host() const { return host_; }
    long port() const { return port_; }
    // The first of endpoints(): the one a single socket talks to.
    const Endpoint& endpoint() const { return endpoints().front(); }
    // Every endpoint the host names, in resolve_all's order; never empty.
    const std::vector<Endpoint>& endpoints() const;

private:
    std::string host_;
    long port_;
    int family_ = AF_UNSPEC;
    Resolver resolve_;
    mutable std::optional<std::vector<Endpoint>> resolved_;
    mutable std::optional<std::string> failure_;
};

// One received datagram: how many bytes landed in the buffer, and from where.
struct ReceivedFrom {
    std::size_t size;
    Endpoint from;
};

// The same, and the address of this host it was sent to, with the port it
// reached: where a reply must come from for a peer that hears only the
// address it asked. None for a broadcast or multicast datagram, whose
// address is no host's own, and for a socket that does not keep
// destinations (UdpSocket::keep_destinations).
struct ReceivedAt {
    std::size_t size;
    Endpoint from;
    std::optional<Endpoint> to;
};

}  // namespace ft
