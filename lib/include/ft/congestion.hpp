// Congestion control for selective repeat's sender: how many datagrams may
// be outstanding (the congestion window) and how fast they may leave
// (pacing), from the sends, the delivery samples of ACKs and the losses it
// is told of. It reads no clock: every call takes the time as an argument.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "ft/delivery_rate.hpp"
#include "ft/path_share.hpp"
#include "ft/reorder_window.hpp"
#include "ft/round_trip.hpp"
#include "ft/send_window.hpp"

namespace ft {

// A model of the path rather than a reaction to each loss, counted in
// datagrams: the bottleneck's bandwidth is the highest delivery rate
// measured over the last BANDWIDTH_ROUNDS round trips (per ACK: the
// datagrams delivered since the acknowledged one went out, over that
// interval), and the path's own round trip the least one seen over
// MIN_RTT_WINDOW. Datagrams leave paced at a gain × that bandwidth, and the
// window is WINDOW_GAIN × bandwidth × round trip, enough to keep the pipe
// full while ACKs are late. Half a pipe of slack is enough since every
// datagram has its own ACK, never delayed; a whole one let an estimate a few
// percent high (ACKs read late on a busy machine) hold a pipe's worth in
// the bottleneck's queue. The phase that probes gets room for its quarter
// more. The round trip counts as two TICKs at least: on a loopback or a LAN
// the sender's sleeps and the receiver's batched ACKs last longer than the
// wire, and a window of the wire's round trip left the path idle.
//
// Why a model: a loss-halving controller at 1 % random loss holds about
// 1.2 / √p = 12 datagrams, below the fixed window, whatever the link; a
// random loss says nothing of the bottleneck, so here it shrinks nothing.
// What backs off from a congested path is the loss rate: a stretch of at
// least one round trip and LOSS_SAMPLE datagrams that loses more than
// LOSS_THRESHOLD of them bounds the datagrams outstanding to LOSS_BACKOFF ×
// the most that were out meanwhile, and the rate with it, once for all the
// losses of datagrams sent before it; each round trip without excess loss
// raises the bound again by BOUND_GROWTH until it binds no more. The threshold is well above what random loss gives: each ACK
// answers one datagram, so a lost ACK costs a resend as a lost datagram
// does, and 1 % of loss each way is 2 % of datagrams resent.
//
// The phases: startup paces at STARTUP_GAIN (the window doubling each round
// trip) until the bandwidth has not grown by FULL_GROWTH in FULL_ROUNDS
// round trips or a stretch loses too much; drain paces at its inverse until
// what is outstanding fits the pipe; then the probe cycle paces at
// PROBE_GAINS, one phase per round trip: a quarter more to find bandwidth
// that has freed up, a quarter less to empty the queue that made, then six
// at the estimate. The window never leaves WINDOW_SIZE..`limit`: the fixed
// window every peer got before there was any control is the floor, so no
// path is served worse than without it, and the window agreed on the top.
//
// Pacing: datagrams leave in bursts of at least MIN_BURST, what the rate
// earns in two TICKs (the granularity of this machine's timers) or in
// 1/BURST_SHARE of the round trip, whichever is most, so that one batched
// send carries several and a wake-up that comes late on a busy machine
// loses no rate (a rate lost there is a delivery rate not measured, and the
// model would settle on it); a burst of a sixteenth of the pipe is a queue
// the link empties at once. The sender's one Pacer applies the rate, to
// resends and first sends alike.
//
// Transfers to one host (serve's to a client that fetches several files at
// once; a PathShare counts them) keep one half pipe of slack between them,
// each flow its part of it and SHARED_SLACK_FLOOR of its own pipe at least,
// and make way together: once the first of them has found the path (enters
// the probe cycle), every one of them that has a round trip keeps
// MAKE_WAY_SHARE of its pipe out (MAKE_WAY_FLOOR at least, below the fixed
// window for that moment only) for MAKE_WAY_ROUNDS round trips, at most once
// a MAKE_WAY_SPACING, so that the queue their startups built empties and
// each times its own path. Each with half a pipe of its own, eight such
// flows kept a drop-tail queue of one bandwidth-delay product nearly full
// and 32 all of it: each flow's bandwidth is the best of its recent
// samples, so together they believe in more than the link, their slack
// comes on top, and a flow whose first round trips went through the queue
// the others' startups built takes that queue for part of its path. Each
// keeps its own least round trip: hosts behind one address (a carrier's
// NAT) may have paths of their own, and a least shared between them made
// the longer paths' windows smaller than their pipes.
class CongestionControl {
public:
    static constexpr double STARTUP_GAIN = 2.885;  // 2 / ln 2: the rate that doubles the window per round trip
    static constexpr double WINDOW_GAIN = 1.5;
    static constexpr std::array<double, 8> PROBE_GAINS = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
    static constexpr double FULL_GROWTH = 1.25;
    static constexpr int FULL_ROUNDS = 3;
    static constexpr std::size_t BANDWIDTH_ROUNDS = 10;
    static constexpr double MIN_RTT_WINDOW = 10.0;
    static constexpr double LOSS_THRESHOLD = 0.05;
    static constexpr std::size_t LOSS_SAMPLE = 200;
    static constexpr double LOSS_BACKOFF = 0.7;
    static constexpr double BOUND_GROWTH = 1.25;
    static constexpr double MIN_BURST = 4;
    static constexpr double BURST_SHARE = 16;
    static constexpr double TICK = 0.001;
    static constexpr double SHARED_SLACK_FLOOR = 0.1;
    static constexpr double MAKE_WAY_SHARE = 0.5;
    static constexpr double MAKE_WAY_FLOOR = 4;
    static constexpr double MAKE_WAY_SPACING = 1.0;
    static constexpr double MAKE_WAY_ROUNDS = 2;

