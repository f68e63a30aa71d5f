// Requests that reached a transfer's socket instead of the dispatcher's.
// A transfer's socket joins the dispatcher's address before it connects to
// its client, and a datagram the kernel steered to it in that moment is
// found in its queue at the connect, or later by its worker. Both hand such
// datagrams here and the dispatcher takes them as if it had received them
// itself; the box holds a bounded number, so a flood costs no more than its
// room.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include "ft/address.hpp"
#include "ft/packet.hpp"

namespace app {

class StrayBox {
public:
    struct Stray {
        ft::Bytes datagram;
        ft::Endpoint from;
        ft::Endpoint to;  // the address it was sent to: its answer leaves from there
    };

    explicit StrayBox(std::size_t capacity) : capacity_(capacity) {}

    // From any thread: false when the box is full and the datagram is dropped.
    bool put(ft::ByteView datagram, const ft::Endpoint& from, const ft::Endpoint& to);
    // What was handed over since the last call, oldest first.
    std::deque<Stray> take();

private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::deque<Stray> strays_;
};

}  // namespace app
