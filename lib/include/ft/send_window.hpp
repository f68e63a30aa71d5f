// The sending side of selective repeat's window: the positions sent and not
// yet all acknowledged, their datagrams, and what the sender knows of each
// one's sends (its SentRecord). A position is a chunk's index in the
// transfer and may pass 65535; its datagram carries it mod 65536.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "ft/chunks.hpp"
#include "ft/packet.hpp"
#include "ft/reorder_window.hpp"

namespace ft {

// What the path had delivered when a datagram went out, for the delivery
// rate its ACK measures (see DeliveryRate).
struct DeliverySnapshot {
    bool taken = false;        // the sampler saw its send: else it went out before the sampler took over
    std::uint64_t delivered = 0;
    double delivered_at = 0;   // when the latest ACK before its send came
    double first_sent_at = 0;  // when the datagram of that ACK had gone out
};

// Everything the sender's units know of one position's sends, in one place
// so that a window made anew leaves none of it behind. The loss detector
// keeps the times, the order and the tries; the delivery-rate sampler, the
// snapshot.
struct SentRecord {
    static constexpr std::uint64_t NEVER = std::numeric_limits<std::uint64_t>::max();

    double first_sent = 0;  // its first send (a datagram held back: when it went)
    double last_sent = 0;   // its latest send, first or again
    std::uint64_t order = NEVER;  // how many sends preceded its latest one; NEVER: pushed, not sent
    int tries = 0;                // resends since its first send
    bool acked = false;
    DeliverySnapshot delivery{};

    // Sent once, and seen by the sampler: its ACK times the path.
    bool measures() const { return delivery.taken && tries == 0; }
};

class SendWindow {
public:
    // The datagrams kept in memory: the latest pushed, as many as one
    // batched send takes. A wide window keeps only these, and reads an older
    // chunk again from its source when it must go out again, so that its
    // memory does not grow with the window.
    static constexpr std::size_t KEPT = 64;

    // Up to `capacity` positions outstanding (WINDOW_SIZE..MAX_OFFERED_WINDOW).
    // Every buffer, for a datagram of `max_chunk` payload bytes, and every
    // record is made here, once for the whole transfer: no datagram costs an
    // allocation afterwards.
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
    // `proof`, with a fresh record. Requires in_flight() < capacity().
    // Throws what the source throws.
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
    // The record of a position in base()..next()-1, which the one of the
    // position `capacity()` later replaces.
    const SentRecord& record(std::size_t pos) const { return records_[pos % capacity_]; }
    SentRecord& record(std::size_t pos) { return records_[pos % capacity_]; }
    // Whether a position in base()..next()-1 has been acknowledged.
    bool acked(std::size_t pos) const { return record(pos).acked; }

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
        record(pos).acked = true;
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
    std::vector<SentRecord> records_;  // by pos % capacity_
    Bytes reread_;                     // an older position's datagram, read again
    Proof sealed_{};                   // what the outstanding datagrams show
    std::size_t base_ = 0;
    std::size_t next_ = 0;
    std::size_t acked_ahead_ = 0;  // acknowledged positions past base_
};

}  // namespace ft
