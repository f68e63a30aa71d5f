// One direction of an emulated wide-area link, apart from any device so that
// tests drive it with a fake clock: seeded random loss, a drop-tail queue in
// bytes in front of a bottleneck of a given rate, then a propagation delay.
// Time is an argument (nanoseconds on one monotonic clock), never read here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace linkem {

using Nanos = std::int64_t;

struct DirectionConfig {
    std::uint64_t rate_bps = 0;     // the bottleneck's rate; 0: none
    Nanos delay = 0;                // propagation delay after the bottleneck
    std::uint64_t queue_bytes = 0;  // room in the queue, the packet in service included; 0: unbounded
    double loss = 0;                // probability that a packet is lost, in [0, 1]
};

// The loss of each packet in turn, drawn from a generator seeded once: the
// same seed and the same packets give the same losses.
class LossDraw {
public:
    LossDraw(double probability, std::uint64_t seed);
    bool lost();

private:
    std::mt19937_64 rng_;
    std::bernoulli_distribution lost_;
};

// The seed of direction `index` (0: a to b, 1: b to a) from the link's seed,
// so that the two directions draw apart.
std::uint64_t direction_seed(std::uint64_t seed, int index);

// The nearest-rank `q`-quantile (q in (0, 1]) of `samples`, which it
// reorders; absent when there are none.
std::optional<Nanos> percentile(std::span<Nanos> samples, double q);

// What becomes of one packet offered to a direction.
struct Fate {
    enum Kind { delivered, queue_full, lost } kind = delivered;
    Nanos deliver_at = 0;  // when it leaves the far end (delivered only)
};

struct DirectionTotals {
    std::uint64_t carried_packets = 0, carried_bytes = 0;  // taken into the queue, to be delivered
    std::uint64_t dropped_packets = 0, dropped_bytes = 0;  // refused by the full queue
    std::uint64_t lost_packets = 0, lost_bytes = 0;        // lost at random
};

class Direction {
public:
    Direction(const DirectionConfig& config, std::uint64_t seed);

    // The fate of a packet of `size` bytes that arrives at `now`. Arrivals
    // come in time order; the delivery times of the packets carried then
    // never decrease, so the link never reorders.
    Fate offer(Nanos now, std::size_t size);

    const DirectionTotals& totals() const { return totals_; }
    // How long each carried packet waited in the queue before its own
    // serialization began, in order of arrival.
    std::span<Nanos> queue_delays() { return queue_delays_; }

private:
    DirectionConfig config_;
    LossDraw loss_;
    Nanos busy_until_ = 0;        // when the bottleneck has sent all it holds
    std::uint64_t remainder_ = 0;  // of the serialization times, in bit-nanoseconds, so none is lost to rounding
    DirectionTotals totals_;
    std::vector<Nanos> queue_delays_;
};

// The packets in flight in one direction, first in first out, each with its
// delivery time: a ring of fixed-size slots that grows by doubling, so that a
// steady flow reuses its slots instead of allocating per packet.
class PacketRing {
public:
    static constexpr std::size_t SLOT = 2048;  // beyond the device's MTU
    using Slot = std::array<std::byte, SLOT>;

    explicit PacketRing(std::size_t initial_slots = 64);

    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    // The slot the next packet is to be read into (not yet in the ring).
    Slot& back_slot();
    // Puts the packet read into back_slot() in the ring.
    void push(std::size_t size, Nanos deliver_at);
    Nanos front_time() const { return meta_[head_].deliver_at; }
    std::span<const std::byte> front() const;
    void pop();

private:
    struct Meta {
        Nanos deliver_at;
        std::size_t size;
    };
    void grow();

    std::vector<Slot> slots_;
    std::vector<Meta> meta_;
    std::size_t head_ = 0, count_ = 0;
};

}  // namespace linkem
