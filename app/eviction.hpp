// Who gives a slot to a client that waits, decided from each transfer's
// progress and the time alone. Progress is a position the client
// acknowledged for the first time, or the proof it showed first: what only
// a client that takes what is sent can make. An ACK of a position never
// sent, a repeated ACK, a repeated word or any other datagram is no sign of
// life, so a client cannot hold a slot without taking the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ft/protocol.hpp"

namespace app {

// A transfer whose client has shown nothing keeps its slot against another
// such request while it has moved in this long: no client on a path the
// timeout is meant for answers later than that, at first or while it takes
// the file.
constexpr double MIN_SILENCE_TO_EVICT = ft::BaseProtocol::INITIAL_TIMEOUT;
// A transfer whose client has shown the proof keeps its slot while it has
// moved in this long: a live sender resends within a second, so a client
// that takes nothing for three is gone, paused, or holding the slot.
constexpr double STALL = 3.0;
// A transfer that has moved fewer times than this has only begun, or is
// held by a client that took one datagram and stopped: a client that waits
// may soon have its slot.
constexpr std::uint64_t FEW_MOVES = 4;

// What the decisions read of one running transfer.
struct Holder {
    bool proven = false;   // its client showed the transfer's proof
    double started = 0;
    std::uint64_t moves = 0;  // progress so far
    double moved_at = 0;      // the latest progress, when `moves` > 0
    // When it last moved, or began.
    double last() const { return moves > 0 ? moved_at : started; }
};

// A newcomer that has shown nothing (a HANDSHAKE, maybe forged), or one that
// has shown the value of its acceptance from its own address.
enum class Asker { unproven, proven };

// Whether `h` gives its slot to `asker` at `now`. To an unproven request,
// only a transfer without proof that has not moved for
// MIN_SILENCE_TO_EVICT. To a proven one, also a transfer without proof
// that never moved, however young (a silent request is what a forged one
// looks like), and a proven one that has not moved for STALL: a transfer
// that moves is never evicted.
bool gives_way(const Holder& h, Asker asker, double now);

// Whether `h` may give its slot to a proven newcomer that waits a few
// seconds: it gives way now, or its client showed the proof and it has
// moved fewer than FEW_MOVES times since. A transfer without proof that
// moves is a client that reads no offer taking the file: nothing says it
// will stop.
bool may_give_way(const Holder& h, double now);

// Of `holders`, the one that gives way to `asker` first: the one that has
// stood still longest (since its latest progress, or its start); absent
// when none gives way.
std::optional<std::size_t> first_to_give_way(std::span<const Holder> holders, Asker asker, double now);

}  // namespace app
