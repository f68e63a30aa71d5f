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
#include <memory>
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
    // Caps what this socket sends at `bytes_per_second` on average (0: no
    // cap). A send waits while the earlier ones are ahead of that rate, then
    // leaves whole, a batch included.
    void set_send_rate(double bytes_per_second);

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
    // kernel takes: a run of datagrams of one size (the last may be shorter)
    // as one segmented send, otherwise up to MAX_BATCH per sendmmsg. Throws
    // std::system_error.
    void send_many(std::span<const std::span<const std::uint8_t>> datagrams, const Endpoint& to);

    // Segmentation offload, so that a window costs one trip through the
    // stack on each side; the peer sees the same datagrams either way.
    // send_many hands a run of datagrams to the kernel as one UDP_SEGMENT
    // send while the kernel takes it: once a segmented send fails with EIO
    // or EINVAL (a path or device that cannot segment), the socket carries on
    // with sendmmsg for good. With receive offload on (UDP_GRO), the kernel
    // may hand over several datagrams in one buffer, which every receive of
    // this class takes apart again; whoever reads the descriptor directly
    // must not turn it on. Returns false where the kernel refuses it.
    bool enable_receive_offload();
    bool segmentation_offload() const { return gso_; }
    bool receive_offload() const { return gro_; }

    int fd() const { return fd_.get(); }
    void close() { fd_.close(); }

private:
    void set_receive_timeout(double timeout);
    // Up to MAX_BATCH datagrams, or 0 when none is there (MSG_DONTWAIT) or the
    // socket's receive timeout ran out. Restarts after other signals.
    std::size_t try_receive_many(std::span<const std::span<std::uint8_t>> bufs, std::span<ReceivedFrom> got,
                                 int flags);
    // The same with UDP_GRO on: each message may hold several datagrams.
    std::size_t try_receive_coalesced(std::span<const std::span<std::uint8_t>> bufs, std::span<ReceivedFrom> got,
                                      int flags);
    // Hands out the datagrams of earlier coalesced messages, one per buffer.
    std::size_t take_coalesced(std::span<const std::span<std::uint8_t>> bufs, std::span<ReceivedFrom> got);
    // Sends the run at the front of `datagrams` that one segmented send can
    // carry; returns how many it sent, or 0 once the kernel refused (then
    // offload is off for good and nothing was sent).
    std::size_t send_segmented(std::span<const std::span<const std::uint8_t>> datagrams, const Endpoint& to);

    void pace(std::size_t bytes);

    template <typename Poll, typename Block>
    auto spin_then_block(Poll poll, Block block) -> decltype(block());

    static constexpr std::chrono::microseconds SPIN_MAX{50};
    static constexpr std::chrono::microseconds SPIN_MIN{2};
    static constexpr int SPIN_PROBE_EVERY = 64;  // receives without a spin between two tries

    // A coalesced receive lands in one of GRO_MESSAGES buffers of the
    // largest size a UDP datagram or a coalesced buffer can have, allocated
    // at the first receive; the pages a receive never reaches are never
    // touched. Its datagrams are handed out before the kernel is asked again.
    static constexpr std::size_t GRO_MESSAGES = 8;
    static constexpr std::size_t GRO_BUFFER = 65536;
    struct Coalesced {
        std::size_t at;       // the next datagram's offset in the arena
        std::size_t end;      // where the message ends
        std::size_t segment;  // each datagram's size (the last may be shorter); 0: one empty datagram
        Endpoint from;
    };

    FileDescriptor fd_;
    int family_;
    bool dual_stack_;
    bool gso_ = true;
    bool gro_ = false;
    std::unique_ptr<std::uint8_t[]> arena_;
    std::array<Coalesced, GRO_MESSAGES> coalesced_;
    std::size_t coalesced_next_ = 0;
    std::size_t coalesced_count_ = 0;
    double timeout_ = -1;  // what SO_RCVTIMEO holds now; -1: never set
    std::chrono::microseconds spin_ = SPIN_MAX;  // the next receive's poll before blocking
    int unspun_ = 0;  // receives since the spin ran out, while it is zero
    static constexpr double SEND_BURST = 4 * 1500;  // bytes a capped socket may send at once after a pause
    double send_rate_ = 0;  // bytes a second; 0: no cap
    double credit_ = 0;     // bytes that may leave now; below 0 while sends are ahead of the rate
    std::chrono::steady_clock::time_point credited_at_;
};

}  // namespace ft
