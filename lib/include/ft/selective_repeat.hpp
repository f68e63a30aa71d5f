// Selective repeat: a window of datagrams, each acknowledged by itself and
// resent on its own timer; sequence numbers wrap at 65536. The window is 16,
// or, between a sender that offered a wider one and a receiver that showed
// the proof, the lesser of both ends' windows under congestion control.
#pragma once

#include <cstdint>
#include <string>

#include "ft/congestion.hpp"
#include "ft/loss_detector.hpp"
#include "ft/protocol.hpp"
#include "ft/reorder_window.hpp"

namespace ft {

class SelectiveRepeat : public BaseProtocol {
public:
    // Default silence_limit(). A live sender resends every unacknowledged
    // datagram within its timeout (at most 1 s), or probes as often while
    // backing off, and gives up after 20 tries or this same silence, so 30 s
    // without a word from it means it is gone; shorter pauses are waited out.
    static constexpr double SILENCE_LIMIT = 30.0;

    // Loss detection under the fast-retransmit policy: see LossDetector.
    static constexpr double LOSS_THRESHOLD = LossDetector::LOSS_THRESHOLD;
    static constexpr double PROBE_ROUND_TRIPS = LossDetector::PROBE_ROUND_TRIPS;
    static constexpr double RECOVERY_FLOOR = LossDetector::RECOVERY_FLOOR;

    explicit SelectiveRepeat(ProtocolOptions options = {});

protected:
    // What this protocol does with DATA and the FIN within the shared
    // reception loop.
    struct Receiver;

    // Receives until the FIN, as BaseProtocol::_receive_loop says, a batch
    // of datagrams per system call, and gives up after silence_limit()
    // seconds without a sign of life from the sender, measured on the
    // object's clock. A socket or file error is traced and rethrown. Whatever
    // ends it, the file holds the in-order prefix.
    std::optional<Digest> _receive(OutputFile& file, UdpSocket& sock, const PeerAddress& sender_addr,
                                   const ReceiveHook& recvfrom_fn, const Offer& offer,
                                   const WordRequest& request) override;

    // Sends with a window of 16, or, when `offered` has a window and the
    // receiver shows the proof and asks for more, up to the lesser of the
    // two, as CongestionControl allows and paces. Transfers of any length
    // work: each 16-bit acknowledgement stands for the one outstanding
    // position with that number. The FIN carries the chunk count mod 65536,
    // and only its own ACK ends the FIN phase.
    void _send(ChunkSource& source, const PeerAddress& destination, UdpSocket& sock,
               const ReceiveHook& recvfrom_fn, const Offer& offered) override;
};

}  // namespace ft
