// A UDP socket of either family that owns its descriptor: batched and
// segmented sends and receives, a send rate cap, and the ICMP errors about
// what it sent.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "ft/address.hpp"
#include "ft/file.hpp"
#include "ft/offload.hpp"
#include "ft/spin.hpp"

namespace ft {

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
    // For the first socket of a SO_REUSEPORT group, once bound: a datagram
    // that no connected member takes comes to it, not to a member the
    // source's hash picks. A member between its bind and its connect is
    // unconnected too, and would otherwise take a share of them for good.
    void lead_reuse_port_group();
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
    // The same from `source`, an address of this host of the socket's own
    // family (a mapped one for an IPv4 peer of a dual-stack socket), whatever
    // the address the socket is bound to (a wildcard) or routing would pick.
    void send_from(std::span<const std::uint8_t> datagram, const Endpoint& to, const Endpoint& source);

    // Waits up to `timeout` seconds for one datagram; a longer one is cut to
    // buf.size(). Throws ReceiveTimeout, Interrupted (after request_interrupt)
    // or std::system_error. The timeout stays set on the socket, and the
    // socket option is only changed when the value changes.
    ReceivedFrom receive(std::span<std::uint8_t> buf, double timeout);

    // For a bound socket, above all one bound to a wildcard: receive_at()
    // then tells the address each datagram was sent to (IP_PKTINFO,
    // IPV6_RECVPKTINFO, both on a dual-stack socket). Throws
    // std::system_error.
    void keep_destinations();
    // receive() and the address the datagram was sent to. A control message
    // per datagram: the other receives take none, and cost what they did.
    // Throws as receive() does, and std::logic_error once receive offload is
    // on (a coalesced buffer has no destination of its own).
    ReceivedAt receive_at(std::span<std::uint8_t> buf, double timeout);

    // One datagram if one is there now (in the receive arena or queued in the
    // kernel), without waiting; cut like receive(). Throws as receive() does,
    // but never ReceiveTimeout.
    std::optional<ReceivedFrom> try_receive(std::span<std::uint8_t> buf);

    // What a receive would find, after waiting up to `timeout` seconds for
    // either: a datagram (one in the receive arena counts at once), or a
    // pending error (a kept ICMP error). Takes neither.
    struct Readiness {
        bool datagram = false;
        bool error = false;
    };
    Readiness wait_ready(double timeout) const;

    // The most datagrams one receive_many() or send_many() call handles.
    static constexpr std::size_t MAX_BATCH = 64;

    // Waits like receive() for the first datagram, then takes those already
    // queued behind it, all with one system call: up to bufs.size() (at most
    // MAX_BATCH), datagram i into bufs[i], described by got[i]. Returns how
    // many, at least one. Throws as receive() does.
    std::size_t receive_many(std::span<const std::span<std::uint8_t>> bufs, std::span<ReceivedFrom> got,
                             double timeout);

    // Work that can wait for a moment when the process has nothing else to
    // do (hashing what was written, say). While a receive would wait, it
    // calls `work` for one short piece at a time, with a poll between
    // pieces, until `work` returns false (nothing left) or the wait is
    // over: a datagram that arrives waits one piece at most, and the wait
    // lasts no longer than without it. None by default.
    void set_idle_work(std::function<bool()> work) { idle_work_ = std::move(work); }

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
    // this class takes apart again. Returns false where the kernel refuses it.
    bool enable_receive_offload();
    bool segmentation_offload() const { return gso_; }
    bool receive_offload() const { return gro_; }

    bool is_open() const { return fd_.valid(); }
    void close() { fd_.close(); }

    // The descriptor, for socket options only (setsockopt, getsockopt).
    // Datagrams are read through this class alone: one read from the
    // descriptor directly would miss those waiting in the receive arena.
    int fd() const { return fd_.get(); }
    // The descriptor, for polling only, among other sockets' descriptors: it
    // says nothing about datagrams already in the receive arena, so it is
    // refused (std::logic_error) once receive offload is on.
    int poll_descriptor() const;

private:
    void set_receive_timeout(double timeout);
    // receive_many()'s wait, around `take(flags)`, which takes what is there
    // (MSG_DONTWAIT) or waits as the receive timeout says (0) and returns
    // how many datagrams it took, 0 for none.
    template <typename Take>
    std::size_t wait_and_take(Take take, double timeout);
    // One datagram and its destination, into `got`; 0 or 1 as take() says.
    std::size_t try_receive_at(std::span<std::uint8_t> buf, ReceivedAt& got, int flags);
    // Waits up to `timeout` seconds for something to read (a datagram or an
    // error), on a high-resolution timer; false when nothing came.
    bool wait_readable(double timeout);
    // Up to MAX_BATCH datagrams, or 0 when none is there (MSG_DONTWAIT) or the
    // socket's receive timeout ran out. Restarts after other signals.
    std::size_t try_receive_many(std::span<const std::span<std::uint8_t>> bufs, std::span<ReceivedFrom> got,
                                 int flags);
    // The same with UDP_GRO on: each message may hold several datagrams,
    // which are handed out before the kernel is asked again.
    std::size_t try_receive_coalesced(std::span<const std::span<std::uint8_t>> bufs, std::span<ReceivedFrom> got,
                                      int flags);
    // recvmmsg of up to `count` prepared messages; 0 as try_receive_many says.
    std::size_t receive_messages(::mmsghdr* msgs, std::size_t count, int flags);
    // Sends the run at the front of `datagrams` that one segmented send can
    // carry; returns how many it sent, or 0 once the kernel refused (then
    // offload is off for good and nothing was sent).
    std::size_t send_segmented(std::span<const std::span<const std::uint8_t>> datagrams, const Endpoint& to);

    // A coalesced receive lands in one of GRO_MESSAGES buffers of the
    // largest size a UDP datagram or a coalesced buffer can have, allocated
    // at the first receive; the pages a receive never reaches are never
    // touched.
    static constexpr std::size_t GRO_MESSAGES = CoalescedDatagrams::MAX_MESSAGES;
    static constexpr std::size_t GRO_BUFFER = 65536;

    FileDescriptor fd_;
    int family_;
    bool dual_stack_;
    bool gso_ = true;
    bool gro_ = false;
    std::unique_ptr<std::uint8_t[]> arena_;
    CoalescedDatagrams coalesced_;  // what the arena holds that was not handed out yet
    double timeout_ = -1;           // what SO_RCVTIMEO holds now; -1: never set
    std::uint16_t destination_port_ = 0;  // the bound port, once keep_destinations() asked for it
    Spinner spinner_;
    std::function<bool()> idle_work_;
};

// Lends a socket work for its waits (UdpSocket::set_idle_work) for as long as
// it lives: the work may use what dies with the scope.
class IdleWork {
public:
    IdleWork(UdpSocket& sock, std::function<bool()> work) : sock_(sock) { sock_.set_idle_work(std::move(work)); }
    IdleWork(const IdleWork&) = delete;
    IdleWork& operator=(const IdleWork&) = delete;
    ~IdleWork() { sock_.set_idle_work({}); }

private:
    UdpSocket& sock_;
};

}  // namespace ft
