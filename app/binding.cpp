#include "binding.hpp"

#include <array>

namespace app {

namespace {

constexpr int RECEIVE_BUFFER = 4 << 20;

}  // namespace

ft::UdpSocket bind_dispatcher(const ft::Endpoint& where, bool dual_stack) {
    // A plain bind first: it reports a port that another program holds, and
    // turns port 0 into a real one.
    ft::Endpoint local;
    {
        ft::UdpSocket probe(where.family(), dual_stack);
        probe.bind(where);
        local = probe.local_endpoint();
    }
    ft::UdpSocket sock(where.family(), dual_stack);
    sock.set_reuse_port();
    sock.bind(local);
    // Requests are the dispatcher's alone, even while a transfer's socket
    // has joined the address and is not yet connected to its client.
    sock.lead_reuse_port_group();
    sock.set_receive_buffer(RECEIVE_BUFFER);
    // The address each request was sent to is the one its replies must
    // come from; routing would pick the same one only on a host with a
    // single address.
    if (local.is_unspecified()) sock.keep_destinations();
    return sock;
}

ft::UdpSocket bind_transfer(const ft::UdpSocket& dispatcher, const ft::Endpoint& local) {
    // Same family and stack as the dispatcher: its clients' addresses are of
    // that kind (mapped ones included), and on the dispatcher's own address
    // SO_REUSEPORT lets only such a socket join it.
    ft::UdpSocket sock(dispatcher.family(), dispatcher.dual_stack());
    sock.set_reuse_port();
    sock.bind(local.with_port(dispatcher.local_endpoint().port()));
    return sock;
}

void connect_transfer(ft::UdpSocket& sock, const ft::Endpoint& client, const Strays& strays) {
    sock.connect(client);
    // What came before the connect stays queued: from anyone else, requests
    // the dispatcher never saw; from the client, a repeated HANDSHAKE, which
    // the acceptance the worker sends first answers anyway, or a repeated
    // word, which the sender already has.
    std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf{};
    for (std::size_t i = 0; i < ft::UdpSocket::MAX_BATCH; ++i) {
        const auto r = sock.try_receive(buf);
        if (!r) break;
        if (r->from != client) strays(ft::ByteView(buf.data(), r->size), r->from);
    }
}

}  // namespace app
