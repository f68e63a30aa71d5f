#include "worker.hpp"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "ft/errors.hpp"
#include "signals.hpp"
#include "text.hpp"

namespace app {

namespace {

// How soon a transfer notices that a newer request took its slot.
constexpr double EVICTION_POLL = 0.05;

// The transfer's slot went to a newer request.
class Evicted : public std::runtime_error {
public:
    Evicted() : std::runtime_error("Servidor ocupado") {}
};

// The worker's receive hook: the client's next datagrams, in a batch,
// written into the protocol's own buffers. A HANDSHAKE is left out, and
// answered with the ACK again when it is the transfer's one repeat. The
// wait is cut into short slices, so that a transfer whose slot was taken
// ends within one (throwing Evicted).
std::size_t receive_for(Transfer& t, ft::UdpSocket& sock, std::span<const std::span<std::uint8_t>> bufs,
                        std::span<ft::ReceivedFrom> got, double timeout) {
    if (!t.word.empty()) {
        // The word the dispatcher took: the sender shows the proof from it on.
        const std::size_t n = std::min(t.word.size(), bufs[0].size());
        std::copy_n(t.word.begin(), n, bufs[0].begin());
        got[0] = {n, t.client};
        t.word.clear();
        return 1;
    }
    const double deadline = ft::monotonic_seconds() + timeout;
    for (;;) {
        if (t.evicted) throw Evicted();
        std::size_t n = 0;
        try {
            n = sock.receive_many(bufs, got, std::min(timeout, EVICTION_POLL));
        } catch (const ft::ReceiveTimeout&) {
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const ft::ByteView data = bufs[i].first(got[i].size);
            // Another client's request, steered here before the connect: the
            // dispatcher's to answer, as if it had come there.
            if (got[i].from != t.client) {
                if (t.strays) t.strays->put(data, got[i].from, t.asked_at);
                continue;
            }
            // A HANDSHAKE is serve's to answer, never the sender's to see.
            // The rest of the record (the proof shown, answers, progress)
            // comes from the sender's reports (Transfer's events).
            auto packet = ft::parse_packet_view(data);
            if (packet && ft::is_handshake(*packet)) {
                if (t.handshake_is_repeat() && t.take_repeat()) sock.send_to(t.accept, t.client);
                continue;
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

// What only the client ends: its port closed (the kernel's "port
// unreachable" on a send or a receive), or no answer to a datagram sent
// again and again (it left, or never was there), or silence for as long as
// it waits itself.
bool client_went_away(const std::exception& e) {
    if (dynamic_cast<const ft::DeliveryFailed*>(&e)) return true;
    const auto* os = dynamic_cast<const std::system_error*>(&e);
    return os && os->code() == std::errc::connection_refused;
}

void serve_one(Transfer& t, ft::BaseProtocol& protocol, ft::InputFile& file, ft::UdpSocket& sock,
               spdlog::logger& log) {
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
        // reaches this worker. One accepted without a slot has its acceptance.
        if (t.word.empty()) sock.send_to(t.accept, t.client);
        bytes = file.fixed_size().value_or(0);
        log.info("Transferencia iniciada: {}, {} bytes", who, bytes);
        // The sender reads the descriptor that passed the checks: no other
        // file can take its place meanwhile.
        const ft::PeerAddress client(t.client);
        protocol.send(file, {.sock = sock,
                             .peer = client,
                             .receive = [&](std::span<const std::span<std::uint8_t>> bufs,
                                            std::span<ft::ReceivedFrom> got,
                                            double timeout) { return receive_for(t, sock, bufs, got, timeout); },
                             .offer = t.offer});
        log.info("Transferencia completada: {}, {} bytes en {:.2f} s", who, bytes, ft::monotonic_seconds() - start);
    } catch (const ft::Interrupted&) {
        log.info("Transferencia abandonada: {}", who);
        tell("Servidor detenido");
    } catch (const Evicted& e) {
        log.info("Transferencia desalojada por una solicitud nueva: {}, sin avanzar desde hace {:.1f} s", who,
                 ft::monotonic_seconds() - t.holder().last());
        tell(e.what());
    } catch (const std::exception& e) {
        // A client that went away (stopped by its user, its port closed or
        // silent) is no fault of serve's: a warning, which journalctl -p err
        // leaves out.
        const auto level = client_went_away(e) ? spdlog::level::warn : spdlog::level::err;
        log.log(level, "{}: {}, {} bytes, {:.2f} s: {}",
                level == spdlog::level::warn ? "Transferencia interrumpida por el cliente" : "Transferencia fallida",
                who, bytes, ft::monotonic_seconds() - start, e.what());
        // A refused request was told by the sender already.
        if (!dynamic_cast<const ft::RequestRefused*>(&e)) tell(e.what());
    }
}

}  // namespace

ft::Bytes error_datagram(const std::string& reason, const ft::Proof& proof) {
    return ft::create_error_packet(cut_utf8(escape_control(reason), ft::MAX_PAYLOAD), proof);
}

void start_worker(const std::shared_ptr<Transfer>& t, std::unique_ptr<ft::BaseProtocol> protocol,
                  ft::InputFile file, ft::UdpSocket sock, std::shared_ptr<spdlog::logger> log) {
    SignalsBlocked blocked;  // the dispatcher alone takes SIGINT/SIGTERM
    t->worker = std::thread(
        [t, p = std::move(protocol), f = std::move(file), s = std::move(sock), log = std::move(log)]() mutable {
            serve_one(*t, *p, f, s, *log);
            s.close();  // before `finished`: a new transfer of this client must not share it
            t->finished = true;
        });
}

}  // namespace app
