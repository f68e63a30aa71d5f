#include "ft/selective_repeat.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "ft/congestion.hpp"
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
    std::uint16_t asked;  // the window said in the word: 0 when none was offered

    std::uint16_t word_window() const { return asked; }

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

std::optional<Digest> SelectiveRepeat::_receive(OutputFile& file, UdpSocket& sock, const PeerAddress& sender_addr,
                                                const ReceiveHook& recvfrom_fn, const Offer& offer,
                                                const WordRequest& request) {
    _log("Iniciando recepción en {}", file.name());
    // A sender that offered a window and a proof sends up to the lesser of
    // its window and ours once it hears our word; anyone else, the fixed one.
    std::uint16_t asked = 0;
    std::size_t capacity = WINDOW_SIZE;
    if (offer.proof && offer.window) {
        capacity = bounded_window(std::min<std::size_t>(receive_window(), *offer.window));
        asked = static_cast<std::uint16_t>(capacity);
        _log("Ventana de recepción: {} paquetes (el emisor ofrece {})", capacity, *offer.window);
    }
    Receiver rx{*this, file, ReorderWindow(capacity), asked};

    try {
        return _receive_loop(file, sock, sender_addr, recvfrom_fn, offer, request, rx);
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

const char* SelectiveRepeat::_state_name(CongestionControl::State state) {
    switch (state) {
        case CongestionControl::State::startup: return "arranque";
        case CongestionControl::State::drain: return "drenaje";
        case CongestionControl::State::probe: break;
    }
    return "sondeo del ancho de banda";
}

void SelectiveRepeat::_send(ChunkSource& source, const PeerAddress& destination, UdpSocket& sock,
                            const ReceiveHook& recvfrom_fn, const Offer& offered) {
    std::size_t total = source.total();
    _log("Archivo dividido en {} chunks de hasta {} bytes", total, MAX_PACKET_SIZE);

    ReceiverProof proof(offered.proof);
    // Room for the widest window this sender offered, taken once: the window
    // grows into it only for a receiver that shows the proof.
    std::size_t capacity = WINDOW_SIZE;
    if (offered.proof && offered.window)
        capacity = bounded_window(*offered.window);
    SendWindow window(source.max_chunk(), capacity);
    LossDetector loss(send_policy().fast_retransmit, capacity);
    // Past the fixed window, congestion control decides how many datagrams
    // are out and when they leave; within it everything runs as it always did.
    std::size_t agreed = WINDOW_SIZE;
    std::optional<CongestionControl> cc;
    const auto congestion = [&](auto&& event) {
        if (!cc) return;
        const auto before = std::pair(cc->state(), cc->bound());
        event(*cc);
        if (std::pair(cc->state(), cc->bound()) == before) return;
        _log("SR control de congestión: {}, ventana {} paquetes, umbral {}", _state_name(cc->state()),
             cc->window(), cc->bound().value_or(agreed));
        _log("SR modelo del camino: {:.0f} paquetes/s, RTT mínimo {:.1f} ms", cc->bandwidth(),
             cc->min_rtt().value_or(0) * 1000);
    };
    // A peer that has answered nothing yet may never have asked: it gets one
    // datagram, resent a few times, instead of a window.
    bool answered = send_policy().unanswered_limit <= 0;
    Backoff backoff = _backoff();
    if (answered) backoff.arm(now());
    // A position fails at its resend past MAX_RETRIES, or, before any answer,
    // at the one that would make unanswered_limit sends; under an active
    // backoff only silence ends the send.
    const auto resend = [&](std::size_t pos, LossDetector::Cause cause, int tries) {
        if (!backoff.active() && tries > (answered ? MAX_RETRIES : send_policy().unanswered_limit - 1))
            _fail_delivery(pos, _send_limit(answered));
        // A probe asks for news; every other cause is a loss. Either way
        // the resend spends from the pace.
        congestion([&](CongestionControl& c) {
            if (cause != LossDetector::Cause::probe) c.lost(pos);
            c.resent(pos);
            c.spent(1);
        });
        sock.send_to(window.datagram(source, pos), destination);
        if (!verbose()) return;
        // Under a backoff, tries are not counted against a limit: they go
        // past MAX_RETRIES, and "(23/20)" would read as a bug.
        const std::string count =
            backoff.active() ? fmt::format("{}", tries) : fmt::format("{}/{}", tries, MAX_RETRIES);
        switch (cause) {
            case LossDetector::Cause::fast_retransmit:
                _log("SR fast retransmit seq={} ({})", pos, count);
                break;
            case LossDetector::Cause::time_loss:
                _log("SR time loss seq={} ({})", pos, count);
                break;
            case LossDetector::Cause::probe:
                _log("SR probe seq={} ({})", pos, count);
                break;
            case LossDetector::Cause::timeout:
                _log("SR timeout seq={} -> resend ({})", pos, count);
                break;
        }
    };

    std::array<ByteView, SendWindow::KEPT> fresh;
    bool held = false;  // RTO resends wait for the pace
    while (window.base() < total) {
        // The window's new datagrams leave together, a batch per system call,
        // as many as the window and the pace allow.
        // The window agreed on bounds the positions from the base (the
        // receiver holds them); congestion control, those still on the path.
        const std::size_t width = !answered ? 1 : agreed;
        const std::size_t on_path = cc ? cc->window() : width;
        const std::size_t room =
            std::min({total - window.next(), width > window.in_flight() ? width - window.in_flight() : 0,
                      on_path > window.unacked() ? on_path - window.unacked() : 0});
        const std::size_t allowed = cc && room > 0 ? cc->allowance(now()) : room;
        for (std::size_t left = std::min(room, allowed); left > 0;) {
            const std::size_t first = window.next();
            const std::size_t count = std::min(left, window.batch());
            for (std::size_t i = 0; i < count; ++i) {
                fresh[i] = window.push(source, proof.outgoing());
                _log("SR send seq={} base={}", window.next() - 1, window.base());
            }
            sock.send_many(std::span(fresh).first(count), destination.endpoint());
            const double at = now();
            loss.sent(first, window.next(), at);
            if (cc) {
                cc->sent(first, window.next(), at, window.unacked());
                cc->spent(count);
            }
            left -= count;
        }

        // Under congestion control the RTO is the last resort, at its
        // ceiling: the queue that a growing window fills lengthens the round
        // trip faster than the estimate follows, and an early RTO would
        // resend a window of datagrams that were only queued (and take each
        // for a loss). The three-ACK rule, time loss and the probe find
        // real losses long before.
        const double rto = cc ? std::max(timeout(), RttEstimator::MAX_TIMEOUT) : timeout();
        // While expiries go on without an ACK, the base's probe is all that
        // is due, at the backoff's pace.
        const double probed = loss.sent_at(window.base());
        double wait = backoff.backing_off() ? probed + backoff.wait(rto, probed) - now()
                                            : std::min(loss.wait(window, now(), rto), backoff.wait(rto, now()));
        if (allowed < room || held) wait = std::min(wait, cc->pause());
        std::size_t count = 0;
        try {
            count = _recv_batch(sock, wait, recvfrom_fn);
        } catch (const std::system_error&) {
            // A timeout or a failed receive: the expiry below decides.
        }
        for (std::size_t i = 0; i < count; ++i) {
            const Received r = _batch(i);
            if (!_from_peer(r, destination)) continue;
            const bool shown = proof.shown();
            const auto p = proof.parse(r.data);
            if (proof.shown() != shown) {
                // The receiver kept what it has: the transfer starts over at
                // the chunk it named, numbered 0, with nothing outstanding.
                if (const auto first = _start_chunk(source, proof, offered, sock, destination)) {
                    source.restart_at(*first);
                    total = source.total();
                    // The loss records start afresh as each position goes out.
                    window = SendWindow(source.max_chunk(), capacity);
                }
                // The receiver dropped what went out before it showed the
                // proof: the window goes again, with it, as if for the first
                // time. Until then the window is the fixed one, all kept.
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
            if (const std::size_t w = proof.window(offered.window); w > agreed) {
                agreed = w;
                cc.emplace(w, capacity);
                _log("SR ventana acordada con el receptor: {} paquetes", w);
            }
            if (proof.shown() != shown || (p && is_ack(*p))) backoff.heard(now());
            if (!p || !is_ack(*p)) continue;
            const auto pos = window.outstanding(p->ack);
            if (!pos) continue;
            const double at = now();
            answered = true;
            backoff.arm(at);
            if (backoff.samples(loss.sent_at(*pos), loss.retries(*pos) > 0)) _update_rto(at - loss.sent_at(*pos));
            _log("SR ack seq={} (base={})", *pos, window.base());
            window.acknowledge(*pos);
            congestion([&](CongestionControl& c) { c.acked(*pos, at, window.unacked()); });
            loss.acked(window, *pos, at, resend);
        }
        if (backoff.gone(now())) _fail_silence();
        held = false;
        if (!backoff.backing_off()) {
            bool expired = false;
            // RTO resends leave at the pace too.
            held = !loss.expire(
                window, now(), rto,
                [&](std::size_t pos, LossDetector::Cause cause, int tries) {
                    expired = expired || cause == LossDetector::Cause::timeout;
                    resend(pos, cause, tries);
                },
                cc ? cc->allowance(now()) : std::numeric_limits<std::size_t>::max());
            if (expired) backoff.expired(now());
        } else if (now() >= probed + backoff.wait(rto, probed)) {
            // An outage or a paused receiver: one datagram asks whether it is
            // back, instead of the window at every expiry.
            loss.probe(window.base(), now(), resend);
            backoff.expired(now());
        }
    }

    // The FIN carries the chunk count, and only the receiver's ACK of that
    // number ends the phase: a late ACK of some DATA must not.
    const auto fin_seq = static_cast<std::uint16_t>(total % MAX_SEQ);
    _send_fin(fin_seq, fin_seq, _send_limit(answered), destination, sock, recvfrom_fn, proof, source, offered,
              backoff);
}

}  // namespace ft
