// serve's loop. A dispatcher socket takes HANDSHAKEs; every accepted download
// runs the library's sender on a worker thread with a socket of its own,
// bound to the server's address and connected to the client, so the kernel
// hands that client's datagrams straight to the worker.
#pragma once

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
// `dual_stack`: an IPv6 address takes IPv4 clients too (for "::").
ft::UdpSocket bind_dispatcher(const ft::Endpoint& where, bool dual_stack);

class Server {
public:
    Server(const ServeOptions& opt, const ServedDirectory& dir, ft::UdpSocket& sock);

    // Serves until SIGINT or SIGTERM; then every running transfer tells its
    // client "Servidor detenido" and ends.
    void run();

private:
    void dispatch(ft::ByteView datagram, const ft::Endpoint& from);
    // `quiet`: as Admission::Verdict tells.
    void handshake(std::string_view text, const ft::Endpoint& from, const Network& network, bool quiet);
    // Counts a refusal of `network`; true when it is the first of its
    // interval, to be logged in full (the rest are summed in one line).
    bool refusal_logged(const Network& network);
    // Sends the ERROR; logs it when `logged`, or when it is the first of
    // `network`'s interval.
    void refuse(const ft::Endpoint& to, const Network& network, const std::string& reason,
                const std::string& shown_name);
    void refuse(const ft::Endpoint& to, bool logged, const std::string& reason, const std::string& shown_name);
    void send(ft::ByteView datagram, const ft::Endpoint& to);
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
    std::shared_ptr<spdlog::logger> log_;
    Admission admission_;
    NetworkTallies refusals_;
    TransferTable transfers_;
};

}  // namespace app
