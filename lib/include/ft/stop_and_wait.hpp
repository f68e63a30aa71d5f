// Stop-and-wait: one datagram outstanding, sequence numbers alternating 0/1.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "ft/protocol.hpp"

namespace ft {

// A reception that ended without the sender's FIN: the file holds only a
// prefix of what was sent.
class IncompleteTransfer : public std::runtime_error {
public:
    IncompleteTransfer(std::uint64_t bytes_stored);
    std::uint64_t bytes_stored() const { return bytes_; }

private:
    std::uint64_t bytes_;
};

class StopAndWait : public BaseProtocol {
public:
    // Fixed wait of the receiver: this much silence ends a reception.
    static constexpr double RECEIVE_TIMEOUT = 10.0;

    explicit StopAndWait(bool verbose = false, Clock clock = monotonic_seconds);

    // Writes the payloads of the first sender that speaks (its address is the
    // only one heard afterwards) and ACKs them to `sender_addr`. Throws
    // IncompleteTransfer after 10 s of silence, keeping the prefix on disk.
    void receive_file(const std::string& filepath, UdpSocket& sock,
                      const PeerAddress& sender_addr, RecvFn recvfrom_fn = {}) override;

protected:
    void _send(ChunkSource& source, const PeerAddress& destination, UdpSocket& sock,
               const RecvFn& recvfrom_fn) override;
};

}  // namespace ft
