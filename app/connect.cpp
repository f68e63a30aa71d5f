#include "connect.hpp"

#include <sys/socket.h>

#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "progress.hpp"

namespace app {

namespace {
// As far as the host allows: with the host's default a burst of a few
// hundred datagrams of a wide window overflows the socket while the loop
// writes, and each one dropped is a resend.
constexpr int RECEIVE_BUFFER = 4 << 20;
}  // namespace

Connector::Connector(const DownloadOptions& opt, std::string prog, const DownloadLimits& limits,
                     spdlog::logger& log, bool show_progress)
    : opt_(opt),
      prog_(std::move(prog)),
      limits_(limits),
      log_(log),
      show_progress_(show_progress),
      server_(opt.host, opt.port, opt.family, limits.resolve) {
    try {
        for (const ft::Endpoint& e : server_.endpoints()) targets_.emplace_back(e);
    } catch (const std::exception&) {
        targets_ = {server_};
    }
}

std::string Connector::shown(std::size_t i) const {
    const std::string asked = ft::host_and_port(opt_.host, opt_.port);
    try {
        (void)ft::Endpoint::from_ip(opt_.host, 0);
        return asked;  // an address: shown as the user wrote it
    } catch (const std::invalid_argument&) {
    }
    try {
        return asked + " en " + targets_.at(i).endpoint().to_string();
    } catch (const std::exception&) {
        return asked;
    }
}

Connection Connector::connect(const ft::Bytes& request, int retry) {
    Connection c;
    const std::string retry_shown = retry > 0 ? fmt::format("reintento {}/{}", retry, opt_.retry) : "";
    for (std::size_t i = 0; i < targets_.size(); ++i) {
        const ft::PeerAddress& target = targets_[i];
        // The socket takes the target's family; one that does not resolve
        // fails at the first send.
        int family = AF_INET;
        try {
            family = target.endpoint().family();
        } catch (const std::exception&) {
        }
        try {
            c.sock.emplace(family);
            c.sock->enable_receive_offload();  // a window of DATA in one receive where the kernel can
            c.sock->set_receive_buffer(RECEIVE_BUFFER);
        } catch (const std::system_error& e) {
            fmt::print(stderr, "{}: {}\n", prog_, e.what());
            c.outcome = Outcome::failed;
            return c;
        }
        if (targets_.size() > 1)
            log_.debug("Se prueba {} (dirección {}/{})", target.endpoint().to_string(), i + 1, targets_.size());
        {
            ConnectingLine connecting(show_progress_, shown(i), retry_shown);
            c.hs = handshake(log_, limits_, *c.sock, target, request,
                             opt_.any_server_port ? RepliesFrom::server_host : RepliesFrom::server_address,
                             [&connecting](int attempt, int attempts, bool after_busy) {
                                 connecting.attempt_started(attempt, attempts, after_busy);
                             });
        }
        switch (c.hs.outcome) {
            case HandshakeResult::Outcome::accepted:
                c.outcome = Outcome::complete;
                return c;
            case HandshakeResult::Outcome::refused:
                c.outcome = Outcome::refused;
                return c;
            case HandshakeResult::Outcome::busy:
                // A server that answers is there: another address would be
                // another server, or the same one just as busy.
                c.outcome = Outcome::busy;
                c.why = "servidor ocupado";
                return c;
            case HandshakeResult::Outcome::unanswered:
                c.outcome = Outcome::unanswered;
                c.why = "el servidor no responde";
                break;
            case HandshakeResult::Outcome::unreachable:
                c.outcome = Outcome::unreachable;
                c.why = c.hs.unreachable;
                break;
        }
        if (i + 1 < targets_.size())
            log_.info("No se pudo conectar a {}: {}; se prueba {}", target.endpoint().to_string(),
                      c.outcome == Outcome::unanswered ? "no responde" : c.why,
                      targets_[i + 1].endpoint().to_string());
        else if (c.outcome == Outcome::unanswered)
            log_.error("No se pudo conectar al servidor");
        else
            log_.error("No se pudo conectar al servidor: {}", c.why);
        // The one sign of a server that answers from another port.
        if (c.hs.dropped_other_ports)
            log_.error("Se descartaron respuestas de otros puertos de {}; si el servidor responde desde otro "
                       "puerto, use --any-server-port",
                       target.endpoint().host());
    }
    return c;
}

}  // namespace app
