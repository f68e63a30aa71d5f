// The sending side of selective repeat's window: the positions sent and not
// yet all acknowledged, their datagrams, and which of them the peer has
// acknowledged. A position is a chunk's index in the transfer and may pass
// 65535; its datagram carries it mod 65536.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "ft/chunks.hpp"
#include "ft/packet.hpp"
#include "ft/reorder_window.hpp"

namespace ft {

class SendWindow {
public:
    // Gives every slot room for a datagram of `max_chunk` payload bytes, once
    // for the whole transfer: no datagram costs an allocation afterwards.
    explicit SendWindow(std::size_t max_chunk);

    // The oldest position not acknowledged; next() when every one sent is.
    std::size_t base() const { return base_; }
    // The position the next push() makes.
    std::size_t next() const { return next_; }
    // How many positions are sent from base() on: at most WINDOW_SIZE.
    std::size_t in_flight() const { return next_ - base_; }

    // Reads the next chunk of `source` straight into the slot of position
    // next() and returns that position's datagram, outstanding from now on,
    // showing `proof`. Requires in_flight() < WINDOW_SIZE. Throws what the
    // source throws.
    ByteView push(ChunkSource& source, const Proof& proof = {});

    // Makes every outstanding datagram show `proof` from now on; nothing to
    // do when they show it already.
    void reseal(const Proof& proof);

    // The datagram of a position in base()..next()-1, the same at every send.
    ByteView datagram(std::size_t pos) const { return slot(pos).datagram; }
    // Whether a position in base()..next()-1 has been acknowledged.
    bool acked(std::size_t pos) const { return slot(pos).acked; }

    // The one outstanding position that an ACK number stands for: the window
    // is far smaller than the sequence space, so at most one position in it
    // has that number. None when no sent position has it, or it is
    // acknowledged already.
    std::optional<std::size_t> outstanding(std::uint16_t ack) const {
        const std::uint32_t d = seq_distance(ack, static_cast<std::uint16_t>(base_));
        if (d >= in_flight() || slot(base_ + d).acked) return std::nullopt;
        return base_ + d;
    }

    // Marks an outstanding position acknowledged and slides base() over the
    // acknowledged run at the front.
    void acknowledge(std::size_t pos) {
        slot(pos).acked = true;
        while (base_ < next_ && slot(base_).acked) ++base_;
    }

private:
    // Position pos lives in slot pos % WINDOW_SIZE until it is acknowledged
    // and the base has passed it; WINDOW_SIZE positions on, the next one
    // reuses its buffer.
    struct Slot {
        Bytes buffer;
        ByteView datagram;
        bool acked = false;
    };
    Slot& slot(std::size_t pos) { return slots_[pos % WINDOW_SIZE]; }
    const Slot& slot(std::size_t pos) const { return slots_[pos % WINDOW_SIZE]; }

    std::array<Slot, WINDOW_SIZE> slots_;
    Proof sealed_{};  // what the outstanding datagrams show
    std::size_t base_ = 0;
    std::size_t next_ = 0;
};

}  // namespace ft
