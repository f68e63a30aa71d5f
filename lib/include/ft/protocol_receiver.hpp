// What a protocol's receiver gives the reception both protocols share
// (BaseProtocol::_receive_loop): everything that is its own, DATA above
// all, while the loop does the waiting, the checks of who sent what, the
// word, the ERROR and the FIN's answer.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ft/address.hpp"
#include "ft/inbox.hpp"
#include "ft/packet.hpp"

namespace ft {

// The ACKs of one batch, sent together once the batch is handled; defined
// with the loop, in the library's receive_loop.hpp.
class AckBatch;

template <typename R>
concept ProtocolReceiver = requires(R& rx, const PacketView& packet, AckBatch& acks, const Endpoint& from,
                                    double silence_left) {
    // Datagrams taken per receive: 1 for a receiver that answers each at
    // once, up to what one receive can hold.
    { R::BATCH } -> std::convertible_to<std::size_t>;
    requires R::BATCH >= 1 && R::BATCH <= Inbox::CAPACITY;
    // Its trace lines for a datagram that does not parse, the sender's
    // ERROR and the sender's FIN: each protocol words them its own way.
    { R::CORRUPT } -> std::convertible_to<std::string_view>;
    { R::ERROR_RECEIVED } -> std::convertible_to<std::string_view>;
    { R::FIN_RECEIVED } -> std::convertible_to<std::string_view>;
    // What its word says in `ack`: the window it asks for, 0 for the fixed
    // one.
    { rx.word_window() } -> std::convertible_to<std::uint16_t>;
    // How long one receive may wait, given the silence still allowed: all of
    // it, or less for a receiver that has something to do meanwhile.
    { rx.wait(silence_left) } -> std::convertible_to<double>;
    // Where the ACKs of what came from `from` go.
    { rx.ack_to(from) } -> std::convertible_to<const Endpoint&>;
    // One DATA from the locked sender: stores what it may and adds its ACKs
    // to the batch's.
    rx.data(packet, acks);
    // Whether a recognised sender's FIN ends the reception: one that says
    // otherwise than what was stored is ignored.
    { rx.takes_fin(packet) } -> std::convertible_to<bool>;
    // The number the FIN's ACK carries.
    { rx.fin_ack(packet) } -> std::convertible_to<std::uint16_t>;
    // Once the FIN is answered and the file closed.
    rx.finished();
};

}  // namespace ft
