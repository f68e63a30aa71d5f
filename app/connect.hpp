// download's way to its server: the handshake with each address of the
// server's name in turn, in the order of its lookup, each from a socket of
// its own, until one accepts or refuses. An address that does not answer,
// or whose host says by ICMP that nobody listens there, gives way to the
// next: a name may have an address that is down, or of a family the path
// does not carry, beside one that works.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "download.hpp"
#include "download_options.hpp"
#include "ft/net.hpp"
#include "ft/packet.hpp"
#include "handshake.hpp"
#include "outcome.hpp"

namespace app {

// How the handshake with the server went.
struct Connection {
    // complete: accepted, the transfer may begin; otherwise how it failed
    // (refused, busy, unanswered, unreachable; failed when no socket opened).
    Outcome outcome = Outcome::failed;
    std::string why;                   // a curable outcome's cause, in the user's words
    std::optional<ft::UdpSocket> sock; // the socket of the address that answered last
    HandshakeResult hs;                // that address's handshake
};

class Connector {
public:
    // The server is `opt`'s host and port, resolved once (with `limits`'
    // resolver) for every attempt; `prog` names the program in the line a
    // socket that cannot open writes to standard error. `show_progress`:
    // whether the connecting line is drawn.
    Connector(const DownloadOptions& opt, std::string prog, const DownloadLimits& limits, spdlog::logger& log,
              bool show_progress);

    // Sends `request` to each address in turn as handshake() does, from a
    // new socket for each; `retry` (0: the first attempt) is shown on the
    // connecting line. Logs why an address gave way to the next, and, at
    // the last, why the handshake failed as download always said it.
    Connection connect(const ft::Bytes& request, int retry);

private:
    // What the connecting line calls the server at address `i`.
    std::string shown(std::size_t i) const;

    const DownloadOptions& opt_;
    const std::string prog_;
    const DownloadLimits& limits_;
    spdlog::logger& log_;
    const bool show_progress_;
    const ft::PeerAddress server_;
    // Every address, or the server itself when its name does not resolve:
    // it keeps the failure, which its first send reports.
    std::vector<ft::PeerAddress> targets_;
};

}  // namespace app
