// The receiving side of selective repeat's window: which sequence numbers it
// takes, the early payloads it holds, and their delivery in order; and the
// window helpers that every wraparound computation of either side goes
// through. Sequence numbers are 16 bits and wrap from 65535 to 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ft/packet.hpp"

namespace ft {

inline constexpr std::uint32_t WINDOW_SIZE = 16;
static_assert(MAX_SEQ % WINDOW_SIZE == 0, "a window's numbers must map to distinct slots");

// How many numbers `seq` lies past `base`, counting on from 65535 to 0:
// 0..65535, and 0 for `base` itself.
constexpr std::uint32_t seq_distance(std::uint32_t seq, std::uint32_t base) { return (seq - base) % MAX_SEQ; }
// True when `seq` is one of the `size` numbers that start at `base` (mod 65536).
constexpr bool in_window(std::uint32_t seq, std::uint32_t base, std::uint32_t size) {
    return seq_distance(seq, base) < size;
}
// True when `seq` is `base` or one of the `size` numbers just below it.
constexpr bool is_previous_window(std::uint32_t seq, std::uint32_t base, std::uint32_t size) {
    return seq_distance(base, seq) <= size;
}

// The reorder buffer which reassembles the file from DATA that arrives out
// of order: `capacity` numbers from the next one expected, each with room
// for one payload, taken once when the window is made.
class ReorderWindow {
public:
    enum class Place {
        window,    // one of the capacity() numbers from the next one expected: taken and acknowledged
        previous,  // one of the capacity() numbers before it: delivered already, acknowledged again
        outside,   // anything else: ignored
    };

    // `capacity` is WINDOW_SIZE..MAX_OFFERED_WINDOW: a window and the one
    // before it must fit in the sequence numbers. Holds up to
    // capacity() - 1 early payloads of up to MAX_PAYLOAD bytes; the memory
    // for them is reserved here and touched only as they arrive.
    explicit ReorderWindow(std::size_t capacity = WINDOW_SIZE);

    std::size_t capacity() const { return capacity_; }

    Place place(std::uint16_t seq) const {
        if (in_window(seq, base_, capacity_)) return Place::window;
        if (is_previous_window(seq, base_, capacity_)) return Place::previous;
        return Place::outside;
    }

    // Takes the payload of `seq`, which must be in the window, and calls
    // deliver(seq, payload) for each payload that is now in order, in order.
    // The next expected one is delivered from where it lies, without a copy;
    // an early one is copied and held, and of two copies of one number the
    // first is the one delivered.
    template <typename Deliver>
    void take(std::uint16_t seq, ByteView payload, Deliver&& deliver) {
        if (seq == base_) {
            present_[slot(seq)] = false;
            advance();
            deliver(static_cast<std::uint16_t>(base_ - 1), payload);
        } else {
            hold(seq, payload);
        }
        for (std::size_t s = slot(base_); present_[s]; s = slot(base_)) {
            present_[s] = false;
            advance();
            deliver(static_cast<std::uint16_t>(base_ - 1), ByteView(&held_[s * MAX_PAYLOAD], sizes_[s]));
        }
    }

    // The next number to deliver.
    std::uint16_t base() const { return base_; }

private:
    void hold(std::uint16_t seq, ByteView payload);
    // A number's slot is its position in the whole transfer modulo the
    // capacity, so that the window's numbers fall in distinct slots whether
    // or not the capacity divides 65536.
    std::size_t slot(std::uint16_t seq) const { return (delivered_ + seq_distance(seq, base_)) % capacity_; }
    void advance() {
        ++base_;
        ++delivered_;
    }

    std::size_t capacity_;
    std::uint16_t base_ = 0;
    std::uint64_t delivered_ = 0;  // base_'s position in the transfer
    // Early payloads, MAX_PAYLOAD bytes of room per slot; left
    // uninitialised, so that only the slots used cost resident memory.
    std::unique_ptr<std::uint8_t[]> held_;
    std::vector<std::uint16_t> sizes_;
    std::vector<bool> present_;
};

}  // namespace ft
