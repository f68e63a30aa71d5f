#include "ft/selective_repeat.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "ft/errors.hpp"
#include "ft/file.hpp"

namespace ft {

static_assert(MAX_SEQ % WINDOW_SIZE == 0, "a window's numbers must map to distinct slots");

SelectiveRepeat::SelectiveRepeat(bool verbose, Clock clock)
    : BaseProtocol(verbose, "SELECTIVEREPEAT", "Nuevo RTO: {:.3f}s (RTT={:.3f}s)", std::move(clock)) {}

void SelectiveRepeat::receive_file(const std::string& filepath, UdpSocket& sock, const PeerAddress& /*sender_addr*/,
                                   RecvFn recvfrom_fn) {
    _log("Iniciando recepción en {}", filepath);
    OutputFile file(filepath);
    std::uint16_t expected_base = 0;
    // Early payloads, in the slot seq % WINDOW_SIZE: the window's 16 numbers
    // fall in 16 distinct slots, so memory never grows past the window.
    std::array<Bytes, WINDOW_SIZE> held;
    std::array<bool, WINDOW_SIZE> present{};
    std::optional<Endpoint> sender;

    try {
        for (;;) {
            Received r;
            try {
                r = _recv(sock, _timeout, recvfrom_fn);
            } catch (const ReceiveTimeout&) {
                continue;  // silence never ends a reception
            }
            if (sender && !(r.from == *sender)) {
                _log("Datagrama de {} descartado: no viene del emisor {}", r.from.to_string(),
                     sender->to_string());
                continue;
            }
            auto p = parse_packet_view(r.data);
            if (!p) {
                _log("Paquete corrupto. Se droppeó el paquete.");
                continue;
            }
            const std::uint16_t seq = p->seq;
            if (is_fin(*p)) {
                _log("FIN recibido. Enviando ACK para FIN.");
                sock.send_to(ack_datagram(seq), r.from);
                break;
            }
            if (!is_data(*p)) continue;
            sender = r.from;

            if (_in_window(seq, expected_base, WINDOW_SIZE)) {
                _log("Paquete {} recibido en ventana. Enviando ACK.", seq);
                sock.send_to(ack_datagram(seq), r.from);
                const std::size_t slot = seq % WINDOW_SIZE;
                if (!present[slot]) {  // the first copy to arrive is the one written
                    held[slot].assign(p->payload.begin(), p->payload.end());
                    present[slot] = true;
                }
                for (std::size_t s = expected_base % WINDOW_SIZE; present[s]; s = expected_base % WINDOW_SIZE) {
                    file.write(held[s]);
                    present[s] = false;
                    _log("Entregando paquete {} al archivo.", expected_base);
                    expected_base = static_cast<std::uint16_t>(expected_base + 1);
                }
            } else if (_is_previous_window(seq, expected_base, WINDOW_SIZE)) {
                _log("Paquete {} antiguo (duplicado). Re-enviando ACK.", seq);
                sock.send_to(ack_datagram(seq), r.from);
            } else {
                _log("Paquete {} fuera de rango. Ignorado.", seq);
            }
        }
        file.close();
    } catch (const std::system_error& e) {
        // The file is closed on the way out and keeps its in-order prefix.
        _log("Error de sistema: {}", e.what());
        throw;
    } catch (const std::exception& e) {
        _log("Error durante la recepción: {}", e.what());
        throw;
    }
    _log("Recepción finalizada exitosamente.");
}

void SelectiveRepeat::send_file(const std::string& filepath, const std::string& /*filename*/,
                                const PeerAddress& destination, UdpSocket& sock, const ChunkList* chunks,
                                RecvFn recvfrom_fn) {
    // Every datagram is built before the first goes out. A file read here is
    // turned into datagrams chunk by chunk, without keeping its chunks: half
    // the memory, and half the pages to fault in before sending starts.
    std::vector<Bytes> datagrams;
    if (chunks) {
        datagrams.reserve(chunks->size());
        for (const auto& chunk : *chunks) datagrams.push_back(create_data_packet(datagrams.size(), chunk.second));
    } else {
        ChunkReader reader(filepath);
        while (auto chunk = reader.next()) datagrams.push_back(create_data_packet(datagrams.size(), chunk->second));
    }
    const std::size_t total = datagrams.size();
    _log("Archivo dividido en {} chunks de hasta {} bytes", total, MAX_PACKET_SIZE);

    // Timer state of the positions base .. next_seq-1, in slot pos % WINDOW_SIZE.
    struct Slot {
        double last_send_ts = 0;
        int retries = 0;
        bool acked = false;
    };
    std::array<Slot, WINDOW_SIZE> slots{};
    auto slot = [&](std::size_t pos) -> Slot& { return slots[pos % WINDOW_SIZE]; };
    std::size_t base = 0;
    std::size_t next_seq = 0;

    while (base < total) {
        while (next_seq < total && next_seq < base + WINDOW_SIZE) {
            sock.send_to(datagrams[next_seq], destination);
            slot(next_seq) = Slot{now(), 0, false};
            _log("SR send seq={} base={}", next_seq, base);
            ++next_seq;
        }

        try {
            Received r = _recv(sock, _timeout, recvfrom_fn);
            auto p = parse_packet_view(r.data);
            if (p && is_ack(*p)) {
                // The one outstanding position whose number this is: the
                // window is far smaller than the sequence space.
                const std::size_t offset = static_cast<std::uint16_t>(p->ack - static_cast<std::uint16_t>(base));
                if (offset < next_seq - base && !slot(base + offset).acked) {
                    const std::size_t pos = base + offset;
                    Slot& s = slot(pos);
                    s.acked = true;
                    _update_rto(now() - s.last_send_ts);
                    _log("SR ack seq={} (base={})", pos, base);
                    while (base < next_seq && slot(base).acked) ++base;
                }
            }
        } catch (const std::system_error&) {
            // A timeout or a failed receive: the expiry scan below decides.
        }

        const double now_ts = now();
        for (std::size_t pos = base; pos < next_seq; ++pos) {  // position order
            Slot& s = slot(pos);
            if (s.acked || now_ts - s.last_send_ts < _timeout) continue;
            if (++s.retries > MAX_RETRIES)
                throw DeliveryFailed(
                    fmt::format("No se pudo entregar el paquete seq: {} tras {} intentos", pos, MAX_RETRIES));
            sock.send_to(datagrams[pos], destination);
            s.last_send_ts = now_ts;
            _log("SR timeout seq={} -> resend ({}/{})", pos, s.retries, MAX_RETRIES);
        }
    }

    // The FIN carries the chunk count, and only the receiver's ACK of that
    // number ends the phase: a late ACK of some DATA must not.
    const auto fin_seq = static_cast<std::uint16_t>(total % MAX_SEQ);
    const Bytes fin = build_packet(fin_seq, 0, FLAG_FIN);
    for (int i = 0; i < MAX_RETRIES; ++i) {
        _log("FIN enviado");
        const double sent_at = now();
        sock.send_to(fin, destination);
        if (_await_ack(sock, sent_at, recvfrom_fn, [&](const Header& h) { return h.ack == fin_seq; })) {
            _log("FIN ACK recibido");
            return;
        }
    }
}

}  // namespace ft
