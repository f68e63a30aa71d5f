// Stop-and-wait: one datagram outstanding, sequence numbers alternating 0/1.
#pragma once

#include <string>

#include "ft/protocol.hpp"

namespace ft {

class StopAndWait : public BaseProtocol {
public:
    // Default `silence_limit`: one wait of the receiver, whatever arrived
    // before it. A live sender resends within a second, so a wait this long
    // means it is gone.
    static constexpr double RECEIVE_TIMEOUT = 10.0;

    explicit StopAndWait(bool verbose = false, Clock clock = monotonic_seconds);

    // Writes the payloads of the first sender that speaks (its address is the
    // only one heard afterwards) and ACKs them to `sender_addr`. Throws
    // IncompleteTransfer when one wait of `silence_limit` seconds brings no
    // datagram, and PeerError on the sender's ERROR; the file keeps its prefix.
    void receive_file(const std::string& filepath, UdpSocket& sock,
                      const PeerAddress& sender_addr, ReceiveHook recvfrom_fn = {}) override;

protected:
    void _send(ChunkSource& source, const PeerAddress& destination, UdpSocket& sock,
               const ReceiveHook& recvfrom_fn) override;
};

}  // namespace ft
