#include "ft/congestion.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ft {

CongestionControl::CongestionControl(std::size_t limit, const RoundTrip& round_trip, PathShare* path)
    : limit_(static_cast<double>(limit)), round_trip_(round_trip) {
    if (limit < WINDOW_SIZE) throw std::invalid_argument("CongestionControl: the window must be at least 16");
    if (path) member_.emplace(*path);
}

void CongestionControl::sent(std::size_t in_flight) { most_in_flight_ = std::max(most_in_flight_, in_flight); }

void CongestionControl::acked(const DeliverySample& s, double at, std::size_t in_flight) {
    min_rtt_ = round_trip_.least().value_or(NO_RTT);
    if (!s.tracked || s.sent_at > backed_off_at_) ++stretch_delivered_;
    if (s.tracked) {  // else it went out before this controller took over
        const bool round_over = s.prior_delivered >= round_end_;
        if (round_over) {
            round_end_ = s.delivered;
            max_rates_[++round_ % BANDWIDTH_ROUNDS] = 0;
        }
        if (s.rate) sample_bandwidth(*s.rate);
        if (round_over) new_round(at, in_flight);
    }
    // The floor is outstanding whatever the pipe: no drain goes below it.
    if (state_ == State::drain && static_cast<double>(in_flight) <= std::max<double>(pipe(), WINDOW_SIZE))
        enter_probe(at);
    // Flows to one host make way together: once the first of them has
    // found the path, every one of them that has a round trip sends little
    // for two round trips, so the queue they built empties and each times
    // its own path, not the queue the others hold.
    if (member_ && state_ != State::make_way && min_rtt_ != NO_RTT) {
        if (state_ == State::probe && !entered_probe_) {
            entered_probe_ = true;
            member_->ask_to_make_way(at, MAKE_WAY_SPACING);
        }
        if (member_->asked_to_make_way()) {
            state_ = State::make_way;
            make_way_until_ = NO_RTT;
        }
    }
    if (state_ == State::make_way) make_way(at, in_flight);
    if (state_ == State::probe) {
        const double gain = PROBE_GAINS[phase_];
        const bool full_length = at - phase_start_ > min_rtt_;
        // The phase below 1 ends as soon as the queue it drains is gone.
        if (full_length || (gain < 1 && static_cast<double>(in_flight) <= pipe())) {
            phase_ = (phase_ + 1) % PROBE_GAINS.size();
            phase_start_ = at;
        }
    }
    update_window();
}

void CongestionControl::sample_bandwidth(double rate) {
    double& best = max_rates_[round_ % BANDWIDTH_ROUNDS];
    best = std::max(best, rate);
}

double CongestionControl::max_rate() const { return *std::max_element(max_rates_.begin(), max_rates_.end()); }

double CongestionControl::bandwidth() const {
    const double best = max_rate();
    if (bound_ == NO_BOUND || min_rtt_ == NO_RTT) return best;
    return std::min(best, bound_ / min_rtt_);
}

// Never shorter than two timer ticks: the sender sleeps in whole ticks and
// the receiver's ACKs come in batches, so on a path of microseconds (a
// loopback, a LAN) what is out must cover the loop's own delays, not the
// wire's alone.
double CongestionControl::pipe() const {
    return min_rtt_ == NO_RTT ? 0 : bandwidth() * std::max(min_rtt_, 2 * TICK);
}

double CongestionControl::gain() const {
    switch (state_) {
        case State::startup: return STARTUP_GAIN;
        case State::drain: return 1 / STARTUP_GAIN;
        case State::make_way: return 1;
        case State::probe: break;
    }
    return PROBE_GAINS[phase_];
}

double CongestionControl::rate() const {
    // Never below the fixed window per round trip, what every peer got
    // before: a first sample of one datagram must not hold startup back.
    const double floor = min_rtt_ == NO_RTT ? 0 : WINDOW_SIZE / min_rtt_;
    return gain() * std::max(bandwidth(), floor);
}

void CongestionControl::lost(const SentRecord& r) {
    // The losses of datagrams sent before the latest back-off are the
    // congestion it answered already.
    if (r.delivery.taken && r.first_sent <= backed_off_at_) return;
    ++lost_;
}

