// The receiving side of selective repeat's window: which sequence numbers it
// takes, the early payloads it holds, and their delivery in order; and the
// window helpers that every wraparound computation of either side goes
// through. Sequence numbers are 16 bits and wrap from 65535 to 0.
#pragma once

#include <array>
#include <cstdint>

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

class ReorderWindow {
public:
    enum class Place {
        window,    // one of the WINDOW_SIZE numbers from the next one expected: taken and acknowledged
        previous,  // one of the WINDOW_SIZE numbers before it: delivered already, acknowledged again
        outside,   // anything else: ignored
    };

    Place place(std::uint16_t seq) const {
        if (in_window(seq, base_, WINDOW_SIZE)) return Place::window;
        if (is_previous_window(seq, base_, WINDOW_SIZE)) return Place::previous;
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
            present_[seq % WINDOW_SIZE] = false;
            deliver(base_++, payload);
        } else {
            hold(seq, payload);
        }
        for (std::size_t s = base_ % WINDOW_SIZE; present_[s]; s = base_ % WINDOW_SIZE) {
            present_[s] = false;
            deliver(base_++, ByteView(held_[s]));
        }
    }

    // The next number to deliver.
    std::uint16_t base() const { return base_; }

private:
    void hold(std::uint16_t seq, ByteView payload);

    std::uint16_t base_ = 0;
    // Early payloads, in the slot seq % WINDOW_SIZE: the window's numbers
    // fall in distinct slots, so memory never grows past the window.
    std::array<Bytes, WINDOW_SIZE> held_;
    std::array<bool, WINDOW_SIZE> present_{};
};

}  // namespace ft
