#include "server.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ft/errors.hpp"
#include "signals.hpp"
#include "text.hpp"

namespace app {

namespace {

constexpr double DISPATCH_WAIT = 0.2;  // how often finished transfers are reaped
constexpr double ADMISSION_TICK = 1.0;  // how often drops are reported and full buckets forgotten
// A network's drops and refusals beyond its first are logged once per this
// many seconds, so that a flood's log grows with its networks, not its requests.
constexpr double REPORT_EVERY = 10;
constexpr std::size_t MAX_REFUSING_NETWORKS = 1 << 16;
constexpr int RECEIVE_BUFFER = 4 << 20;
// A client that has acknowledged nothing may be a forged address: it gets
// one DATA datagram, sent this many times at most, and no window.
constexpr int UNANSWERED_LIMIT = 8;
// How soon a silent transfer notices that a newer request took its slot.
constexpr double EVICTION_POLL = 0.05;
// The widest selective-repeat window offered: 5.7 MB in flight, a 100 Mbit/s
// path of 460 ms or a gigabit one of 46 ms. Its cost here is small (a few
// dozen bytes of records per datagram; resends read their chunk again), but
// the loss detector's work per ACK grows with the window, and a client that
// shows the proof may ask for all of it.
constexpr std::uint16_t SEND_WINDOW = 4096;
// Requests taken by new transfers' sockets, waiting for the dispatcher. Only
// those sent in the moment between a socket's bind and connect land there:
// a few at most, even under a flood.
constexpr std::size_t MAX_STRAYS = 256;

// The transfer's slot went to a newer request.
class Evicted : public std::runtime_error {
public:
    Evicted() : std::runtime_error("Servidor ocupado") {}
};

// An ERROR whose text is safe to show and fits one datagram.
ft::Bytes error_datagram(const std::string& reason, const ft::Proof& proof = {}) {
    return ft::create_error_packet(cut_utf8(escape_control(reason), ft::MAX_PAYLOAD), proof);
}

// A transfer's value for its proof, from the kernel's generator: nobody who
// has not seen the acceptance can know it.
std::uint32_t proof_value() {
    for (;;) {
        std::uint32_t v = 0;
        if (::getrandom(&v, sizeof v, 0) != sizeof v)
            throw std::system_error(errno, std::generic_category(), "getrandom");
        if (ft::Proof::usable(v)) return v;
    }
}

// What every transfer is offered: everything from one port, a proof, the
// wide window, and, with the proof, the file's size, its digest in the FIN
// (XXH3-128 or SHA-256, as the client asks) and a start where the client's
// copy ends.
ft::Offer offer_for(std::uint32_t proof, std::uint64_t size) {
    return {.same_port = true,
            .proof = proof,
            .window = SEND_WINDOW,
            .size = size,
            .digest = true,
            .resume = true,
            .xxh3 = true};
}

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
    // the acceptance the worker sends first answers anyway.
    std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf{};
    for (std::size_t i = 0; i < ft::UdpSocket::MAX_BATCH; ++i) {
        const auto r = sock.try_receive(buf);
        if (!r) break;
        if (r->from != client) strays(ft::ByteView(buf.data(), r->size), r->from);
    }
}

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
      transfers_(static_cast<std::size_t>(opt.max_transfers), static_cast<std::size_t>(opt.max_per_client)) {}

void Server::run() {
    std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf{};
    double ticked = ft::monotonic_seconds();
    try {
        for (;;) {
            transfers_.reap();
            if (const double now = ft::monotonic_seconds(); now - ticked >= ADMISSION_TICK) {
                admission_.tick(now);
                refusals_.tick(now);
                ticked = now;
            }
            if (!pending_.empty()) {
                const Stray stray = std::move(pending_.front());
                pending_.pop_front();
                dispatch(stray.datagram, stray.asked);
                continue;
            }
            ft::ReceivedAt r;
            try {
                r = sock_.receive_at(buf, DISPATCH_WAIT);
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

void Server::dispatch(ft::ByteView datagram, const Asked& asked) {
    auto packet = ft::parse_packet_view(datagram);
    if (!packet || !ft::is_handshake(*packet)) return;
    if (const Transfer* t = transfers_.running(asked.client)) {
        // Only a HANDSHAKE sent before the worker's socket existed, or to
        // another of our addresses, lands here.
        if (t->handshake_is_repeat()) send(t->accept, asked);
        return;
    }
    const Network network =
        network_of(asked.client, static_cast<int>(opt_.ipv4_prefix), static_cast<int>(opt_.ipv6_prefix));
    const Admission::Verdict admitted = admission_.admit(network, ft::monotonic_seconds());
    if (!admitted) return;
    handshake(ft::as_text(packet->payload), asked, network, admitted.quiet);
}

void Server::handshake(std::string_view text, const Asked& asked, const Network& network, bool quiet) {
    const ft::Endpoint& from = asked.client;
    try {
        ft::check_utf8(text);
    } catch (const ft::Utf8Error&) {
        return refuse(asked, network, "Solicitud no válida: el texto no es UTF-8", "?");
    }
    const ft::HandshakeRequest req = ft::parse_handshake(text);
    const std::string shown = escape_control(req.filename);
    if (req.operation != "DOWNLOAD")
        return refuse(asked, network, fmt::format("Operación no soportada: {}", req.operation), shown);
    // A client's path may drop everything for seconds (a roam, a switch
    // reconverging, a paused process): the sender waits for it as long as
    // the client waits for the server, not for a count of tries.
    std::unique_ptr<ft::BaseProtocol> protocol;
    try {
        protocol = ft::get_protocol(req.protocol, {.verbose = opt_.verbose,
                                                   .send_policy = {.unanswered_limit = UNANSWERED_LIMIT,
                                                                    .fast_retransmit = opt_.fast_retransmit,
                                                                    .ride_out_outages = true,
                                                                    .max_rate = static_cast<double>(opt_.max_rate)}});
    } catch (const ft::UnknownProtocol& e) {
        return refuse(asked, network, e.what(), shown);
    }
    // Every resource the transfer needs is taken here, where running out of
    // one refuses this request alone.
    try {
        auto opened = dir_.open(req.filename);
        if (auto* no = std::get_if<Refusal>(&opened)) {
            const bool logged = refusal_logged(network);
            if (no->denied && logged)
                log_->info("'{}' rechazado: {}", shown, no->why);
            else
                log_->debug("'{}' rechazado: {}", shown, no->why);
            return refuse(asked, logged, fmt::format("Archivo no encontrado: {}", req.filename), shown);
        }
        if (!transfers_.make_room(network, ft::monotonic_seconds(), quiet)) return refuse(asked, network, "Servidor ocupado", shown);

        auto t = std::make_shared<Transfer>();
        t->client = from;
        t->network = network;
        t->name = req.filename;
        t->shown = shown;
        t->protocol = req.protocol;
        t->proof = proof_value();
        // The size offered is the size sent: the sender holds to it however
        // the file grows meanwhile (a log being written, say), and a file
        // that shrinks ends the transfer with its reason.
        const std::uint64_t size = std::get<ft::InputFile>(opened).fix_size();
        t->accept = ft::create_acceptance_packet(offer_for(*t->proof, size));
        t->started = ft::monotonic_seconds();
        t->heard_at = t->started;
        // Bound to the address asked, the worker's socket sends every
        // datagram from it, the acceptance first, whichever address routing
        // would pick toward the client.
        ft::UdpSocket own = bind_transfer(sock_, asked.server);
        connect_transfer(own, from, [&](ft::ByteView datagram, const ft::Endpoint& stranger) {
            if (pending_.size() < MAX_STRAYS)
                pending_.push_back({ft::Bytes(datagram.begin(), datagram.end()), {stranger, asked.server}});
        });
        own.set_receive_buffer(RECEIVE_BUFFER);
        own.enable_receive_offload();  // the ACKs of a window in one receive where the kernel can
        start_worker(t, std::move(protocol), std::get<ft::InputFile>(std::move(opened)), std::move(own));
        transfers_.add(t);
    } catch (const std::system_error& e) {
        // Out of descriptors, memory or threads: this request is refused,
        // the server and its running transfers go on.
        const bool logged = refusal_logged(network);
        if (logged) log_->error("No se pudo atender a {} ('{}'): {}", from.to_string(), shown, e.what());
        refuse(asked, logged, "Servidor ocupado", shown);
    }
}

bool Server::refusal_logged(const Network& network) { return refusals_.add(network, ft::monotonic_seconds()); }

void Server::refuse(const Asked& asked, const Network& network, const std::string& reason,
                    const std::string& shown_name) {
    refuse(asked, refusal_logged(network), reason, shown_name);
}

void Server::refuse(const Asked& asked, bool logged, const std::string& reason, const std::string& shown_name) {
    if (logged)
        log_->info("Solicitud de {} rechazada ('{}'): {}", asked.client.to_string(), shown_name,
                   escape_control(reason));
    send(error_datagram(reason), asked);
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

void Server::start_worker(const std::shared_ptr<Transfer>& t, std::unique_ptr<ft::BaseProtocol> protocol,
                          ft::InputFile file, ft::UdpSocket sock) {
    SignalsBlocked blocked;  // the dispatcher alone takes SIGINT/SIGTERM
    t->worker = std::thread([this, t, p = std::move(protocol), f = std::move(file), s = std::move(sock)]() mutable {
        serve_one(*t, *p, f, s);
        s.close();  // before `finished`: a new transfer of this client must not share it
        t->finished = true;
    });
}

std::size_t Server::receive_for(Transfer& t, ft::UdpSocket& sock, std::span<const std::span<std::uint8_t>> bufs,
                                std::span<ft::ReceivedFrom> got, double timeout) {
    const double deadline = ft::monotonic_seconds() + timeout;
    for (;;) {
        if (t.evicted) throw Evicted();
        std::size_t n = 0;
        try {
            n = sock.receive_many(bufs, got, t.proven ? timeout : std::min(timeout, EVICTION_POLL));
        } catch (const ft::ReceiveTimeout&) {
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const ft::ByteView data = bufs[i].first(got[i].size);
            auto packet = ft::parse_packet_view(data);
            if (packet && ft::is_handshake(*packet)) {
                if (t.handshake_is_repeat()) sock.send_to(t.accept, t.client);
                continue;
            }
            // Once shown, the proof protects the slot for good: no need to look again.
            const bool proven =
                !t.proven && t.proof && ft::parse_proven(data, ft::Proof::of(*t.proof), ft::Side::receiver);
            if (proven) t.proven = true;
            if (proven || (packet && ft::is_ack(*packet))) {
                t.answered = true;
                t.heard_at = ft::monotonic_seconds();
            }
            if (kept != i) {
                std::copy_n(bufs[i].begin(), got[i].size, bufs[kept].begin());
                got[kept] = got[i];
            }
            ++kept;
        }
        if (kept > 0) return kept;
        timeout = deadline - ft::monotonic_seconds();
        if (timeout <= 0) throw ft::ReceiveTimeout();
    }
}

void Server::serve_one(Transfer& t, ft::BaseProtocol& protocol, ft::InputFile& file, ft::UdpSocket& sock) {
    const double start = ft::monotonic_seconds();
    std::uint64_t bytes = 0;
    const std::string who = fmt::format("'{}' -> {} ({})", t.shown, t.client.to_string(), escape_control(t.protocol));
    // Best effort: the client may be gone already. A client that has shown
    // the proof hears nothing without it.
    auto tell = [&](const std::string& reason) {
        try {
            sock.send_to(error_datagram(reason, t.proven ? ft::Proof::of(*t.proof) : ft::Proof{}), t.client);
        } catch (const std::system_error&) {
        }
    };
    try {
        // Sent from the connected socket: whatever the client says next
        // reaches this worker.
        sock.send_to(t.accept, t.client);
        bytes = file.fixed_size().value_or(0);
        log_->info("Transferencia iniciada: {}, {} bytes", who, bytes);
        // The sender reads the descriptor that passed the checks: no other
        // file can take its place meanwhile.
        protocol.send_file(
            file, t.name, ft::PeerAddress(t.client), sock,
            [&](std::span<const std::span<std::uint8_t>> bufs, std::span<ft::ReceivedFrom> got, double timeout) {
                return receive_for(t, sock, bufs, got, timeout);
            },
            offer_for(*t.proof, bytes));
        log_->info("Transferencia completada: {}, {} bytes en {:.2f} s", who, bytes, ft::monotonic_seconds() - start);
    } catch (const ft::Interrupted&) {
        log_->info("Transferencia abandonada: {}", who);
        tell("Servidor detenido");
    } catch (const Evicted& e) {
        log_->info("Transferencia desalojada por una solicitud nueva: {}, el cliente llevaba {:.1f} s sin responder",
                   who, ft::monotonic_seconds() - t.heard_at);
        tell(e.what());
    } catch (const std::exception& e) {
        log_->error("Transferencia fallida: {}, {} bytes, {:.2f} s: {}", who, bytes, ft::monotonic_seconds() - start,
                    e.what());
        // A refused request was told by the sender already.
        if (!dynamic_cast<const ft::RequestRefused*>(&e)) tell(e.what());
    }
}

}  // namespace app
