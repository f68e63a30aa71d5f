#include "ft/inbox.hpp"

namespace ft {

std::size_t Inbox::receive(UdpSocket& sock, double timeout, const ReceiveHook& hook, std::size_t max) {
    std::array<std::span<std::uint8_t>, CAPACITY> bufs;
    const std::size_t n = std::clamp<std::size_t>(max, 1, CAPACITY);
    for (std::size_t i = 0; i < n; ++i) bufs[i] = bufs_[i];
    const auto views = std::span<const std::span<std::uint8_t>>(bufs).first(n);
    if (!hook) return sock.receive_many(views, got_, timeout);
    const std::size_t got = hook(views, std::span(got_).first(n), timeout);
    // A hook that claims more than it was given room for would hand out
    // datagrams that never landed.
    return std::min(got, n);
}

}  // namespace ft
