// The sending side of selective repeat's window: the positions sent and not
// yet all acknowledged, their datagrams, and which of them the peer has
// acknowledged. A position is a chunk's index in the transfer and may pass
// 65535; its datagram carries it mod 65536.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ft/chunks.hpp"
#include "ft/packet.hpp"
#include "ft/reorder_window.hpp"

namespace ft {

class SendWindow {
public:
    // The datagrams kept in memory: the latest pushed, as many as one
    // batched send takes. A wide window keeps only these, and reads an older
    // chunk again from its source when it must go out again, so that its
    // memory does not grow with the window.
    static constexpr std::size_t KEPT = 64;

    // Up to `capacity` positions outstanding (WINDOW_SIZE..MAX_OFFERED_WINDOW).
    // Every buffer, for a datagram of `max_chunk` payload bytes, is made here,
    // once for the whole transfer: no datagram costs an allocation afterwards.
    explicit SendWindow(std::size_t max_chunk, std::size_t capacity = WINDOW_SIZE);

    std::size_t capacity() const { return capacity_; }
    // The oldest position not acknowledged; next() when every one sent is.
    std::size_t base() const { return base_; }
    // The position the next push() makes.
    std::size_t next() const { return next_; }
    // How many positions are sent from base() on: at most capacity().
    std::size_t in_flight() const { return next_ - base_; }
    // How many of them are not acknowledged: what is still on the path.
    std::size_t unacked() const { return next_ - base_ - acked_ahead_; }
    // How many pushes in a row return views that all stay intact.
    std::size_t batch() const { return slots_.size(); }

    // Reads the next chunk of `source` straight into a kept buffer and
    // returns that position's datagram, outstanding from now on, showing
    // `proof`. Requires in_flight() < capacity(). Throws what the source throws.
    ByteView push(ChunkSource& source, const Proof& proof = {});

    // Makes every outstanding datagram show `proof` from now on; nothing to
    // do when they show it already.
    void reseal(const Proof& proof);

    // The datagram of a position among the latest batch() pushed, the same
    // at every send.
    ByteView datagram(std::size_t pos) const { return slot(pos).datagram; }
    // The datagram of any position in base()..next()-1, the same bytes at
    // every send: kept, or read again from `source` (the one pushed from)
    // into a buffer valid until the next call. Throws what the source throws.
    ByteView datagram(ChunkSource& source, std::size_t pos);
    // Whether a position in base()..next()-1 has been acknowledged.
    bool acked(std::size_t pos) const { return acked_[pos % capacity_] != 0; }

    // The one outstanding position that an ACK number stands for: the window
    // is at most half the sequence space, so at most one position in it has
    // that number. None when no sent position has it, or it is acknowledged
    // already.
    std::optional<std::size_t> outstanding(std::uint16_t ack) const {
        const std::uint32_t d = seq_distance(ack, static_cast<std::uint16_t>(base_));
        if (d >= in_flight() || acked(base_ + d)) return std::nullopt;
        return base_ + d;
    }

    // Whether an ACK number stands for a position the window has not sent
    // yet, among the `width` from the base: unambiguous while `width` and
    // the capacity together fit the sequence space, since an ACK of a
    // position already behind the base lies just below it.
    bool ahead(std::uint16_t ack, std::size_t width) const {
        const std::uint32_t d = seq_distance(ack, static_cast<std::uint16_t>(base_));
        return d >= in_flight() && d < width;
    }

    // Marks an outstanding position acknowledged and slides base() over the
    // acknowledged run at the front.
    void acknowledge(std::size_t pos) {
        acked_[pos % capacity_] = 1;
        ++acked_ahead_;
        for (; base_ < next_ && acked(base_); ++base_) --acked_ahead_;
    }

private:
    // Position pos is kept in slot pos % batch() until batch() more are pushed.
    struct Slot {
        Bytes buffer;
        ByteView datagram;
    };
    Slot& slot(std::size_t pos) { return slots_[pos % slots_.size()]; }
    const Slot& slot(std::size_t pos) const { return slots_[pos % slots_.size()]; }
    bool kept(std::size_t pos) const { return next_ - pos <= slots_.size(); }

    std::size_t capacity_;
    std::vector<Slot> slots_;
    std::vector<std::uint8_t> acked_;  // by pos % capacity_
    Bytes reread_;                     // an older position's datagram, read again
    Proof sealed_{};                   // what the outstanding datagrams show
    std::size_t base_ = 0;
    std::size_t next_ = 0;
    std::size_t acked_ahead_ = 0;  // acknowledged positions past base_
};

}  // namespace ft
