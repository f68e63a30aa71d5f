// Congestion control for selective repeat's sender: how many datagrams may
// be outstanding (the congestion window) and how fast they may leave
// (pacing), from the ACKs and losses it is told of. It reads no clock: every
// call takes the time as an argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "ft/reorder_window.hpp"

namespace ft {

// NewReno, as QUIC runs it (RFC 9002, section 7), counted in datagrams: the
// window starts at the fixed window every peer gets, grows by one for each
// datagram acknowledged until the first loss (slow start), halves once per
// round trip of losses, and then grows by about one per round trip
// (congestion avoidance). It never goes past `limit`, the window both ends
// agreed on, nor below WINDOW_SIZE, the window every peer got before there
// was any control: a lossy path is never served worse than without it.
//
// Pacing spreads the window over the round trip instead of sending it in
// one burst: gain × window / smoothed round trip datagrams a second, the
// gain higher in slow start so that the window can double each round trip.
// Datagrams leave in bursts of at least MIN_BURST, or what the rate earns in
// one TICK, the granularity of this machine's timers, so that one batched
// send carries several and a late wake-up loses no rate.
class CongestionControl {
public:
    static constexpr double SLOW_START_GAIN = 2.0;
    static constexpr double AVOIDANCE_GAIN = 1.25;
    static constexpr double LOSS_REDUCTION = 0.5;
    static constexpr double MIN_BURST = 4;
    static constexpr double TICK = 0.001;

    enum class State {
        slow_start,  // no loss yet: the window grows by one per ACK
        recovery,    // since a loss, until a datagram sent after it is acknowledged: no growth
        avoidance,   // the window grows by one per round trip
    };

    // `limit`: the window agreed on, WINDOW_SIZE or more.
    explicit CongestionControl(std::size_t limit) : limit_(static_cast<double>(limit)) {}

    // How many datagrams may be outstanding now.
    std::size_t window() const { return static_cast<std::size_t>(window_); }
    State state() const { return state_; }
    // The window a loss brings it down to; none before the first loss.
    std::optional<std::size_t> threshold() const {
        if (threshold_ == std::numeric_limits<double>::infinity()) return std::nullopt;
        return static_cast<std::size_t>(threshold_);
    }

    // A datagram sent at `sent_at` was acknowledged: the window grows,
    // unless it was sent before the latest loss was found.
    void acked(double sent_at);
    // A datagram sent at `sent_at` was found lost at `at`: the window
    // halves, once for every loss of datagrams sent before the first of them
    // was found (one round trip of losses is one congestion event).
    void lost(double sent_at, double at);

    // Datagrams a second, given the smoothed round trip.
    double rate(double round_trip) const;
    // How many datagrams may leave at `at`; without a round trip yet, as
    // many as the window allows.
    std::size_t allowance(double at, std::optional<double> round_trip);
    // `count` datagrams left (after allowance()).
    void spent(std::size_t count) { tokens_ -= static_cast<double>(count); }
    // How long after allowance() said none may leave the next one may, in
    // whole TICKs, at least one.
    double pause(std::optional<double> round_trip) const;

private:
    double limit_;
    double window_ = WINDOW_SIZE;
    double threshold_ = std::numeric_limits<double>::infinity();
    State state_ = State::slow_start;
    double recovery_start_ = -std::numeric_limits<double>::infinity();
    double tokens_ = 0;
    std::optional<double> earned_at_;  // when tokens_ was last brought up to date
};

}  // namespace ft
