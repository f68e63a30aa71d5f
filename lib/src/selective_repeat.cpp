#include "ft/selective_repeat.hpp"

#include <array>
#include <span>

#include <fmt/format.h>

#include "ft/errors.hpp"
#include "ft/file.hpp"
#include "ft/loss_detector.hpp"
#include "ft/send_window.hpp"
#include "receive_loop.hpp"

namespace ft {

SelectiveRepeat::SelectiveRepeat(ProtocolOptions options)
    : BaseProtocol(std::move(options), SILENCE_LIMIT, "SELECTIVEREPEAT", "Nuevo RTO: {:.3f}s (RTT={:.3f}s)") {}

// A batch at a time; each DATA in the window or just behind it is
// acknowledged by its own number, to the sender's source.
struct SelectiveRepeat::Receiver {
    static constexpr std::size_t BATCH = RX_BATCH;
    static constexpr std::string_view CORRUPT = "Paquete corrupto. Se droppeó el paquete.";
    static constexpr std::string_view ERROR_RECEIVED = "ERROR recibido del emisor. Transferencia terminada.";
    static constexpr std::string_view FIN_RECEIVED = "FIN recibido. Enviando ACK para FIN.";

    SelectiveRepeat& self;
    OutputFile& file;
    ReorderWindow window;

