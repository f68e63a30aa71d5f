// serve's loop. A dispatcher socket takes HANDSHAKEs; every accepted download
// runs the library's sender on a worker thread with a socket of its own,
// bound to the server's address and connected to the client, so the kernel
// hands that client's datagrams straight to the worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <span>
#include <thread>

#include <spdlog/logger.h>

#include "admission.hpp"
#include "ft/net.hpp"
#include "ft/packet.hpp"
#include "ft/protocol.hpp"
#include "served_dir.hpp"
#include "serve_options.hpp"

namespace app {

// The socket the dispatcher listens on. Transfers' sockets join its address
// through SO_REUSEPORT, which the kernel grants to sockets of the same user
// only: nobody else can bind the port to read our clients' datagrams.
// `dual_stack`: an IPv6 address takes IPv4 clients too (for "::").
ft::UdpSocket bind_dispatcher(const ft::Endpoint& where, bool dual_stack);

// Raises the soft limit of open descriptors to the hard one where the system
// allows it, and checks that `max_transfers` transfers (two descriptors each)
// fit in it beside those open now; throws std::runtime_error, saying what to
// change, when they do not.
void fit_descriptor_limit(long max_transfers);

class Server {
public:
    Server(const ServeOptions& opt, const ServedDirectory& dir, ft::UdpSocket& sock);

    // Serves until SIGINT or SIGTERM; then every running transfer tells its
    // client "Servidor detenido" and ends.
    void run();

private:
    struct Transfer {
        ft::Endpoint client;
        Network network;
        std::string name;  // as the client sent it
        std::string shown;  // how logs show it: control characters escaped
        std::string protocol;
        ft::Bytes accept;  // the ACK, sent again for a repeated HANDSHAKE
        double started = 0;
        // The client has acknowledged something: it is no forged address, and
        // a HANDSHAKE from it now is a new request, not a repeat.
        std::atomic<bool> answered{false};
        // Its slot went to a newer request: the worker ends at its next wake.
        std::atomic<bool> evicted{false};
        std::atomic<bool> finished{false};
        std::thread worker;
    };

    void dispatch(ft::ByteView datagram, const ft::Endpoint& from);
    void handshake(std::string_view text, const ft::Endpoint& from, const Network& network);
    // Makes room for one more transfer of `network`: true when a slot is free
    // or the oldest silent transfer gave up its own.
    bool make_room(const Network& network);
    void refuse(const ft::Endpoint& to, const std::string& reason, const std::string& shown_name);
    void send(ft::ByteView datagram, const ft::Endpoint& to);
    // Throws std::system_error when the thread cannot start.
    void start_worker(const std::shared_ptr<Transfer>& t, std::unique_ptr<ft::BaseProtocol> protocol,
                      ft::InputFile file, ft::UdpSocket sock);
    // The worker's receive hook: the client's next datagrams, in a batch,
    // written into the protocol's own buffers. A HANDSHAKE is left out: while
    // the client has acknowledged nothing it is a repeat (it missed our ACK)
    // and gets the same ACK; afterwards it is a new request, served at the
    // client's next try once this transfer has ended. While the client is
    // silent the wait is cut into short slices, so that a transfer whose slot
    // was taken ends within one (throwing Evicted).
    static std::size_t receive_for(Transfer& t, ft::UdpSocket& sock, std::span<const std::span<std::uint8_t>> bufs,
                                   std::span<ft::ReceivedFrom> got, double timeout);
    void serve_one(Transfer& t, ft::BaseProtocol& protocol, ft::InputFile& file, ft::UdpSocket& sock);
    void reap();

    const ServeOptions& opt_;
    const ServedDirectory& dir_;
    ft::UdpSocket& sock_;
    std::shared_ptr<spdlog::logger> log_;
    Admission admission_;
    std::map<ft::Endpoint, std::shared_ptr<Transfer>> transfers_;
};

}  // namespace app
