// The thin platform layer for IPv4 UDP: resolved endpoints, peer addresses
// named by host text and port, and a socket that owns its descriptor.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ft/file.hpp"

namespace ft {

// A resolved IPv4 address and port.
class Endpoint {
public:
    Endpoint() = default;
    explicit Endpoint(const sockaddr_in& sa) : sa_(sa) {}
    // Parses a dotted IPv4 address; throws std::invalid_argument otherwise.
    static Endpoint from_ipv4(const std::string& dotted, std::uint16_t port);

    const sockaddr_in& sockaddr() const { return sa_; }
    std::string host() const;
    std::uint16_t port() const;
    std::string to_string() const;  // "1.2.3.4:5678"

    friend bool operator==(const Endpoint& a, const Endpoint& b) {
        return a.sa_.sin_addr.s_addr == b.sa_.sin_addr.s_addr && a.sa_.sin_port == b.sa_.sin_port;
    }

private:
    sockaddr_in sa_{};
};

// A peer named by a host text (dotted IPv4 or a host name) and a port. The
// name is resolved at the first use and the result kept, so a transfer never
// pays a lookup per datagram. An unresolvable host or a port outside 0..65535
// throws std::runtime_error at that first use.
class PeerAddress {
public:
    PeerAddress(std::string host, long port) : host_(std::move(host)), port_(port) {}
    explicit PeerAddress(const Endpoint& ep) : host_(ep.host()), port_(ep.port()), resolved_(ep) {}

    const std::string& host() const { return host_; }
    long port() const { return port_; }
    const Endpoint& endpoint() const;

private:
    std::string host_;
    long port_;
    mutable std::optional<Endpoint> resolved_;
};

// One received datagram: how many bytes landed in the buffer, and from where.
struct ReceivedFrom {
    std::size_t size;
    Endpoint from;
};

class UdpSocket {
public:
    // Opens an unbound IPv4 datagram socket; throws std::system_error.
    UdpSocket();

    void bind(const Endpoint& local);
    Endpoint local_endpoint() const;
    // Datagrams from `peer` now reach this socket before any other bound to
    // the same address; datagrams from elsewhere no longer reach it.
    void connect(const Endpoint& peer);
    // Lets later sockets of the same user bind the same address (and only
    // them: the kernel refuses another user's socket).
    void set_reuse_port();
    void set_receive_buffer(int bytes);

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
    double timeout_ = -1;  // what SO_RCVTIMEO holds now; -1: never set
    std::chrono::microseconds spin_ = SPIN_MAX;  // the next receive's poll before blocking
    int unspun_ = 0;  // receives since the spin ran out, while it is zero
};

}  // namespace ft