void CongestionControl::new_round(double at, std::size_t in_flight) {
    judge_losses(at, in_flight);
    if (state_ != State::startup) return;
    const double bw = max_rate();
    if (bw >= full_bandwidth_ * FULL_GROWTH) {
        full_bandwidth_ = bw;
        rounds_without_growth_ = 0;
    } else if (++rounds_without_growth_ >= FULL_ROUNDS) {
        state_ = State::drain;
    }
}

void CongestionControl::judge_losses(double at, std::size_t in_flight) {
    const std::size_t resolved = stretch_delivered_ + lost_;
    const bool lossy = static_cast<double>(lost_) > LOSS_THRESHOLD * static_cast<double>(resolved);
    if (resolved >= LOSS_SAMPLE && lossy) {
        bound_ = std::max<double>(WINDOW_SIZE, LOSS_BACKOFF * std::min(bound_, static_cast<double>(most_in_flight_)));
        backed_off_at_ = at;
        if (state_ == State::startup) state_ = State::drain;
    } else if (bound_ != NO_BOUND && resolved > 0 && !lossy) {
        // Each round trip of the stretch that has lost no more than random
        // loss would: at a bound near the floor a stretch takes many.
        bound_ *= BOUND_GROWTH;
        // Past what the model would keep out anyway it binds nothing.
        if (min_rtt_ != NO_RTT && bound_ >= std::min(limit_, WINDOW_GAIN * max_rate() * min_rtt_)) bound_ = NO_BOUND;
    }
    if (resolved < LOSS_SAMPLE) return;  // too few yet to tell random loss from congestion
    lost_ = stretch_delivered_ = 0;
    most_in_flight_ = in_flight;
}

void CongestionControl::enter_probe(double at) {
    state_ = State::probe;
    // A first phase that differs between flows of the same path (their
    // round trips differ by microseconds), so that flows sharing a link
    // do not all probe at once; never the one that drains.
    phase_ = 2 + static_cast<std::size_t>(min_rtt_ * 1e6) % (PROBE_GAINS.size() - 2);
    phase_start_ = at;
}

// Once what is outstanding is down to the phase's window, two round trips
// at it: long enough for the queue to empty and be seen empty.
// Once what is outstanding is down to the phase's window, MAKE_WAY_ROUNDS
// round trips at it: long enough for the queue to empty and be seen empty.
void CongestionControl::make_way(double at, std::size_t in_flight) {
    if (make_way_until_ == NO_RTT) {
        if (static_cast<double>(in_flight) <= make_way_window())
            make_way_until_ = at + MAKE_WAY_ROUNDS * std::max(min_rtt_, 2 * TICK);
        return;
    }
    if (at >= make_way_until_) enter_probe(at);
}

void CongestionControl::update_window() {
    if (state_ == State::make_way) {
        window_ = std::min(window_, make_way_window());
    } else if (state_ == State::startup) {
        // Doubling each round trip, but no further than the startup rate
        // fills: past that it only overflows the bottleneck's queue.
        if (window_ < STARTUP_GAIN * std::max<double>(pipe(), WINDOW_SIZE)) window_ += 1;
    } else {
        // The phase that probes needs room for its quarter more: a window
        // held at the pipe measures no more than the pipe, and a flow that
        // shares the queue with another would never find its share.
        const bool probing = state_ == State::probe && PROBE_GAINS[phase_] > 1;
        // Flows to one host share one half pipe of slack, each its part of
        // it, and a tenth of its own pipe at least.
        const double slack = (WINDOW_GAIN - 1) / static_cast<double>(member_ ? member_->flows() : 1);
        const double gain = 1 + std::max(SHARED_SLACK_FLOOR, slack);
        window_ = std::min(window_ + 1, (gain + (probing ? PROBE_GAINS[0] - 1 : 0) * 2) * pipe());
    }
    // Below the fixed window only while making way.
    const double floor = state_ == State::make_way ? MAKE_WAY_FLOOR : static_cast<double>(WINDOW_SIZE);
    window_ = std::clamp(std::min({window_, bound_, limit_}), floor, limit_);
}

double CongestionControl::burst(double rate) const {
    const double rtt = min_rtt_ == NO_RTT ? 0 : min_rtt_;
    return std::max({MIN_BURST, 2 * rate * TICK, rate * rtt / BURST_SHARE});
}

}  // namespace ft
