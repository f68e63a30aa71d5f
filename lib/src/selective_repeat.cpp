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
#include "ft/selective_repeat_sender.hpp"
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

// The sender's events as the protocol's trace lines, when verbose.
struct SelectiveRepeat::Trace final : SendObserver {
    explicit Trace(SelectiveRepeat& protocol) : self(protocol) {}
    SelectiveRepeat& self;

    void divided(std::size_t total) override {
        self._log("Archivo dividido en {} chunks de hasta {} bytes", total, MAX_PACKET_SIZE);
    }
    void sent(std::size_t pos, std::size_t base) override { self._log("SR send seq={} base={}", pos, base); }
    void acked(std::size_t pos, std::size_t base) override { self._log("SR ack seq={} (base={})", pos, base); }
    void resent(std::size_t pos, ResendCause cause, int tries, bool counted) override {
        if (!self.verbose()) return;
        // Under a backoff, tries are not counted against a limit: they go
        // past MAX_RETRIES, and "(23/20)" would read as a bug.
        const std::string count = counted ? fmt::format("{}/{}", tries, MAX_RETRIES) : fmt::format("{}", tries);
        switch (cause) {
            case ResendCause::fast_retransmit: self._log("SR fast retransmit seq={} ({})", pos, count); break;
            case ResendCause::time_loss: self._log("SR time loss seq={} ({})", pos, count); break;
            case ResendCause::probe: self._log("SR probe seq={} ({})", pos, count); break;
            case ResendCause::timeout: self._log("SR timeout seq={} -> resend ({})", pos, count); break;
        }
    }
    void round_trip(double sample, double) override { self._trace_rto(sample); }
    void proof_shown(std::size_t resent) override {
        self._log("SR prueba del receptor: {} paquetes reenviados con ella", resent);
    }
    void resumed(std::uint64_t start, std::size_t chunk) override {
        self._log("Se continúa desde el byte {} (trozo {})", start, chunk);
    }
    void request_refused(std::string_view why) override { self._log("{}", why); }
    void window_agreed(std::size_t window) override {
        self._log("SR ventana acordada con el receptor: {} paquetes", window);
    }
    void congestion(const CongestionReport& r) override {
        self._log("SR control de congestión: {}, ventana {} paquetes, umbral {}", _state_name(r.state), r.window,
                  r.bound.value_or(r.agreed));
        self._log("SR modelo del camino: {:.0f} paquetes/s, RTT mínimo {:.1f} ms", r.bandwidth,
                  r.min_rtt.value_or(0) * 1000);
    }
    void fin_sent() override { self._log("FIN enviado"); }
    void fin_acked() override { self._log("FIN ACK recibido"); }
    void fin_port_closed() override { self._log("FIN sin respuesta: el puerto del receptor está cerrado"); }
    void fin_not_sent(std::string_view why) override { self._log("FIN no enviado: {}", why); }
};

// The sender's driver: the core decides, this loop sends what it says,
// waits as long as it says, and hands it what the receiver sent.
void SelectiveRepeat::_send(ChunkSource& source, const PeerAddress& destination, UdpSocket& sock,
                            const ReceiveHook& recvfrom_fn, const Offer& offered) {
    Trace trace(*this);
    BothObservers observers(trace, send_observer());
    SelectiveRepeatSender core(source, offered, {send_policy(), silence_limit(), MAX_RETRIES}, _rtt(), observers,
                               now());
    for (;;) {
        for (auto out = core.poll(now()); !out.empty(); out = core.poll(now())) {
            try {
                sock.send_many(out, destination.endpoint());
            } catch (const std::system_error& e) {
                if (!core.on_send_error(e)) throw;
            }
        }
        if (core.finished()) break;
        std::size_t count = 0;
        try {
            count = _recv_batch(sock, core.wait(now()), recvfrom_fn);
        } catch (const ReceiveTimeout&) {
            // The next poll decides what the silence means.
        } catch (const std::system_error& e) {
            core.on_receive_error(e.code(), now());
        }
        for (std::size_t i = 0; i < count; ++i) {
            const Received r = _batch(i);
            if (_from_peer(r, destination)) core.on_datagram(r.data, now());
        }
    }
    if (const auto failure = core.failure()) std::rethrow_exception(failure);
}

}  // namespace ft
