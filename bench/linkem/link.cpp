/*
 * Decides what happens to packets on one direction of the link and holds those still under way.
 * Direction::offer() draws loss first, then tests the queue's room, then books serialization time
 * on the bottleneck, so each call depends on the busy time and remainder left by the calls before
 * it. The delivery time it returns is what a caller stores beside the packet in a PacketRing.
 */
#include "link.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace linkem {

namespace {
constexpr std::uint64_t BIT_NANOS_PER_BYTE = 8'000'000'000;  // 8 bits, 1e9 ns per second
}

LossDraw::LossDraw(double probability, std::uint64_t seed) : rng_(seed), lost_(probability) {}

bool LossDraw::lost() { return lost_(rng_); }

std::uint64_t direction_seed(std::uint64_t seed, int index) {
    std::seed_seq seq{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                      static_cast<std::uint32_t>(index)};
    std::array<std::uint32_t, 2> out{};
    seq.generate(out.begin(), out.end());
    return (std::uint64_t{out[0]} << 32) | out[1];
}

std::optional<Nanos> percentile(std::span<Nanos> samples, double q) {
    if (samples.empty()) return std::nullopt;
    auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
    // The clamp keeps the index valid when q is 0 or rounding lifts the rank past the end. Ten
    // samples at q = 0.95 give ceil(9.5) = 10, the largest.
    rank = std::clamp<std::size_t>(rank, 1, samples.size());
    auto nth = samples.begin() + static_cast<std::ptrdiff_t>(rank - 1);
    std::nth_element(samples.begin(), nth, samples.end());
    return *nth;
}

Direction::Direction(const DirectionConfig& config, std::uint64_t seed) : config_(config), loss_(config.loss, seed) {}

Fate Direction::offer(Nanos now, std::size_t size) {
    // Loss is drawn for every packet, before the queue, so that a seed gives
    // the same losses whatever the queue did.
    if (loss_.lost()) {
        ++totals_.lost_packets;
        totals_.lost_bytes += size;
        return {Fate::lost, 0};
    }
    const Nanos wait = std::max<Nanos>(busy_until_ - now, 0);
    if (config_.rate_bps != 0 && config_.queue_bytes != 0) {
        // What the bottleneck has still to send, the packet in service in part.
        const double backlog = static_cast<double>(wait) * static_cast<double>(config_.rate_bps) / BIT_NANOS_PER_BYTE;
        // A packet larger than the whole queue is refused even when the bottleneck is idle.
        if (backlog + static_cast<double>(size) > static_cast<double>(config_.queue_bytes)) {
            ++totals_.dropped_packets;
            totals_.dropped_bytes += size;
            return {Fate::queue_full, 0};
        }
    }
    Nanos leaves = now + wait;
    if (config_.rate_bps != 0) {
        // The remainder carries over: at 3 Gbit/s, three back-to-back 1-byte packets take 2, 3 and
        // 3 ns, exactly 8 in all.
        const std::uint64_t bit_nanos = size * BIT_NANOS_PER_BYTE + remainder_;
        leaves += static_cast<Nanos>(bit_nanos / config_.rate_bps);
        remainder_ = bit_nanos % config_.rate_bps;
        busy_until_ = leaves;
    }
    ++totals_.carried_packets;
    totals_.carried_bytes += size;
    queue_delays_.push_back(wait);
    return {Fate::delivered, leaves + config_.delay};
}

PacketRing::PacketRing(std::size_t initial_slots)
    : slots_(std::max<std::size_t>(initial_slots, 1)), meta_(slots_.size()) {}

PacketRing::Slot& PacketRing::back_slot() {
    // Growing here, before the reference is handed out, means the push() that follows finds room
    // and does not move the slot just filled.
    if (count_ == slots_.size()) grow();
    return slots_[(head_ + count_) % slots_.size()];
}

void PacketRing::push(std::size_t size, Nanos deliver_at) {
    if (count_ == slots_.size()) grow();
    meta_[(head_ + count_) % slots_.size()] = {deliver_at, std::min(size, SLOT)};
    ++count_;
}

std::span<const std::byte> PacketRing::front() const { return {slots_[head_].data(), meta_[head_].size}; }

void PacketRing::pop() {
    // The ring must not be empty, or the unsigned count would wrap.
    head_ = (head_ + 1) % slots_.size();
    --count_;
}

void PacketRing::grow() {
    // Unrolled into the new ring from its head, so the order survives the wrap.
    std::vector<Slot> slots(slots_.size() * 2);
    std::vector<Meta> meta(slots.size());
    for (std::size_t i = 0; i < count_; ++i) {
        const std::size_t from = (head_ + i) % slots_.size();
        slots[i] = slots_[from];
        meta[i] = meta_[from];
    }
    slots_ = std::move(slots);
    meta_ = std::move(meta);
    head_ = 0;
}

}  // namespace linkem
