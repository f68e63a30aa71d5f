// The reception both protocols share, apart from what each does with a DATA
// datagram. Private to the library: each protocol's source instantiates it
// with its own receiver, so nothing per datagram goes through a virtual or a
// std::function call.
//
// What a receiver provides is the ProtocolReceiver concept
// (ft/protocol_receiver.hpp).
#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "ft/file.hpp"
#include "ft/protocol.hpp"
#include "ft/start_request.hpp"

namespace ft {

// The ACKs of one batch of datagrams, in arrival order, sent together once
// the batch is handled: one system call, not one each.
class AckBatch {
public:
    // Every ACK shows `proof`.
    explicit AckBatch(const Proof& proof) : proof_(proof) {}
    void add(std::uint16_t ack) {
        datagrams_[count_] = ack_datagram(ack, proof_);
        views_[count_] = datagrams_[count_];
        ++count_;
    }
    void flush(UdpSocket& sock, const Endpoint& to) {
        if (count_ == 1) {
            sock.send_to(views_[0], to);
        } else if (count_ > 1) {
            sock.send_many(std::span(views_).first(count_), to);
        }
        count_ = 0;
    }

private:
    Proof proof_;
    // At most one ACK per datagram of a batch.
    std::array<std::array<std::uint8_t, HEADER_SIZE>, Inbox::CAPACITY> datagrams_;
    std::array<ByteView, Inbox::CAPACITY> views_;
    std::size_t count_ = 0;
};

// Asks, in the word, for what `request` names and the offer has; returns
// the digest the sender's FIN carried when the word asked for it. Listens to the sender's host, or to `sender_addr` alone when the sender
// offered so, until the first DATA, then to that DATA's source alone; hears
// only what shows the proof the sender offered, as SenderProof says. Ends
// after answering the sender's FIN; throws PeerError on its ERROR (see
// _ends_with_error) and IncompleteTransfer after silence_limit() seconds
// without a sign of life from it. A sign of life is a datagram from the
// sender that parses: before the first DATA only a DATA or FIN from where it
// is heard counts, so that nobody else on that host, and no stranger or
// garbage at any time, keeps a dead transfer open. Any other failure of the
// receive (an OS error) is rethrown. Closes the file when the reception ends;
// after a failure the file keeps its in-order prefix for its owner to close.
template <ProtocolReceiver Receiver>
std::optional<Digest> BaseProtocol::_receive_loop(OutputFile& file, UdpSocket& sock, const PeerAddress& sender_addr,
                                                  const ReceiveHook& recvfrom_fn, const Offer& offer,
                                                  const WordRequest& request, Receiver& rx) {
    std::optional<Endpoint> sender;
    double heard_at = _heard(now());
    SenderProof proof(offer.proof);
    AckBatch acks(proof.outgoing());
    // The receiver's word that it took the offer up, before anything else:
    // the sender shows the proof from the moment it hears it. It asks only
    // for what was offered, and is made once, however often it goes.
    WordRequest asked;
    if (proof.recognised()) {
        asked.digest = request.digest && offer.digest;
        asked.xxh3 = request.xxh3 && offer.xxh3;
        if (offer.resume) asked.start = request.start;
    }
    const Bytes word = word_datagram(proof.outgoing(), rx.word_window(), asked);
    const auto confirm = [&] { sock.send_to(word, sender_addr); };
    if (proof.recognised()) confirm();
    auto give_up = [&] {
        logger().error("Timeout esperando datos del emisor");
        file.close();
        throw IncompleteTransfer(file.size());
    };

    // The silence still allowed, as of the latest receive; a sign of life
    // restores all of it.
    double left = silence_limit();
    for (;;) {
        if (left <= 0) give_up();
        const double wait = rx.wait(left);
        std::size_t count;
        try {
            count = _recv_batch(sock, wait, recvfrom_fn, Receiver::BATCH);
        } catch (const ReceiveTimeout&) {
            if (wait >= left) give_up();  // the whole silence left went by
            left = heard_at + silence_limit() - now();
            continue;
        }
        left = heard_at + silence_limit() - now();
        for (std::size_t i = 0; i < count; ++i) {
            const Received r = _batch(i);
            if (!_from_sender(r.from, sender, sender_addr, offer)) {
                _trace("Datagrama de {} descartado: no viene del emisor {}", r.from.to_string(),
                       sender ? sender->to_string() : sender_addr.endpoint().to_string());
                continue;
            }
            const auto p = proof.parse(r.data);
            if (proof.take_unheard()) {
                _trace("Datagrama sin la prueba de la transferencia descartado: se repite la confirmación");
                confirm();
                continue;
            }
            if (!p) {
                _trace("{}", Receiver::CORRUPT);
                continue;
            }
            if (sender || is_data(*p) || is_fin(*p)) {
                heard_at = _heard(now());
                left = silence_limit();
            }
            if (_ends_with_error(*p, r.from, sender, sender_addr)) {
                _log("{}", Receiver::ERROR_RECEIVED);
                file.close();
                throw PeerError(std::string(as_text(p->payload)));
            }
            if (is_fin(*p)) {
                // A recognised sender's FIN may say what it sent; one that
                // says otherwise is a stranger's guess, or a sender gone wrong.
                if (proof.recognised() && !rx.takes_fin(*p)) continue;
                _log("{}", Receiver::FIN_RECEIVED);
                // Read before the ACKs below reuse the buffer it points into.
                const auto kind = requested_digest(offer, asked);
                const std::optional<Digest> digest = kind ? Digest::of(*kind, p->payload) : std::nullopt;
                if (sender) acks.flush(sock, rx.ack_to(*sender));
                acks.add(rx.fin_ack(*p));
                acks.flush(sock, rx.ack_to(r.from));
                file.close();
                rx.finished();
                return digest;
            }
            if (!is_data(*p)) continue;
            sender = r.from;
            rx.data(*p, acks);
        }
        if (sender) acks.flush(sock, rx.ack_to(*sender));
    }
}

}  // namespace ft
