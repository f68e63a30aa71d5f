#include "ft/stop_and_wait.hpp"

#include <optional>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "ft/errors.hpp"
#include "ft/file.hpp"

namespace ft {

StopAndWait::StopAndWait(ProtocolOptions options)
    : BaseProtocol(std::move(options), RECEIVE_TIMEOUT, "STOPANDWAIT", "Nuevo RTO adaptativo: {:.3f}s (RTT={:.3f}s)") {}

void StopAndWait::_receive(OutputFile& file, UdpSocket& sock, const PeerAddress& sender_addr,
                           const ReceiveHook& recvfrom_fn) {
    const auto acks = std::array{ack_datagram(0), ack_datagram(1)};
    std::uint16_t expected_seq = 0;
    // The first DATA that parses names the sender; until then only the
    // host of `sender_addr` is heard, and afterwards nobody else.
    std::optional<Endpoint> sender;
    // The silence is measured from the last datagram that parses and comes
    // from the sender: a stranger's stream must not keep a dead transfer open.
    double heard_at = _heard(now());
    double left = silence_limit();  // of the wait since heard_at
    auto give_up = [&] {
        logger().error("Timeout esperando datos del emisor");
        file.close();
        throw IncompleteTransfer(file.size());
    };

    for (;;) {
        if (left <= 0) give_up();
        Received r;
        try {
            r = _recv(sock, left, recvfrom_fn);
        } catch (const std::system_error&) {
            give_up();
        }
        left = heard_at + silence_limit() - now();
        if (!_from_sender(r.from, sender, sender_addr)) {
            _log("Datagrama de {} descartado: no viene del emisor {}", r.from.to_string(),
                 sender ? sender->to_string() : sender_addr.endpoint().to_string());
            continue;
        }
        auto p = parse_packet_view(r.data);
        if (!p) {
            _log("Paquete corrupto descartado");
            continue;
        }
        heard_at = _heard(now());
        left = silence_limit();
        if (_ends_with_error(*p, r.from, sender, sender_addr)) {
            _log("ERROR recibido del emisor - transferencia terminada");
            file.close();
            throw PeerError(std::string(as_text(p->payload)));
        }
        if (is_fin(*p)) {
            _log("FIN recibido - transferencia completa");
            sock.send_to(acks[0], sender_addr);
            break;
        }
        if (!is_data(*p)) continue;
        sender = r.from;
        if (p->seq == expected_seq) {
            file.write(p->payload);
            _log("Datos recibidos seq: {} | size: {} bytes", p->seq, p->payload.size());
            sock.send_to(acks[expected_seq], sender_addr);
            expected_seq = 1 - expected_seq;
        } else {
            _log("Paquete duplicado seq: {} (esperado: {}) - re-ACK", p->seq, expected_seq);
            sock.send_to(acks[1 - expected_seq], sender_addr);
        }
    }
    file.close();
}

void StopAndWait::_send(ChunkSource& source, const PeerAddress& destination, UdpSocket& sock,
                        const ReceiveHook& recvfrom_fn) {
    const std::size_t total = source.total();
    _log("Archivo dividido en {} chunks de hasta {} bytes", total, MAX_PACKET_SIZE);

    // One buffer, reused for every chunk: the chunk is read straight behind
    // the header and its datagram sent the same at every try.
    Bytes buffer(HEADER_SIZE + source.max_chunk());
    const int first_limit = send_policy().unanswered_limit > 0 ? send_policy().unanswered_limit : MAX_RETRIES;
    std::uint16_t seq_num = 0;
    for (std::size_t i = 0; i < total; ++i) {
        const std::size_t size = source.next(std::span(buffer).subspan(HEADER_SIZE));
        const ByteView datagram = seal_data_packet(std::span(buffer).first(HEADER_SIZE + size), seq_num);
        // A peer that has answered nothing yet may not have asked at all.
        const int limit = i == 0 ? first_limit : MAX_RETRIES;
        bool delivered = false;
        for (int retries = 0; retries < limit && !delivered;) {
            _log("Paquete enviado seq: {} | chunk {}/{} | size: {} bytes", seq_num, i + 1, total, size);
            const double sent_at = now();
            sock.send_to(datagram, destination);
            if (_await_ack(sock, sent_at, recvfrom_fn, [&](const Header& h) { return h.ack == seq_num; })) {
                _log("ACK recibido seq: {}", seq_num);
                _update_rto(now() - sent_at);
                delivered = true;
            } else {
                ++retries;
                _log("Timeout esperando ACK seq: {}, reintentando... (intento {}/{})", seq_num, retries, limit);
            }
        }
        if (!delivered) _fail_delivery(seq_num, limit);
        seq_num = 1 - seq_num;
    }

    // The receiver answers a FIN with ACK 0; a late ACK 1 of the last chunk
    // must not pass for it.
    const Bytes fin = create_fin_packet();
    const int fin_tries = total == 0 ? first_limit : MAX_RETRIES;
    for (int i = 0; i < fin_tries; ++i) {
        _log("FIN enviado");
        const double sent_at = now();
        sock.send_to(fin, destination);
        if (_await_ack(sock, sent_at, recvfrom_fn, [](const Header& h) { return h.ack == 0; })) {
            _log("FIN ACK recibido");
            return;
        }
    }
}

}  // namespace ft
