// download's opening exchange: the HANDSHAKE sent until the server accepts
// or refuses it, the attempts run out, or the server's host says by ICMP
// that nobody is there. A server that says it is busy is asked again.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "download.hpp"
#include "ft/net.hpp"
#include "ft/packet.hpp"
#include "ft/protocol.hpp"

namespace app {

// Where the handshake takes its replies from.
enum class RepliesFrom {
    // The address the HANDSHAKE went to, host and port: nobody else on the
    // server's host can answer first.
    server_address,
    // Any port of the server's host, for a server that answers from a
    // socket other than the one it was asked at.
    server_host,
};

// The refusal of a server that has no slot for the request now (serve's
// words): it may have one in a moment, unlike for a missing file.
inline constexpr std::string_view BUSY_REFUSAL = "Servidor ocupado";

// Called as each attempt starts, with its number (from 1), how many there
// are at most, and whether the server refused the one before as busy.
using AttemptStarted = std::function<void(int attempt, int attempts, bool after_busy)>;

struct HandshakeResult {
    // busy: the server refused as busy, and no attempt left found a slot.
    enum class Outcome { accepted, refused, busy, unanswered, unreachable };
    Outcome outcome = Outcome::unanswered;
    // Whether a datagram from another port of the server's host was dropped,
    // which is all that a server answering from another port shows.
    bool dropped_other_ports = false;
    // accepted: the address the acceptance came from.
    ft::Endpoint accepted_by;
    // accepted by an ACK whose payload is an offer: what the server offers.
    std::optional<ft::Offer> offer;
    // accepted: a DATA or FIN that came first (the server's ACK was lost),
    // which the receiver must still be given.
    std::optional<ft::Datagram> first;
    // unreachable: why, in the user's words.
    std::string unreachable;
};

// Sends `request` to `server` up to `limits.handshake_attempts` times within
// attempts × `limits.handshake_timeout` seconds on `limits.clock`, each
// attempt waiting as handshake_wait() says with a draw of `limits.draw`,
// telling `started` (when given) as each attempt begins. Only `server` is
// heard, or with `from` server_host any port of its host: a datagram from
// anyone else is dropped without spending the attempt, and the wait goes on.
// A reply that does not parse costs its attempt, and the next goes out at
// once. A refusal is logged on `log` with the server's text and ends the
// handshake, but for BUSY_REFUSAL: that attempt's wait is waited out (a
// reply may still come), and the next attempt asks again; the last one
// refused so ends it as busy.
//
// The server's own host saying by ICMP that nobody is there (port or host
// unreachable, about a datagram to the server's address and port) ends the
// handshake at once as unreachable; a reply already queued still wins. An
// ICMP error about anything else, or from another host, which anyone on the
// way could forge, is only noted. Throws std::system_error when a send fails
// for another reason.
HandshakeResult handshake(spdlog::logger& log, const DownloadLimits& limits, ft::UdpSocket& sock,
                          const ft::PeerAddress& server, const ft::Bytes& request, RepliesFrom from,
                          const AttemptStarted& started = {});

// The receive hook that hands the receiver `first`, then reads the socket
// straight into the receiver's buffers.
ft::ReceiveHook replay_first(ft::UdpSocket& sock, ft::Datagram first);

}  // namespace app
