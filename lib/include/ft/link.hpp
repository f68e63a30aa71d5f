// What a send goes over: the socket, the peer, how datagrams are received
// and what the acceptance offered. Borrowed for one call, so it is made
// where the call is.
#pragma once

#include "ft/address.hpp"
#include "ft/inbox.hpp"
#include "ft/packet.hpp"
#include "ft/udp_socket.hpp"

namespace ft {

struct Link {
    // Sends every datagram, and receives them unless `receive` is given.
    UdpSocket& sock;
    // The receiver: only what it sends is heard (see BaseProtocol::send).
    const PeerAddress& peer;
    // Takes the socket's place for receiving; none: the socket.
    ReceiveHook receive{};
    // What the acceptance offered the receiver; nothing: the plain protocol.
    Offer offer{};
};

}  // namespace ft
