// serve's sockets: the dispatcher's, on the address and port it listens
// on, and each transfer's, bound beside it to the address its client asked
// and connected to that client, so the kernel hands that client's datagrams
// straight to the transfer's worker.
#pragma once

#include <functional>

#include "ft/net.hpp"
#include "ft/packet.hpp"

namespace app {

// The socket the dispatcher listens on. Transfers' sockets join its address
// through SO_REUSEPORT, which the kernel grants to sockets of the same user
// only: nobody else can bind the port to read our clients' datagrams.
// `dual_stack`: an IPv6 address takes IPv4 clients too (for "::"). On a
// wildcard it keeps each request's destination (UdpSocket::receive_at).
ft::UdpSocket bind_dispatcher(const ft::Endpoint& where, bool dual_stack);

// A transfer's socket, bound to `local` (the dispatcher's own address, or
// the address a request to a wildcard dispatcher was sent to) at the
// dispatcher's port: every datagram of the transfer leaves from there, the
// address and port its client asked.
ft::UdpSocket bind_transfer(const ft::UdpSocket& dispatcher, const ft::Endpoint& local);

// Datagrams that a transfer's socket took before it was connected, and who
// sent them.
using Strays = std::function<void(ft::ByteView datagram, const ft::Endpoint& from)>;

// Connects a transfer's socket to its client. Bound to one address beside a
// wildcard dispatcher, the socket is no member of the dispatcher's
// SO_REUSEPORT group (the kernel groups sockets of one address only) and,
// bound to the very address, it wins over the wildcard: until connected it
// takes every request sent to that address. Those are handed to `strays`,
// for the dispatcher to answer after all.
void connect_transfer(ft::UdpSocket& sock, const ft::Endpoint& client, const Strays& strays);

}  // namespace app
