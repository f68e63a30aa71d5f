// serve's loop. A dispatcher socket takes HANDSHAKEs; every accepted download
// runs the library's sender on a worker thread with a socket of its own,
// bound to the address the client asked and connected to the client, so the
// kernel hands that client's datagrams straight to the worker.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "admission.hpp"
#include "ft/net.hpp"
#include "ft/packet.hpp"
#include "ft/protocol.hpp"
#include "served_dir.hpp"
#include "serve_options.hpp"
#include "transfer_table.hpp"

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

class Server {
public:
    Server(const ServeOptions& opt, const ServedDirectory& dir, ft::UdpSocket& sock);

    // Serves until SIGINT or SIGTERM; then every running transfer tells its
    // client "Servidor detenido" and ends.
    void run();

private:
    // A client and the address and port it asked, which every reply to it
    // leaves from: a client may hear that address alone.
    struct Asked {
        ft::Endpoint client;
        ft::Endpoint server;
    };
    // A request that a new transfer's socket took before it was connected.
    struct Stray {
        ft::Bytes datagram;
        Asked asked;
    };

    void dispatch(ft::ByteView datagram, const Asked& asked);
    // `quiet`: as Admission::Verdict tells.
    void handshake(std::string_view text, const Asked& asked, const Network& network, bool quiet);
    // Counts a refusal of `network`; true when it is the first of its
    // interval, to be logged in full (the rest are summed in one line).
    bool refusal_logged(const Network& network);
    // Sends the ERROR; logs it when `logged`, or when it is the first of
    // `network`'s interval.
    void refuse(const Asked& asked, const Network& network, const std::string& reason,
                const std::string& shown_name);
    void refuse(const Asked& asked, bool logged, const std::string& reason, const std::string& shown_name);
    void send(ft::ByteView datagram, const Asked& asked);
    // Throws std::system_error when the thread cannot start.
    void start_worker(const std::shared_ptr<Transfer>& t, std::unique_ptr<ft::BaseProtocol> protocol,
                      ft::InputFile file, ft::UdpSocket sock);
    // The worker's receive hook: the client's next datagrams, in a batch,
    // written into the protocol's own buffers. A HANDSHAKE is left out, and
    // answered with the ACK again when it is a repeat. While the client is
    // silent the wait is cut into short slices, so that a transfer whose slot
    // was taken ends within one (throwing Evicted).
    static std::size_t receive_for(Transfer& t, ft::UdpSocket& sock, std::span<const std::span<std::uint8_t>> bufs,
                                   std::span<ft::ReceivedFrom> got, double timeout);
    void serve_one(Transfer& t, ft::BaseProtocol& protocol, ft::InputFile& file, ft::UdpSocket& sock);

    const ServeOptions& opt_;
    const ServedDirectory& dir_;
    ft::UdpSocket& sock_;
    const ft::Endpoint local_;  // the dispatcher's address and port
    const bool wildcard_;       // `local_` takes every address of the host
    std::deque<Stray> pending_;  // dispatched before the next receive
    std::shared_ptr<spdlog::logger> log_;
    Admission admission_;
    NetworkTallies refusals_;
    TransferTable transfers_;
};

}  // namespace app
