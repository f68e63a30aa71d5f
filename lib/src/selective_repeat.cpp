#include "ft/selective_repeat.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "ft/errors.hpp"
#include "ft/file.hpp"
#include "receive_loop.hpp"

namespace ft {

namespace {

// The smoothed round trip that times loss detection and the tail probe. It
// starts unknown: without a sample only the three-later-ACKs rule and the RTO
// resend, so a peer that has not answered yet is never probed early.
struct RoundTrip {
    double smoothed = 0;
    bool known = false;

    void sample(double rtt) {
        smoothed = known ? (1 - BaseProtocol::ALPHA) * smoothed + BaseProtocol::ALPHA * rtt : rtt;
        known = true;
    }
    double loss_threshold() const {
        return std::max(SelectiveRepeat::LOSS_THRESHOLD * smoothed, SelectiveRepeat::RECOVERY_FLOOR);
    }
    double probe_after() const {
        return std::max(SelectiveRepeat::PROBE_ROUND_TRIPS * smoothed, SelectiveRepeat::RECOVERY_FLOOR);
    }
};

}  // namespace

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
    const Endpoint& ack_to(const Endpoint& sender) const { return sender; }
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
    // The FIN's ACK carries the FIN's own number, to wherever it came from.
    void answer_fin(UdpSocket& sock, const PacketView& fin, const Endpoint& from) const {
        sock.send_to(ack_datagram(fin.seq), from);
    }
    void finished() { self._log("Recepción finalizada exitosamente."); }
};

