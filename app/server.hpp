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
#include <thread>

#include <spdlog/logger.h>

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

class Server {
public:
    Server(const ServeOptions& opt, const ServedDirectory& dir, ft::UdpSocket& sock);

    // Serves until SIGINT or SIGTERM; then every running transfer tells its
    // client "Servidor detenido" and ends.
    void run();

private:
    struct Transfer {
        ft::Endpoint client;
        std::string name;  // as the client sent it
        std::string shown;  // how logs show it: control characters escaped
        std::string protocol;
        ft::Bytes accept;  // the ACK, sent again for a repeated HANDSHAKE
        std::atomic<bool> finished{false};
        std::thread worker;
    };

    void dispatch(ft::ByteView datagram, const ft::Endpoint& from);
    void handshake(std::string_view text, const ft::Endpoint& from);
    void refuse(const ft::Endpoint& to, const std::string& reason, const std::string& shown_name);
    void send(ft::ByteView datagram, const ft::Endpoint& to);
    bool start_worker(const std::shared_ptr<Transfer>& t, std::unique_ptr<ft::BaseProtocol> protocol,
                      ft::InputFile file, ft::UdpSocket sock);
    void serve_one(Transfer& t, ft::BaseProtocol& protocol, ft::InputFile& file, ft::UdpSocket& sock);
    std::size_t running() const;
    std::size_t running_for(const ft::Endpoint& client) const;
    void reap();

    const ServeOptions& opt_;
    const ServedDirectory& dir_;
    ft::UdpSocket& sock_;
    std::shared_ptr<spdlog::logger> log_;
    std::map<ft::Endpoint, std::shared_ptr<Transfer>> transfers_;
};

}  // namespace app
