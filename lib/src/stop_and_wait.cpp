#include "ft/stop_and_wait.hpp"

#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "ft/errors.hpp"
#include "ft/file.hpp"
#include "ft/pacer.hpp"
#include "ft/start_request.hpp"
#include "receive_loop.hpp"

namespace ft {

StopAndWait::StopAndWait(ProtocolOptions options)
    : BaseProtocol(std::move(options), RECEIVE_TIMEOUT, "STOPANDWAIT", "Nuevo RTO adaptativo: {:.3f}s (RTT={:.3f}s)") {}

// One datagram at a time, each answered at once, to the address that agreed
// to send; DATA alternates between 0 and 1.
struct StopAndWait::Receiver {
    static constexpr std::size_t BATCH = 1;
    static constexpr std::string_view CORRUPT = "Paquete corrupto descartado";
    static constexpr std::string_view ERROR_RECEIVED = "ERROR recibido del emisor - transferencia terminada";
    static constexpr std::string_view FIN_RECEIVED = "FIN recibido - transferencia completa";

    StopAndWait& self;
    OutputFile& file;
    const PeerAddress& sender_addr;
    std::uint16_t expected_seq = 0;

    // One datagram in flight: no window to ask for.
    std::uint16_t word_window() const { return 0; }

    // A live sender resends within a second, so one wait may take all
    // the silence left.
    double wait(double silence_left) const { return silence_left; }
    const Endpoint& ack_to(const Endpoint&) const { return sender_addr.endpoint(); }
    void data(const PacketView& p, AckBatch& acks) {
        if (p.seq == expected_seq) {
            file.write(p.payload);
            self._log("Datos recibidos seq: {} | size: {} bytes", p.seq, p.payload.size());
            acks.add(expected_seq);
            expected_seq = static_cast<std::uint16_t>(1 - expected_seq);
        } else {
            self._log("Paquete duplicado seq: {} (esperado: {}) - re-ACK", p.seq, expected_seq);
            acks.add(static_cast<std::uint16_t>(1 - expected_seq));
        }
    }
    // The FIN carries no count: the proof alone tells the sender's FIN.
    bool takes_fin(const PacketView&) const { return true; }
    // Whatever its number, a FIN is answered with ACK 0.
    std::uint16_t fin_ack(const PacketView&) const { return 0; }
    void finished() const {}
};

std::optional<Digest> StopAndWait::_receive(OutputFile& file, UdpSocket& sock, const PeerAddress& sender_addr,
                                            const ReceiveHook& recvfrom_fn, const Offer& offer,
                                            const WordRequest& request) {
    Receiver rx{*this, file, sender_addr};
    return _receive_loop(file, sock, sender_addr, recvfrom_fn, offer, request, rx);
}

void StopAndWait::_send(ChunkSource& source, const PeerAddress& destination, UdpSocket& sock,
                        const ReceiveHook& recvfrom_fn, const Offer& offered) {
    std::size_t total = source.total();
    _log("Archivo dividido en {} chunks de hasta {} bytes", total, MAX_PACKET_SIZE);

    // One buffer, reused for every chunk: the chunk is read straight behind
    // the header and its datagram sent the same at every try.
    Bytes buffer(HEADER_SIZE + source.max_chunk());
    // A peer that has answered nothing yet may not have asked at all.
    bool answered = send_policy().unanswered_limit <= 0;
    ReceiverProof proof(offered.proof);
    Backoff backoff = _backoff();
    if (answered) backoff.arm(now());
    // A cap on the rate, as the policy sets it: one datagram is out at a
    // time, so waiting here before a send holds nothing else up.
    Pacer pacer;
    pacer.set_rate(send_policy().max_rate);
    // Debt shorter than PACE_SLEEP is carried rather than slept off: a sleep
    // lasts tens of microseconds past what it asks, which at tens of MB/s
    // is longer than a datagram's share, and one per datagram would hold
    // the rate far below the cap. The debt is paid in one sleep once it
    // reaches PACE_SLEEP, so the rate over any stretch stays the cap's.
    constexpr double PACE_SLEEP = 0.002;
    const auto pace = [&](std::size_t bytes) {
        if (!pacer.paced()) return;
        if (const double wait = pacer.next_send(now()) - now(); wait >= PACE_SLEEP)
            std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        pacer.spend(now(), bytes);
    };
    std::uint16_t seq_num = 0;
    for (std::size_t i = 0; i < total;) {
        const std::size_t size = source.next(std::span(buffer).subspan(HEADER_SIZE));
        const auto datagram = std::span(buffer).first(HEADER_SIZE + size);
        const int limit = _send_limit(answered);
        const auto acked = [&](const Header& h) { return h.ack == seq_num; };
        bool delivered = false;
        bool restarted = false;
        for (int retries = 0; !delivered && !restarted;) {
            if (backoff.active()) {
                if (backoff.gone(now())) _fail_silence();
            } else if (retries >= limit) {
                break;
            }
            _log("Paquete enviado seq: {} | chunk {}/{} | size: {} bytes", seq_num, i + 1, total, size);
            pace(datagram.size());
            const double sent_at = now();
            const double wait = backoff.wait(timeout(), sent_at);
            // Sealed at every send: the receiver may have shown the proof meanwhile.
            sock.send_to(seal_data_packet(datagram, seq_num, proof.outgoing()), destination);
            switch (_await_ack(sock, destination, sent_at, wait, recvfrom_fn, proof, backoff, acked)) {
                case Awaited::acked:
                    _log("ACK recibido seq: {}", seq_num);
                    if (SendObserver* o = send_observer()) o->acked(i, i);
                    if (backoff.samples(sent_at, retries > 0)) _update_rto(now() - sent_at);
                    delivered = true;
                    break;
                case Awaited::proof_shown:
                    // The receiver kept what it has: the transfer starts
                    // over at the chunk it named, numbered 0.
                    hash_as_requested(source, proof, offered);
                    if (const auto first = _start_chunk(source, proof, offered, sock, destination)) {
                        source.restart_at(*first);
                        restarted = true;
                    }
                    break;
                case Awaited::expired:
                case Awaited::refused:
                    ++retries;
                    backoff.expired(now());
                    if (backoff.active())
                        _log("Timeout esperando ACK seq: {} tras {:.3f}s, reintentando... (intento {})", seq_num, wait,
                             retries);
                    else
                        _log("Timeout esperando ACK seq: {}, reintentando... (intento {}/{})", seq_num, retries, limit);
                    break;
            }
        }
        if (restarted) {
            total = source.total();
            i = 0;
            seq_num = 0;
            continue;
        }
        if (!delivered) _fail_delivery(seq_num, limit);
        answered = true;
        backoff.arm(now());
        seq_num = 1 - seq_num;
        ++i;
    }

    // The receiver answers a FIN with ACK 0; a late ACK 1 of the last chunk
    // must not pass for it.
    _send_fin(0, 0, _send_limit(answered), destination, sock, recvfrom_fn, proof, source, offered, backoff);
}

}  // namespace ft
