// What a protocol's sender core gives the driver both senders share
// (BaseProtocol::_drive): its decisions, while the driver owns the socket,
// the clock, the sleeps and the waits.
#pragma once

#include <concepts>
#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <system_error>

#include "ft/inbox.hpp"
#include "ft/packet.hpp"

namespace ft {

template <typename C>
concept SenderCore = requires(C& core, const C& seen, ByteView data, double at, const std::error_code& code,
                              const std::system_error& error) {
    // Datagrams taken per receive: 1 for a core that answers each at once.
    { C::BATCH } -> std::convertible_to<std::size_t>;
    requires C::BATCH >= 1 && C::BATCH <= Inbox::CAPACITY;
    // What to send now; called until it has nothing more.
    { core.poll(at) } -> std::convertible_to<std::span<const ByteView>>;
    { seen.finished() } -> std::convertible_to<bool>;
    // What ended a failed send; null for one that succeeded.
    { seen.failure() } -> std::convertible_to<std::exception_ptr>;
    // How long the next receive may wait.
    { seen.wait(at) } -> std::convertible_to<double>;
    // What the destination sent, at `at`.
    core.on_datagram(data, at);
    core.on_receive_error(code, at);
    // False: the send fails with that error.
    { core.on_send_error(error) } -> std::convertible_to<bool>;
};

// What a core may also have: a sleep without listening (pacing), an event
// for a receive whose wait went by, and one for a datagram from anyone but
// the destination.
template <typename C>
concept PausingCore = SenderCore<C> && requires(const C& seen, double at) {
    { seen.pause(at) } -> std::convertible_to<std::optional<double>>;
};
template <typename C>
concept TimedCore = SenderCore<C> && requires(C& core, double at) { core.on_timeout(at); };
template <typename C>
concept StrayAwareCore = SenderCore<C> && requires(C& core, double at) { core.on_stray(at); };

}  // namespace ft
