/*
 * Does the arithmetic of segmentation without touching a socket: how many datagrams one segmented
 * send may carry, what size a merged message is to be split by, and how stored messages are dealt
 * out into the caller's buffers across several calls.
 */
#include "ft/offload.hpp"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace ft {

std::size_t segmented_run(std::span<const std::span<const std::uint8_t>> datagrams) {
    if (datagrams.empty()) return 0;
    const std::size_t segment = datagrams[0].size();
    std::size_t count = 1, total = segment;
    // The size before the candidate must equal the first, so a shorter datagram ends the run:
    // 1200, 700, 700 gives 2.
    while (count < std::min(datagrams.size(), MAX_SEGMENTS) && datagrams[count - 1].size() == segment &&
           datagrams[count].size() <= segment && !datagrams[count].empty() &&
           total + datagrams[count].size() <= MAX_SEGMENTED_BYTES)
        total += datagrams[count++].size();
    return count;
}

std::size_t coalesced_segment(const ::msghdr& message, std::size_t size) {
    // Stays the whole size, meaning a single datagram, unless the kernel attached a segment size.
    std::size_t segment = size;
    auto& h = const_cast<::msghdr&>(message);  // CMSG_NXTHDR takes no const, and writes nothing
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int gso_size;
            std::memcpy(&gso_size, CMSG_DATA(c), sizeof gso_size);
            if (gso_size > 0) segment = std::min(size, static_cast<std::size_t>(gso_size));
        }
    return segment;
}

std::size_t CoalescedDatagrams::take(std::span<const std::span<std::uint8_t>> bufs, std::span<ReceivedFrom> got) {
    const std::size_t max = std::min(bufs.size(), got.size());
    std::size_t n = 0;
    for (; n < max && next_ < count_; ++n) {
        Message& m = messages_[next_];
        const std::size_t size = std::min(m.segment, m.rest.size());
        const std::size_t kept = std::min(size, bufs[n].size());
        if (kept > 0) std::memcpy(bufs[n].data(), m.rest.data(), kept);
        got[n] = {kept, m.from};
        // Drops the full datagram, including what a short buffer cut off, so the next one starts
        // at its own boundary.
        m.rest = m.rest.subspan(size);
        if (m.segment == 0 || m.rest.empty()) ++next_;
    }
    return n;
}

}  // namespace ft
