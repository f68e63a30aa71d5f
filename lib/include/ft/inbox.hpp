// Where the protocols' datagrams come from: the socket, or a caller's receive
// hook in its place, read in batches into buffers of their own so that no
// datagram costs an allocation.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <type_traits>

#include "ft/net.hpp"
#include "ft/packet.hpp"

namespace ft {

// One datagram as a receive hook returns it.
struct Datagram {
    Bytes data;
    Endpoint from;
};

// A caller's replacement for the socket's receive: waits up to the given
// seconds and returns one datagram, or throws ReceiveTimeout.
using RecvFn = std::function<Datagram(double timeout)>;
// The same for a batch, as UdpSocket::receive_many: waits up to the given
// seconds for one datagram or more (at most bufs.size()), writes datagram i
// into bufs[i] (cut to its size, as the socket does), describes it in got[i],
// and returns how many; throws ReceiveTimeout. Nothing is allocated per
// datagram, and a hook over a socket keeps its batches.
using ReceiveManyFn =
    std::function<std::size_t(std::span<const std::span<std::uint8_t>> bufs, std::span<ReceivedFrom> got,
                              double timeout)>;

// Either kind of receive hook, or none. A protocol given a hook never reads
// its socket.
class ReceiveHook {
public:
    ReceiveHook() = default;
    template <typename F>
        requires(std::is_invocable_r_v<std::size_t, F&, std::span<const std::span<std::uint8_t>>,
                                       std::span<ReceivedFrom>, double> ||
                 std::is_invocable_r_v<Datagram, F&, double>)
    ReceiveHook(F f) {  // implicit: callers pass either form as they always did
        if constexpr (std::is_constructible_v<bool, const F&>) {
            if (!static_cast<bool>(f)) return;
        }
        if constexpr (std::is_invocable_r_v<Datagram, F&, double>) {
            fn_ = [f = std::move(f)](std::span<const std::span<std::uint8_t>> bufs, std::span<ReceivedFrom> got,
                                     double timeout) mutable -> std::size_t {
                Datagram d = f(timeout);
                const std::size_t n = std::min(d.data.size(), bufs[0].size());
                std::copy_n(d.data.begin(), n, bufs[0].begin());
                got[0] = {n, d.from};
                return 1;
            };
        } else {
            fn_ = std::move(f);
        }
    }

    explicit operator bool() const { return static_cast<bool>(fn_); }
    std::size_t operator()(std::span<const std::span<std::uint8_t>> bufs, std::span<ReceivedFrom> got,
                           double timeout) const {
        return fn_(bufs, got, timeout);
    }

private:
    ReceiveManyFn fn_;
};

// Room for one batch of received datagrams, filled from the hook when one is
// given (the socket is then left alone) or else from the socket. Datagram i
// of the latest batch is (*this)[i], valid until the next receive.
class Inbox {
public:
    static constexpr std::size_t CAPACITY = 16;

    struct Received {
        ByteView data;
        Endpoint from;
    };

    // Waits up to `timeout` seconds for one datagram, then takes every one
    // already queued behind it (up to `max`, at most CAPACITY) with one system
    // call, and returns the count. Throws what the socket or the hook throws
    // (ReceiveTimeout once the wait is over).
    std::size_t receive(UdpSocket& sock, double timeout, const ReceiveHook& hook, std::size_t max = CAPACITY);
    // One datagram, the same way.
    Received receive_one(UdpSocket& sock, double timeout, const ReceiveHook& hook) {
        receive(sock, timeout, hook, 1);
        return (*this)[0];
    }

    Received operator[](std::size_t i) const { return {ByteView(bufs_[i].data(), got_[i].size), got_[i].from}; }

private:
    std::array<std::array<std::uint8_t, MAX_PACKET_SIZE>, CAPACITY> bufs_{};
    std::array<ReceivedFrom, CAPACITY> got_{};
};

}  // namespace ft
