#include "server.hpp"

#include <sys/stat.h>

#include <array>
#include <optional>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cli.hpp"
#include "ft/errors.hpp"
#include "request.hpp"
#include "text.hpp"

namespace app {

namespace {

constexpr double DISPATCH_WAIT = 0.2;  // how often finished transfers are reaped
constexpr int RECEIVE_BUFFER = 4 << 20;
// A client that has acknowledged nothing may be a forged address: it gets
// one DATA datagram, sent this many times at most, and no window.
constexpr int UNANSWERED_LIMIT = 8;

// An ERROR whose text is safe to show and fits one datagram.
ft::Bytes error_datagram(const std::string& reason) {
    return ft::create_error_packet(cut_utf8(escape_control(reason), ft::MAX_PAYLOAD));
}

// The worker's receive hook: the client's next datagrams, in a batch, written
// into the protocol's own buffers, except that a repeated HANDSHAKE (the
// client missed our ACK) is answered here with the same ACK and left out.
std::size_t receive_answering_handshakes(const ft::Bytes& accept, const ft::Endpoint& client, ft::UdpSocket& sock,
                                         std::span<const std::span<std::uint8_t>> bufs,
                                         std::span<ft::ReceivedFrom> got, double timeout) {
    std::optional<double> deadline;  // only a HANDSHAKE needs the clock
    for (;;) {
        const std::size_t n = sock.receive_many(bufs, got, timeout);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            auto packet = ft::parse_packet_view(bufs[i].first(got[i].size));
            if (packet && ft::is_handshake(*packet)) {
                sock.send_to(accept, client);
                continue;
            }
            if (kept != i) {
                std::copy_n(bufs[i].begin(), got[i].size, bufs[kept].begin());
                got[kept] = got[i];
            }
            ++kept;
        }
        if (kept > 0) return kept;
        const double now = ft::monotonic_seconds();
        if (!deadline) deadline = now + timeout;
        timeout = *deadline - now;
        if (timeout <= 0) throw ft::ReceiveTimeout();
    }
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
    sock.set_receive_buffer(RECEIVE_BUFFER);
    return sock;
}

Server::Server(const ServeOptions& opt, const ServedDirectory& dir, ft::UdpSocket& sock)
    : opt_(opt), dir_(dir), sock_(sock), log_(spdlog::get("SERVER")) {}

void Server::run() {
    std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf{};
    try {
        for (;;) {
            reap();
            ft::ReceivedFrom r;
            try {
                r = sock_.receive(buf, DISPATCH_WAIT);
            } catch (const ft::ReceiveTimeout&) {
                continue;
            } catch (const std::system_error& e) {
                log_->debug("Error al recibir: {}", e.what());
                continue;
            }
            dispatch(ft::ByteView(buf.data(), r.size), r.from);
        }
    } catch (const ft::Interrupted&) {
        log_->info("Deteniendo el servidor");
    }
    // The workers see the same interrupt at their next receive, within one
    // retransmission timeout, tell their clients and end.
    for (auto& [_, t] : transfers_) t->worker.join();
}

void Server::dispatch(ft::ByteView datagram, const ft::Endpoint& from) {
    auto found = transfers_.find(from);
    if (found != transfers_.end() && found->second->finished) {
        found->second->worker.join();
        transfers_.erase(found);
        found = transfers_.end();
    }
    auto packet = ft::parse_packet_view(datagram);
    if (found != transfers_.end()) {
        // Only a HANDSHAKE sent before the worker's socket existed lands
        // here: the client missed our ACK.
        if (packet && ft::is_handshake(*packet)) send(found->second->accept, from);
        return;
    }
    if (packet && ft::is_handshake(*packet)) handshake(ft::as_text(packet->payload), from);
}

void Server::handshake(std::string_view text, const ft::Endpoint& from) {
    try {
        ft::check_utf8(text);
    } catch (const ft::Utf8Error&) {
        return refuse(from, "Solicitud no válida: el texto no es UTF-8", "?");
    }
    const Request req = parse_request(text);
    const std::string shown = escape_control(req.filename);
    if (req.operation != "DOWNLOAD")
        return refuse(from, fmt::format("Operación no soportada: {}", req.operation), shown);
    std::unique_ptr<ft::BaseProtocol> protocol;
    try {
        protocol = ft::get_protocol(req.protocol, opt_.verbose);
    } catch (const ft::UnknownProtocol& e) {
        return refuse(from, e.what(), shown);
    }
    if (running() >= static_cast<std::size_t>(opt_.max_transfers) ||
        running_for(from) >= static_cast<std::size_t>(opt_.max_per_client))
        return refuse(from, "Servidor ocupado", shown);
    auto opened = dir_.open(req.filename);
    if (auto* why = std::get_if<std::string>(&opened)) {
        log_->debug("'{}' rechazado: {}", shown, *why);
        return refuse(from, fmt::format("Archivo no encontrado: {}", req.filename), shown);
    }
    protocol->send_policy = {UNANSWERED_LIMIT, opt_.fast_retransmit};

    auto t = std::make_shared<Transfer>();
    t->client = from;
    t->name = req.filename;
    t->shown = shown;
    t->protocol = req.protocol;
    t->accept = ft::create_ack_packet(0);
    // Same family and stack as the dispatcher, or SO_REUSEPORT would not
    // let it join the address.
    ft::UdpSocket own(sock_.family(), sock_.dual_stack());
    try {
        own.set_reuse_port();
        own.bind(sock_.local_endpoint());
        own.connect(from);
        own.set_receive_buffer(RECEIVE_BUFFER);
    } catch (const std::system_error& e) {
        log_->error("No se pudo atender a {}: {}", from.to_string(), e.what());
        return refuse(from, "Servidor ocupado", shown);
    }
    if (!start_worker(t, std::move(protocol), std::get<ft::InputFile>(std::move(opened)), std::move(own)))
        return refuse(from, "Servidor ocupado", shown);
    transfers_[from] = t;
}

void Server::refuse(const ft::Endpoint& to, const std::string& reason, const std::string& shown_name) {
    log_->info("Solicitud de {} rechazada ('{}'): {}", to.to_string(), shown_name, escape_control(reason));
    send(error_datagram(reason), to);
}

void Server::send(ft::ByteView datagram, const ft::Endpoint& to) {
    try {
        sock_.send_to(datagram, to);
    } catch (const std::system_error& e) {
        log_->error("No se pudo responder a {}: {}", to.to_string(), e.what());
    }
}

bool Server::start_worker(const std::shared_ptr<Transfer>& t, std::unique_ptr<ft::BaseProtocol> protocol,
                          ft::InputFile file, ft::UdpSocket sock) {
    SignalsBlocked blocked;  // the dispatcher alone takes SIGINT/SIGTERM
    try {
        t->worker = std::thread([this, t, p = std::move(protocol), f = std::move(file), s = std::move(sock)]() mutable {
            serve_one(*t, *p, f, s);
            s.close();  // before `finished`: a new transfer of this client must not share it
            t->finished = true;
        });
    } catch (const std::system_error& e) {
        // Out of threads: this request is refused, the server goes on.
        log_->error("No se pudo iniciar la transferencia de '{}' a {}: {}", t->shown, t->client.to_string(),
                    e.what());
        return false;
    }
    return true;
}

void Server::serve_one(Transfer& t, ft::BaseProtocol& protocol, ft::InputFile& file, ft::UdpSocket& sock) {
    const double start = ft::monotonic_seconds();
    std::uint64_t bytes = 0;
    const std::string who = fmt::format("'{}' -> {} ({})", t.shown, t.client.to_string(), escape_control(t.protocol));
    // Best effort: the client may be gone already.
    auto tell = [&](const std::string& reason) {
        try {
            sock.send_to(error_datagram(reason), t.client);
        } catch (const std::system_error&) {
        }
    };
    try {
        // Sent from the connected socket: whatever the client says next
        // reaches this worker.
        sock.send_to(t.accept, t.client);
        struct stat st {};
        if (::fstat(file.fd(), &st) == 0) bytes = static_cast<std::uint64_t>(st.st_size);
        log_->info("Transferencia iniciada: {}, {} bytes", who, bytes);
        // The sender reads the descriptor that passed the checks: no other
        // file can take its place meanwhile.
        protocol.send_file(file, t.name, ft::PeerAddress(t.client), sock,
                           [&](std::span<const std::span<std::uint8_t>> bufs, std::span<ft::ReceivedFrom> got,
                               double timeout) {
                               return receive_answering_handshakes(t.accept, t.client, sock, bufs, got, timeout);
                           });
        log_->info("Transferencia completada: {}, {} bytes en {:.2f} s", who, bytes, ft::monotonic_seconds() - start);
    } catch (const ft::Interrupted&) {
        log_->info("Transferencia abandonada: {}", who);
        tell("Servidor detenido");
    } catch (const std::exception& e) {
        log_->error("Transferencia fallida: {}, {} bytes, {:.2f} s: {}", who, bytes, ft::monotonic_seconds() - start,
                    e.what());
        tell(e.what());
    }
}

std::size_t Server::running() const {
    std::size_t n = 0;
    for (const auto& [_, t] : transfers_) n += !t->finished;
    return n;
}

std::size_t Server::running_for(const ft::Endpoint& client) const {
    std::size_t n = 0;
    for (const auto& [_, t] : transfers_)
        n += !t->finished && t->client.same_host(client);
    return n;
}

void Server::reap() {
    for (auto it = transfers_.begin(); it != transfers_.end();) {
        if (it->second->finished) {
            it->second->worker.join();
            it = transfers_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace app
