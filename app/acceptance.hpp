// What serve offers in an acceptance. A transfer that holds a slot from the
// HANDSHAKE on is offered everything; an acceptance that holds no slot,
// sent to an address that has shown nothing yet, is no larger than the
// request it answers, so that nobody can use serve to send a victim more
// than they send themselves: it offers the proof, and what else fits, in
// the order it matters to a client.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ft/packet.hpp"

namespace app {

// The widest selective-repeat window offered: 5.7 MB in flight, a 100 Mbit/s
// path of 460 ms or a gigabit one of 46 ms. Its cost here is small (a few
// dozen bytes of records per datagram; resends read their chunk again), but
// the loss detector's work per ACK grows with the window, and a client that
// shows the proof may ask for all of it.
constexpr std::uint16_t SEND_WINDOW = 4096;

// A transfer's value for its proof, from the kernel's generator: nobody who
// has not seen the acceptance can know it.
std::uint32_t proof_value();

// What every transfer with a slot is offered: everything from one port, a
// proof, the wide window, and, with the proof, the file's size, its digest
// in the FIN (XXH3-128 or SHA-256, as the client asks) and a start where the
// client's copy ends.
ft::Offer full_offer(std::uint32_t proof, std::uint64_t size);

// The offer of an acceptance that must fit in `budget` bytes, its header
// included, for a file of `size` bytes: the proof, then as many of
// SAME_PORT, XXH3, SIZE, WINDOW (for selective repeat alone), RESUME and
// DIGEST as fit, in that order. Absent when not even the proof fits.
std::optional<ft::Offer> offer_within(std::size_t budget, std::uint32_t proof, std::uint64_t size,
                                      bool selective_repeat);

}  // namespace app
