// Segmentation offload without the socket: which datagrams one segmented
// send (UDP_SEGMENT) can carry, and how a coalesced receive (UDP_GRO) is taken
// apart again into the datagrams the peer sent. No system calls here, so a
// table of sizes tests both.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ft/address.hpp"

namespace ft {

// What one segmented send may carry: the kernel's limit on segments, and a
// total that stays below the largest datagram of either family.
inline constexpr std::size_t MAX_SEGMENTS = 64;
inline constexpr std::size_t MAX_SEGMENTED_BYTES = 60000;

// How many datagrams at the front of `datagrams` (at least one, unless it is
// empty) one segmented send carries: all of the first one's size, the last
// possibly shorter but not empty (an empty last segment would vanish), at
// most MAX_SEGMENTS of them and MAX_SEGMENTED_BYTES in all.
std::size_t segmented_run(std::span<const std::span<const std::uint8_t>> datagrams);

// The size of each datagram in a received message of `size` bytes, from the
// UDP_GRO control message the kernel attached to `message`; `size` when it
// attached none (the message is one datagram).
std::size_t coalesced_segment(const ::msghdr& message, std::size_t size);

// The messages of one coalesced receive, handed out again as datagrams, one
// per caller's buffer, across as many calls as the caller's buffers take. It
// points into the buffers the messages were received in, which must outlive
// what it holds.
class CoalescedDatagrams {
public:
    static constexpr std::size_t MAX_MESSAGES = 8;

    // Forgets what is left and holds nothing.
    void clear() { next_ = count_ = 0; }
    // Adds a message of datagrams of `segment` bytes each (the last may be
    // shorter); a segment of 0 makes the message one empty datagram. At most
    // MAX_MESSAGES between two clear().
    void add(std::span<const std::uint8_t> message, std::size_t segment, const Endpoint& from) {
        messages_[count_++] = {message, segment, from};
    }
    bool empty() const { return next_ == count_; }

    // Copies the next datagrams into bufs[0], bufs[1]... (up to as many as
    // both spans hold), each cut to its buffer as the kernel cuts a datagram
    // too long for it, and describes datagram i in got[i]. Returns how many.
    std::size_t take(std::span<const std::span<std::uint8_t>> bufs, std::span<ReceivedFrom> got);

private:
    struct Message {
        std::span<const std::uint8_t> rest;  // the datagrams not handed out yet
        std::size_t segment;
        Endpoint from;
    };
    std::array<Message, MAX_MESSAGES> messages_;
    std::size_t next_ = 0;
    std::size_t count_ = 0;
};

}  // namespace ft