void SelectiveRepeat::_receive(OutputFile& file, UdpSocket& sock, const PeerAddress& sender_addr,
                               const ReceiveHook& recvfrom_fn) {
    _log("Iniciando recepción en {}", file.name());
    Receiver rx{*this, file, {}};

    try {
        _receive_loop(file, sock, sender_addr, recvfrom_fn, rx);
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
                            const ReceiveHook& recvfrom_fn) {
    const std::size_t total = source.total();
    _log("Archivo dividido en {} chunks de hasta {} bytes", total, MAX_PACKET_SIZE);

    // The positions base .. next_seq-1, in slot pos % WINDOW_SIZE. A slot's
    // buffer holds its position's datagram, read from the source at its first
    // send, until the ACK; then it is reused WINDOW_SIZE positions further on.
    struct Slot {
        Bytes buffer;
        ByteView datagram;
        double last_send_ts = 0;
        std::uint64_t sent_order = 0;  // how many sends preceded its latest one
        int retries = 0;
        int acked_after = 0;  // ACKs of datagrams that went out after its latest send
        bool acked = false;
    };
    std::array<Slot, WINDOW_SIZE> slots;
    for (Slot& s : slots) s.buffer.resize(HEADER_SIZE + source.max_chunk());
    auto slot = [&](std::size_t pos) -> Slot& { return slots[pos % WINDOW_SIZE]; };
    std::uint64_t sends = 0;
    // Under the fast-retransmit policy: the first transmissions' round trip;
    // the sends up to the newest one acknowledged (a datagram whose latest
    // send came earlier has been overtaken); the latest send or new ACK, from
    // which a silent tail is timed; and whether the tail was probed since.
    const bool fast = send_policy().fast_retransmit;
    RoundTrip rtt;
    std::uint64_t acked_sends = 0;
    double last_activity = 0;
    bool probed = false;
    auto transmit = [&](Slot& s, double at) {
        sock.send_to(s.datagram, destination);
        s.last_send_ts = at;
        s.sent_order = sends++;
        s.acked_after = 0;
        last_activity = at;
    };

    // A peer that has answered nothing yet may never have asked: it gets one
    // datagram, resent a few times, instead of a window.
    const int unanswered_limit = send_policy().unanswered_limit;
    bool answered = unanswered_limit <= 0;
    auto retry_limit = [&] { return answered ? MAX_RETRIES : unanswered_limit - 1; };
    // Every resend, whatever prompted it, counts against the position's tries.
    auto retry = [&](std::size_t pos) {
        if (++slot(pos).retries > retry_limit()) _fail_delivery(pos, answered ? MAX_RETRIES : unanswered_limit);
    };

    std::size_t base = 0;
    std::size_t next_seq = 0;
    // Under the policy a wait ends at the earliest deadline (an overtaken
    // datagram's loss, the tail probe, an RTO), rounded up to whole timer
    // ticks: the kernel's timers are no finer, and a steady value spares the
    // socket a new timeout before every wait.
    auto recovery_wait = [&] {
        const double t = now();
        double due = t + timeout();
        for (std::size_t pos = base; pos < next_seq; ++pos) {
            const Slot& s = slot(pos);
            if (s.acked) continue;
            due = std::min(due, s.last_send_ts + timeout());
            if (rtt.known && s.sent_order < acked_sends) due = std::min(due, s.last_send_ts + rtt.loss_threshold());
        }
        if (rtt.known && !probed && base < next_seq) due = std::min(due, last_activity + rtt.probe_after());
        const double ticks = std::max(1.0, std::ceil((due - t) / RECOVERY_FLOOR - 1e-6));
        return std::min(timeout(), ticks * RECOVERY_FLOOR);
    };
    while (base < total) {
        const std::size_t window = answered ? WINDOW_SIZE : 1;
        // The window's new datagrams leave together, with one system call.
        std::array<ByteView, WINDOW_SIZE> fresh;
        std::size_t fresh_count = 0;
        while (next_seq < total && next_seq < base + window) {
            Slot& s = slot(next_seq);
            const std::size_t size = source.next(std::span(s.buffer).subspan(HEADER_SIZE));
            s.datagram = seal_data_packet(std::span(s.buffer).first(HEADER_SIZE + size), next_seq);
            s.retries = 0;
            s.acked = false;
            s.sent_order = sends++;
            s.acked_after = 0;
            fresh[fresh_count++] = s.datagram;
            _log("SR send seq={} base={}", next_seq, base);
            ++next_seq;
        }
        if (fresh_count > 0) {
            sock.send_many(std::span(fresh).first(fresh_count), destination.endpoint());
            const double sent_at = now();
            for (std::size_t pos = next_seq - fresh_count; pos < next_seq; ++pos) slot(pos).last_send_ts = sent_at;
            last_activity = sent_at;
        }

        std::size_t count = 0;
        try {
            count = _recv_batch(sock, fast ? recovery_wait() : timeout(), recvfrom_fn);
        } catch (const std::system_error&) {
            // A timeout or a failed receive: the expiry scan below decides.
        }
        for (std::size_t i = 0; i < count; ++i) {
            auto p = parse_packet_view(_batch(i).data);
            if (!p || !is_ack(*p)) continue;
            // The one outstanding position whose number this is: the window
            // is far smaller than the sequence space.
            const std::size_t offset = static_cast<std::uint16_t>(p->ack - static_cast<std::uint16_t>(base));
            if (offset >= next_seq - base || slot(base + offset).acked) continue;
            const std::size_t pos = base + offset;
            Slot& s = slot(pos);
            s.acked = true;
            answered = true;
            _update_rto(now() - s.last_send_ts);
            _log("SR ack seq={} (base={})", pos, base);
            if (fast) {
                const double at = now();
                if (s.retries == 0) rtt.sample(at - s.last_send_ts);
                acked_sends = std::max(acked_sends, s.sent_order + 1);
                last_activity = at;
                probed = false;
                // An ACK for a later datagram says an earlier one is
                // probably lost; three say it surely is, and waiting for its
                // timer would stall the window.
                for (std::size_t q = base; q < next_seq; ++q) {
                    Slot& e = slot(q);
                    if (e.acked || e.sent_order > s.sent_order || ++e.acked_after < 3) continue;
                    retry(q);
                    transmit(e, now());
                    _log("SR fast retransmit seq={} ({}/{})", q, e.retries, MAX_RETRIES);
                }
            }
            while (base < next_seq && slot(base).acked) ++base;
        }

        const double now_ts = now();
        if (fast && rtt.known) {
            // Overtaken long enough ago: lost, whether a first send or a resend.
            for (std::size_t pos = base; pos < next_seq; ++pos) {
                Slot& s = slot(pos);
                if (s.acked || s.sent_order >= acked_sends || now_ts - s.last_send_ts < rtt.loss_threshold())
                    continue;
                retry(pos);
                transmit(s, now_ts);
                _log("SR time loss seq={} ({}/{})", pos, s.retries, MAX_RETRIES);
            }
            // Nothing left to overtake the tail: resending its newest datagram
            // draws an ACK that shows what else is missing, long before an RTO.
            if (!probed && base < next_seq && now_ts - last_activity >= rtt.probe_after()) {
                std::size_t newest = base;  // the base is never acknowledged
                for (std::size_t pos = base + 1; pos < next_seq; ++pos)
                    if (!slot(pos).acked && slot(pos).sent_order > slot(newest).sent_order) newest = pos;
                retry(newest);
                transmit(slot(newest), now_ts);
                probed = true;
                _log("SR probe seq={} ({}/{})", newest, slot(newest).retries, MAX_RETRIES);
            }
        }
        for (std::size_t pos = base; pos < next_seq; ++pos) {  // position order
            Slot& s = slot(pos);
            if (s.acked || now_ts - s.last_send_ts < timeout()) continue;
            retry(pos);
            transmit(s, now_ts);
            _log("SR timeout seq={} -> resend ({}/{})", pos, s.retries, MAX_RETRIES);
        }
    }

    // The FIN carries the chunk count, and only the receiver's ACK of that
    // number ends the phase: a late ACK of some DATA must not.
    const auto fin_seq = static_cast<std::uint16_t>(total % MAX_SEQ);
    const Bytes fin = build_packet(fin_seq, 0, FLAG_FIN);
    const int fin_tries = answered ? MAX_RETRIES : unanswered_limit;
    for (int i = 0; i < fin_tries; ++i) {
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
