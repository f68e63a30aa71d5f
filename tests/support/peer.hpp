// Receives that hear one peer only. Other programs on the host may send to
// a test's port at any moment: a transfer of another run's serve that still
// sends to a client port the kernel has since given to this test's socket,
// say, or anything else that sprays the loopback. A test that waits for its
// peer's answer takes its peer's datagrams and drops everyone else's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "ft/address.hpp"
#include "ft/packet.hpp"
#include "ft/udp_socket.hpp"

namespace testing_support {

// Waits up to `timeout` seconds for a datagram from `peer` (its address and
// port) and returns it; whatever comes from anywhere else meanwhile is
// dropped and the wait goes on. Throws ft::ReceiveTimeout once the time is
// up, as the socket's own receive does.
ft::ReceivedFrom receive_from(ft::UdpSocket& sock, const ft::Endpoint& peer, std::span<std::uint8_t> buf,
                              double timeout);

// What was dropped, and where it came from: for a test that must tell its
// peer's datagrams sent from the wrong place from a stranger's.
using Dropped = std::function<void(ft::ByteView datagram, const ft::Endpoint& from)>;

// The same for a batch, as UdpSocket::receive_many: the datagrams from
// `peer`, at least one, moved to the front of `bufs` and `got` in their
// order; each other one handed to `dropped`, when given.
std::size_t receive_many_from(ft::UdpSocket& sock, const ft::Endpoint& peer,
                              std::span<const std::span<std::uint8_t>> bufs, std::span<ft::ReceivedFrom> got,
                              double timeout, const Dropped& dropped = {});

}  // namespace testing_support
