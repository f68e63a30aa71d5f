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
#include "send_loop.hpp"

namespace ft {

SelectiveRepeat::SelectiveRepeat(ProtocolOptions options)
    : BaseProtocol(std::move(options), SILENCE_LIMIT, "SELECTIVEREPEAT", SendTrace::Style::selective_repeat) {}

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
                self._trace("Paquete {} recibido en ventana. Enviando ACK.", p.seq);
                acks.add(p.seq);
                window.take(p.seq, p.payload, [this](std::uint16_t seq, ByteView payload) {
                    file.write(payload);
                    self._trace("Entregando paquete {} al archivo.", seq);
                });
                break;
            case ReorderWindow::Place::previous:
                self._trace("Paquete {} antiguo (duplicado). Re-enviando ACK.", p.seq);
                acks.add(p.seq);
                break;
            case ReorderWindow::Place::outside:
                self._trace("Paquete {} fuera de rango. Ignorado.", p.seq);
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
    static_assert(ProtocolReceiver<Receiver>);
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

// The sender's driver: the core decides, BaseProtocol::_drive does what it
// says. This core needs none of the optional parts: what a timeout or a
// pacing pause would tell it, poll() finds from the time it is given.
static_assert(SenderCore<SelectiveRepeatSender> && !PausingCore<SelectiveRepeatSender> &&
              !TimedCore<SelectiveRepeatSender> && !StrayAwareCore<SelectiveRepeatSender>);

void SelectiveRepeat::_send(ChunkSource& source, const PeerAddress& destination, UdpSocket& sock,
                            const ReceiveHook& recvfrom_fn, const Offer& offered) {
    Report report(*this);
    SelectiveRepeatSender core(source, offered, {send_policy(), silence_limit(), MAX_RETRIES, std::nullopt, path()}, _rtt(),
                               report.observer(), now());
    _drive(core, sock, destination, recvfrom_fn);
}

}  // namespace ft
