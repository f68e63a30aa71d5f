/*
 * Filters a socket's datagrams by sender, so that a test hears its peer alone. receive_from() is
 * the batch receive with one buffer; receive_many_from() does the filtering and closes the gaps
 * that dropped datagrams leave.
 */
#include "support/peer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "ft/errors.hpp"
#include "ft/protocol.hpp"

namespace testing_support {

ft::ReceivedFrom receive_from(ft::UdpSocket& sock, const ft::Endpoint& peer, std::span<std::uint8_t> buf,
                              double timeout) {
    const std::array<std::span<std::uint8_t>, 1> bufs{buf};
    std::array<ft::ReceivedFrom, 1> got;
    receive_many_from(sock, peer, bufs, got, timeout);
    return got[0];
}

std::size_t receive_many_from(ft::UdpSocket& sock, const ft::Endpoint& peer,
                              std::span<const std::span<std::uint8_t>> bufs, std::span<ft::ReceivedFrom> got,
                              double timeout, const Dropped& dropped) {
    const double deadline = ft::monotonic_seconds() + timeout;
    // The deadline is fixed once, so a stream of strangers' datagrams cannot prolong the wait.
    for (double left = timeout; left > 0; left = deadline - ft::monotonic_seconds()) {
        const std::size_t n = sock.receive_many(bufs, got, left);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!(got[i].from == peer)) {
                if (dropped) dropped(bufs[i].first(std::min(got[i].size, bufs[i].size())), got[i].from);
                continue;
            }
            // With a stranger's datagram at 0 and the peer's at 1 and 2, those two move to 0 and 1
            // and the result is 2.
            if (kept != i) {
                const std::size_t size = std::min(got[i].size, bufs[kept].size());
                std::memmove(bufs[kept].data(), bufs[i].data(), size);
                got[kept] = {size, got[i].from};
            }
            ++kept;
        }
        if (kept > 0) return kept;
    }
    throw ft::ReceiveTimeout();
}

}  // namespace testing_support