    // A steady wait spares the socket a new timeout before each receive;
    // the loop checks the silence between them.
    double wait(double) const { return self.timeout(); }
    // Every ACK goes where what it answers came from.
    const Endpoint& ack_to(const Endpoint& from) const { return from; }
    void data(const PacketView& p, AckBatch& acks) {
        switch (window.place(p.seq)) {
            case ReorderWindow::Place::window:
                self._log("Paquete {} recibido en ventana. Enviando ACK.", p.seq);
                acks.add(p.seq);
                window.take(p.seq, p.payload, [this](std::uint16_t seq, ByteView payload) {
                    file.write(payload);
                    self._log("Entregando paquete {} al archivo.", seq);
                });
                break;
            case ReorderWindow::Place::previous:
                self._log("Paquete {} antiguo (duplicado). Re-enviando ACK.", p.seq);
                acks.add(p.seq);
                break;
            case ReorderWindow::Place::outside:
                self._log("Paquete {} fuera de rango. Ignorado.", p.seq);
                break;
        }
    }
    // The FIN carries the count of chunks sent; it ends the reception only
    // once every one of them is stored.
    bool takes_fin(const PacketView& fin) const {
        if (fin.seq == window.base()) return true;
        self._log("FIN con {} paquetes descartado: se entregaron {}", fin.seq, window.base());
        return false;
    }
    // The FIN's ACK carries the FIN's own number.
    std::uint16_t fin_ack(const PacketView& fin) const { return fin.seq; }
    void finished() { self._log("Recepción finalizada exitosamente."); }
};

void SelectiveRepeat::_receive(OutputFile& file, UdpSocket& sock, const PeerAddress& sender_addr,
                               const ReceiveHook& recvfrom_fn, const Offer& offer) {
    _log("Iniciando recepción en {}", file.name());
    Receiver rx{*this, file, {}};

    try {
        _receive_loop(file, sock, sender_addr, recvfrom_fn, offer, rx);
    } catch (const PeerError&) {
        throw;
    } catch (const IncompleteTransfer&) {
        throw;
    } catch (const std::system_error& e) {
        // The file is closed on the way out and keeps its in-order prefix.
        _log("Error de sistema: {}", e.what());
        throw;
    } catch (const std::exception& e) {
        _log("Error durante la recepción: {}", e.what());
        throw;
    }
}

void SelectiveRepeat::_send(ChunkSource& source, const PeerAddress& destination, UdpSocket& sock,
                            const ReceiveHook& recvfrom_fn, const Offer& offered) {
    const std::size_t total = source.total();
    _log("Archivo dividido en {} chunks de hasta {} bytes", total, MAX_PACKET_SIZE);

    ReceiverProof proof(offered.proof);
    SendWindow window(source.max_chunk());
    LossDetector loss(send_policy().fast_retransmit);
    // A peer that has answered nothing yet may never have asked: it gets one
    // datagram, resent a few times, instead of a window.
    bool answered = send_policy().unanswered_limit <= 0;
    // A position fails at its resend past MAX_RETRIES, or, before any answer,
    // at the one that would make unanswered_limit sends.
    const auto resend = [&](std::size_t pos, LossDetector::Cause cause, int tries) {
        if (tries > (answered ? MAX_RETRIES : send_policy().unanswered_limit - 1))
            _fail_delivery(pos, _send_limit(answered));
        sock.send_to(window.datagram(pos), destination);
        switch (cause) {
            case LossDetector::Cause::fast_retransmit:
                _log("SR fast retransmit seq={} ({}/{})", pos, tries, MAX_RETRIES);
                break;
            case LossDetector::Cause::time_loss:
                _log("SR time loss seq={} ({}/{})", pos, tries, MAX_RETRIES);
                break;
            case LossDetector::Cause::probe:
                _log("SR probe seq={} ({}/{})", pos, tries, MAX_RETRIES);
                break;
            case LossDetector::Cause::timeout:
                _log("SR timeout seq={} -> resend ({}/{})", pos, tries, MAX_RETRIES);
                break;
        }
    };

    while (window.base() < total) {
        // The window's new datagrams leave together, with one system call.
        const std::size_t width = answered ? WINDOW_SIZE : 1;
        const std::size_t first = window.next();
        std::array<ByteView, WINDOW_SIZE> fresh;
        std::size_t fresh_count = 0;
        while (window.next() < total && window.in_flight() < width) {
            fresh[fresh_count++] = window.push(source, proof.outgoing());
            _log("SR send seq={} base={}", window.next() - 1, window.base());
        }
        if (fresh_count > 0) {
            sock.send_many(std::span(fresh).first(fresh_count), destination.endpoint());
            loss.sent(first, window.next(), now());
        }

        std::size_t count = 0;
        try {
            count = _recv_batch(sock, loss.wait(window, now(), timeout()), recvfrom_fn);
        } catch (const std::system_error&) {
            // A timeout or a failed receive: the expiry below decides.
        }
        for (std::size_t i = 0; i < count; ++i) {
            const Received r = _batch(i);
            if (!_from_peer(r, destination)) continue;
            const bool shown = proof.shown();
            const auto p = proof.parse(r.data);
            if (proof.shown() != shown) {
                // The receiver dropped what went out before it showed the
                // proof: the window goes again, with it, as if for the first time.
                window.reseal(proof.outgoing());
                std::size_t again = 0;
                for (std::size_t pos = window.base(); pos < window.next(); ++pos)
                    if (!window.acked(pos)) fresh[again++] = window.datagram(pos);
                _log("SR prueba del receptor: {} paquetes reenviados con ella", again);
                if (again > 0) {
                    sock.send_many(std::span(fresh).first(again), destination.endpoint());
                    loss.sent(window.base(), window.next(), now());
                }
            }
            if (!p || !is_ack(*p)) continue;
            const auto pos = window.outstanding(p->ack);
            if (!pos) continue;
            const double at = now();
            answered = true;
            _update_rto(at - loss.sent_at(*pos));
            _log("SR ack seq={} (base={})", *pos, window.base());
            window.acknowledge(*pos);
            loss.acked(window, *pos, at, resend);
        }
        loss.expire(window, now(), timeout(), resend);
    }

    // The FIN carries the chunk count, and only the receiver's ACK of that
    // number ends the phase: a late ACK of some DATA must not.
    const auto fin_seq = static_cast<std::uint16_t>(total % MAX_SEQ);
    _send_fin(fin_seq, fin_seq, _send_limit(answered), destination, sock, recvfrom_fn, proof);
}

}  // namespace ft
