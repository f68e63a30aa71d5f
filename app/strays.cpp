/*
 * Copies datagrams into a bounded queue under a mutex, which take() empties whole.
 */
#include "strays.hpp"

#include <utility>

namespace app {

bool StrayBox::put(ft::ByteView datagram, const ft::Endpoint& from, const ft::Endpoint& to) {
    const std::lock_guard lock(mutex_);
    if (strays_.size() >= capacity_) return false;
    strays_.push_back({ft::Bytes(datagram.begin(), datagram.end()), from, to});
    return true;
}

std::deque<StrayBox::Stray> StrayBox::take() {
    const std::lock_guard lock(mutex_);
    // Leaves an empty queue behind, so the full capacity is free again.
    return std::exchange(strays_, {});
}

}  // namespace app