    enum class State {
        startup,  // the window doubles each round trip until the bandwidth stops growing
        drain,    // the queue startup built is let out
        probe,    // the probe cycle around the bandwidth found
        make_way,  // with the other transfers to the host, little is out for a round trip: the queue empties
    };

    // `limit`: the window agreed on, WINDOW_SIZE or more; the least round
    // trip is read from `round_trip`, whose window is MIN_RTT_WINDOW.
    CongestionControl(std::size_t limit, const RoundTrip& round_trip, PathShare* path = nullptr);

    // First sends went out, leaving `in_flight` unacknowledged.
    void sent(std::size_t in_flight);
    // The datagram of `record` was found lost (and goes again).
    void lost(const SentRecord& record);
    // An ACK at `at` gave `sample`, leaving `in_flight` unacknowledged; its
    // round trip is in RoundTrip already.
    void acked(const DeliverySample& sample, double at, std::size_t in_flight);

    // How many datagrams may be outstanding now.
    std::size_t window() const { return static_cast<std::size_t>(window_); }
    State state() const { return state_; }
    // The bound a lossy stretch set on the datagrams outstanding; none while none binds.
    std::optional<std::size_t> bound() const {
        if (bound_ == NO_BOUND) return std::nullopt;
        return static_cast<std::size_t>(bound_);
    }
    // The bottleneck's bandwidth, datagrams a second; 0 before any sample.
    double bandwidth() const;
    // The least round trip seen; none before the first ACK of a first send.
    std::optional<double> min_rtt() const {
        return min_rtt_ == NO_RTT ? std::nullopt : std::optional<double>(min_rtt_);
    }
    // Datagrams a second; 0 before the bandwidth is known (nothing is paced).
    double rate() const;

    // How many datagrams may leave at once after a pause when paced at `rate`
    // datagrams a second (see Pacer).
    double burst(double rate) const;

private:
    static constexpr double NO_BOUND = std::numeric_limits<double>::infinity();
    static constexpr double NO_RTT = std::numeric_limits<double>::infinity();

    double max_rate() const;  // the best delivery rate of the latest rounds, whatever the bound
    double pipe() const;      // bandwidth × min RTT, in datagrams
    double gain() const;
    void sample_bandwidth(double rate);
    void new_round(double at, std::size_t in_flight);
    void judge_losses(double at, std::size_t in_flight);
    void enter_probe(double at);
    void make_way(double at, std::size_t in_flight);
    double make_way_window() const { return std::max(MAKE_WAY_FLOOR, MAKE_WAY_SHARE * pipe()); }
    void update_window();

    const double limit_;
    const RoundTrip& round_trip_;
    std::optional<PathShare::Member> member_;  // of the transfers to the same host, when shared
    double make_way_until_ = NO_RTT;  // set once what is out is down to the phase's window
    bool entered_probe_ = false;
    double window_ = WINDOW_SIZE;
    State state_ = State::startup;

    // Round trips: one ends when a datagram sent after it began is acknowledged.
    std::uint64_t round_ = 0;
    std::uint64_t round_end_ = 0;  // the datagrams delivered at the round's start
    std::array<double, BANDWIDTH_ROUNDS> max_rates_{};  // the best sample of each of the latest rounds

    double min_rtt_ = NO_RTT;  // RoundTrip's, as of the latest ACK

    double full_bandwidth_ = 0;
    int rounds_without_growth_ = 0;
    std::size_t phase_ = 0;
    double phase_start_ = 0;

    // The losses of the current stretch.
    std::size_t lost_ = 0;
    std::size_t stretch_delivered_ = 0;
    std::size_t most_in_flight_ = 0;
    double bound_ = NO_BOUND;
    double backed_off_at_ = -std::numeric_limits<double>::infinity();

};

}  // namespace ft
