#include "server.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ft/errors.hpp"
#include "text.hpp"
#include "worker.hpp"

namespace app {

namespace {

constexpr double DISPATCH_WAIT = 0.2;  // how often finished transfers are reaped
constexpr double WAITING_POLL = 0.02;  // how often a client that waits for a slot looks again
constexpr double ADMISSION_TICK = 1.0;  // how often drops are reported and full buckets forgotten
// A network's drops and refusals beyond its first are logged once per this
// many seconds, so that a flood's log grows with its networks, not its requests.
constexpr double REPORT_EVERY = 10;
constexpr std::size_t MAX_REFUSING_NETWORKS = 1 << 16;
// Requests answered without a slot and waiting for their word: a few
// seconds of the admission buckets' whole rate.
constexpr std::size_t MAX_UNSLOTTED = 2048;

}  // namespace

Server::Server(const ServeOptions& opt, const ServedDirectory& dir, ft::UdpSocket& sock)
    : opt_(opt),
      dir_(dir),
      sock_(sock),
      local_(sock.local_endpoint()),
      wildcard_(local_.is_unspecified()),
      log_(spdlog::get("SERVER")),
      admission_({.rate = static_cast<double>(opt.request_rate),
                  .burst = static_cast<double>(opt.request_burst),
                  .report_every = REPORT_EVERY,
                  .total_rate = static_cast<double>(opt.total_request_rate),
                  .total_burst = static_cast<double>(opt.total_request_burst)},
                 [this](const Network& net, std::uint64_t dropped, double seconds) {
                     log_->info("{} solicitudes de {} descartadas sin respuesta en {:.1f} s (límite de admisión)",
                                dropped, net.to_string(), seconds);
                 },
                 [this](std::uint64_t dropped, double seconds) {
                     log_->info("{} solicitudes descartadas sin respuesta en {:.1f} s (límite de admisión de todas las "
                                "redes)",
                                dropped, seconds);
                 }),
      // The first refusal was logged in full; the count includes it.
      refusals_(REPORT_EVERY, MAX_REFUSING_NETWORKS,
                [this](const Network& net, std::uint64_t refused, double seconds) {
                    if (refused > 1)
                        log_->info("{} solicitudes más de {} rechazadas en {:.1f} s (solo se anotó la primera)",
                                   refused - 1, net.to_string(), seconds);
                }),
      // One IPv6 site holds at most a quarter of the slots, however many /64s it has.
      transfers_(static_cast<std::size_t>(opt.max_transfers), static_cast<std::size_t>(opt.max_per_client), MAX_ENDING,
                 static_cast<std::size_t>(std::max(opt.max_per_client, opt.max_transfers / 4))),
      unslotted_(MAX_UNSLOTTED, 2 * CookieJar::SLOT),
      paths_(2 * static_cast<std::size_t>(opt.max_transfers)) {
    strays_ = std::make_shared<StrayBox>(MAX_STRAYS);
}

void Server::run() {
    std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf{};
    double ticked = ft::monotonic_seconds(), looked = ticked;
    try {
        for (;;) {
            transfers_.reap();
            if (const double now = ft::monotonic_seconds(); !waiting_.empty() && now - looked >= WAITING_POLL) {
                serve_waiting();
                looked = now;
            }
            if (const double now = ft::monotonic_seconds(); now - ticked >= ADMISSION_TICK) {
                admission_.tick(now);
                refusals_.tick(now);
                ticked = now;
            }
            if (auto strays = strays_->take(); !strays.empty()) {
                for (const StrayBox::Stray& s : strays) dispatch(s.datagram, {s.from, s.to});
                continue;
            }
            ft::ReceivedAt r;
            try {
                r = sock_.receive_at(buf, waiting_.empty() ? DISPATCH_WAIT : WAITING_POLL);
            } catch (const ft::ReceiveTimeout&) {
                continue;
            } catch (const std::system_error& e) {
                log_->debug("Error al recibir: {}", e.what());
                continue;
            }
            // On a wildcard, a datagram to a broadcast or multicast address
            // asked no address of ours, and gets no answer from any.
            const std::optional<ft::Endpoint> server = wildcard_ ? r.to : local_;
            if (!server) continue;
            dispatch(ft::ByteView(buf.data(), r.size), {r.from, *server});
        }
    } catch (const ft::Interrupted&) {
        log_->info("Deteniendo el servidor");
    }
    admission_.tick(ft::monotonic_seconds(), true);
    refusals_.tick(ft::monotonic_seconds(), true);
    // The workers see the same interrupt at their next receive, within one
    // retransmission timeout, tell their clients and end.
    transfers_.join_all();
}

Server::Where Server::where(const ft::Endpoint& client) const {
    const int v4 = static_cast<int>(opt_.ipv4_prefix), v6 = static_cast<int>(opt_.ipv6_prefix);
    return {network_of(client, v4, v6), site_of(client, v4, v6)};
}

void Server::dispatch(ft::ByteView datagram, const Asked& asked) {
    auto packet = ft::parse_packet_view(datagram);
    // A word shows a proof, which no checksum without its key passes.
    if (!packet) return word(datagram, asked);
    if (!ft::is_handshake(*packet)) return;
    const Where at = where(asked.client);
    // A repeated HANDSHAKE spends the bucket as a new one does: an address
    // that has shown nothing gets no more answers for asking again.
    const Admission::Verdict admitted = admission_.admit(at.network, ft::monotonic_seconds());
    if (!admitted) return;
    if (Transfer* t = transfers_.running(asked.client)) {
        // Only a HANDSHAKE sent before the worker's socket existed, or to
        // another of our addresses, lands here.
        if (t->handshake_is_repeat() && t->take_repeat()) send(t->accept, asked);
        return;
    }
    handshake(ft::as_text(packet->payload), datagram.size(), asked, at, admitted.quiet);
}

bool Server::refusal_logged(const Network& network) { return refusals_.add(network, ft::monotonic_seconds()); }

void Server::refuse(const Asked& asked, const Network& network, const std::string& reason,
                    const std::string& shown_name, const ft::Proof& proof) {
    refuse(asked, refusal_logged(network), reason, shown_name, proof);
}

void Server::refuse(const Asked& asked, bool logged, const std::string& reason, const std::string& shown_name,
                    const ft::Proof& proof) {
    if (logged)
        log_->info("Solicitud de {} rechazada ('{}'): {}", asked.client.to_string(), shown_name,
                   escape_control(reason));
    send(error_datagram(reason, proof), asked);
}

void Server::send(ft::ByteView datagram, const Asked& asked) {
    try {
        // A wildcard socket's own source is routing's choice.
        if (wildcard_)
            sock_.send_from(datagram, asked.client, asked.server);
        else
            sock_.send_to(datagram, asked.client);
    } catch (const std::system_error& e) {
        log_->error("No se pudo responder a {}: {}", asked.client.to_string(), e.what());
    }
}

}  // namespace app
