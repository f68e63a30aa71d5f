// Stop-and-wait: one datagram outstanding, sequence numbers alternating 0/1.
#pragma once

#include <string>

#include "ft/protocol.hpp"

namespace ft {

class StopAndWait : public BaseProtocol {
public:
    // Default silence_limit(). A live sender resends within a second, so
    // this long without a word from it means it is gone.
    static constexpr double RECEIVE_TIMEOUT = 10.0;

    explicit StopAndWait(ProtocolOptions options = {});

protected:
    // What this protocol does with DATA and the FIN within the shared
    // reception loop.
    struct Receiver;

    // Writes the payloads of the first sender of the sender's host to send
    // DATA (its address is the only one heard afterwards) and ACKs them to
    // `sender_addr`. Ends, fails on silence, on the sender's ERROR or on an
    // OS error as BaseProtocol::_receive_loop says; one receive waits for all
    // the silence left.
    std::optional<Digest> _receive(OutputFile& file, UdpSocket& sock, const PeerAddress& sender_addr,
                                   const ReceiveHook& recvfrom_fn, const Offer& offer,
                                   const WordRequest& request) override;
    // Sends one chunk at a time, each resent byte for byte until its ACK,
    // as StopAndWaitSender decides; the FIN after the last one ends with
    // ACK 0 only.
    void _send(ChunkSource& source, const PeerAddress& destination, UdpSocket& sock,
               const ReceiveHook& recvfrom_fn, const Offer& offered) override;
};

}  // namespace ft
