// Delivery-rate sampling for congestion control: at each first send, what
// the path had delivered so far goes into the datagram's record; at its ACK,
// the datagrams delivered since then over the time that took make one
// sample of the path's rate. It reads no clock: every call takes the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ft/send_window.hpp"

namespace ft {

// What one ACK says of the path's delivery.
struct DeliverySample {
    // The sampler saw the datagram's send; else it went out before the
    // sampler took over, and nothing below but `delivered` says anything.
    bool tracked = false;
    double sent_at = 0;                 // its first send
    std::uint64_t prior_delivered = 0;  // how many were delivered when it went out
    std::uint64_t delivered = 0;        // how many are, this one included
    // Sent once: its ACK times the path. Only then are the interval and
    // the rate set.
    bool measures = false;
    double interval = 0;
    // Datagrams a second; none when the interval is shorter than the least
    // round trip, too short to tell the path's rate from a burst.
    std::optional<double> rate;
};

// The interval of a sample is the slower of the sending and the
// acknowledging: ACKs that bunch up on the way back do not pass for a
// faster path, nor a burst that left at once for a faster sender.
class DeliveryRate {
public:
    // First sends at `at`, `batch` of them together, leaving `in_flight`
    // unacknowledged with them: the snapshot each one's record keeps.
    DeliverySnapshot sent(double at, std::size_t batch, std::size_t in_flight);
    // The ACK at `at` of the datagram `record` stands for, which the loss
    // detector recorded as sent; `least_rtt`: the least round trip now,
    // this ACK's included. Its snapshot is used up.
    DeliverySample acked(SentRecord& record, double at, std::optional<double> least_rtt);

    // The sampler takes over a window with datagrams out already: what it
    // did not see go out measures nothing.
    static void take_over(SendWindow& window) {
        for (std::size_t pos = window.base(); pos < window.next(); ++pos) window.record(pos).delivery.taken = false;
    }

private:
    std::uint64_t delivered_ = 0;
    double delivered_at_ = 0;
    double first_sent_at_ = 0;
    bool started_ = false;
};

}  // namespace ft
