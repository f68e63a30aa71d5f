// The congestion controller on a fake clock: a hand-made ACK stream for the
// exact figures, and a simulated bottleneck (rate, round trip, drop-tail
// queue, seeded random loss) for what the model makes of a path.
#include "ft/congestion.hpp"
#include "ft/path_share.hpp"
#include "ft/delivery_rate.hpp"
#include "ft/pacer.hpp"
#include "ft/round_trip.hpp"
#include "ft/rtt.hpp"
#include "ft/send_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <ostream>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace {

using Control = ft::CongestionControl;
using State = Control::State;
constexpr std::size_t CAPACITY = 4096;

// The sender's part around the controller, in the sender's order: each
// position's record (by pos % capacity, as the window keeps them), the
// least round trip of datagrams sent once, the delivery samples.
class Flow {
public:
    explicit Flow(std::size_t limit, std::size_t capacity = CAPACITY, ft::PathShare* path = nullptr)
        : records_(capacity), cc_(limit, round_trip_, path) {}

    const Control& control() const { return cc_; }
    std::size_t window() const { return cc_.window(); }
    State state() const { return cc_.state(); }
    std::optional<std::size_t> bound() const { return cc_.bound(); }
    double bandwidth() const { return cc_.bandwidth(); }
    std::optional<double> min_rtt() const { return cc_.min_rtt(); }
    double rate() const { return cc_.rate(); }
    double burst(double rate) const { return cc_.burst(rate); }

    // Positions first..end-1 went out together at `at` for the first time,
    // leaving `in_flight` unacknowledged.
    void sent(std::size_t first, std::size_t end, double at, std::size_t in_flight) {
        const ft::DeliverySnapshot snapshot = delivery_.sent(at, end - first, in_flight);
        for (std::size_t pos = first; pos < end; ++pos) {
            ft::SentRecord& r = record(pos);
            r = {};
            r.first_sent = r.last_sent = at;
            r.delivery = snapshot;
        }
        cc_.sent(in_flight);
    }
    void resent(std::size_t pos) { ++record(pos).tries; }
    void lost(std::size_t pos) { cc_.lost(record(pos)); }
    void acked(std::size_t pos, double at, std::size_t in_flight) {
        ft::SentRecord& r = record(pos);
        round_trip_.sample(at - r.last_sent, at, {.least = r.measures()});
        cc_.acked(delivery_.acked(r, at, round_trip_.least()), at, in_flight);
    }

private:
    ft::SentRecord& record(std::size_t pos) { return records_[pos % records_.size()]; }

    std::vector<ft::SentRecord> records_;
    ft::RttEstimator rto_;
    ft::RoundTrip round_trip_{rto_, Control::MIN_RTT_WINDOW};
    ft::DeliveryRate delivery_;
    Control cc_;
};

// ---------------------------------------------------------------------------
// Pacing from a known model: one flight of `flight` datagrams at 0, all
// acknowledged one round trip later, measures flight / round trip and that
// round trip; startup paces at its gain × that.

TEST(CongestionPacing, SpreadsTheRateInBursts) {
    struct Case {
        const char* name;
        std::size_t flight;
        double round_trip;
        std::size_t burst;  // the first allowance
    };
    const std::vector<Case> cases = {
        // 2.885 × 160 = 461.6 a second: the smallest burst.
        {"16 over 100 ms", 16, 0.100, 4},
        // 2.885 × 100000: two ticks' worth make the burst.
        {"1000 over 10 ms", 1000, 0.010, 577},
        // 2.885 × 500 over 200 ms: a sixteenth of the round trip's worth,
        // more than two ticks', so that late wake-ups lose no rate (18.03:
        // the 19th leaves on the last fraction, in debt).
        {"100 over 200 ms", 100, 0.200, 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flow cc(4096);
        EXPECT_EQ(cc.rate(), 0) << "nothing measured yet: the window alone limits";
        cc.sent(0, c.flight, 0, c.flight);
        for (std::size_t pos = 0; pos < c.flight; ++pos) cc.acked(pos, c.round_trip, c.flight - pos - 1);
        EXPECT_DOUBLE_EQ(cc.bandwidth(), static_cast<double>(c.flight) / c.round_trip);
        EXPECT_DOUBLE_EQ(*cc.min_rtt(), c.round_trip);
        EXPECT_EQ(cc.state(), State::startup);
        EXPECT_DOUBLE_EQ(cc.rate(), Control::STARTUP_GAIN * cc.bandwidth());
        EXPECT_EQ(cc.window(), ft::WINDOW_SIZE + c.flight) << "startup: one more per ACK";

        // The sender's pacer at that rate, counting datagrams of one unit.
        ft::Pacer pacer;
        pacer.set_rate(cc.rate(), cc.burst(cc.rate()));
        const double t = 10.0;
        EXPECT_EQ(pacer.allowance(t, 1), c.burst);
        pacer.spend(t, c.burst);
        EXPECT_EQ(pacer.allowance(t, 1), 0U) << "nothing more at the same instant";
        EXPECT_GT(pacer.next_send(t), t);
        EXPECT_LE(pacer.next_send(t) - t, 1 / cc.rate()) << "at most one datagram's time at the rate";
        EXPECT_GE(pacer.allowance(pacer.next_send(t), 1), 1U);
        EXPECT_EQ(pacer.allowance(t + 100, 1), c.burst) << "a long idle earns no more than one burst";
    }
}

// An ACK of a datagram that went out twice could answer either send: it
// neither times the path nor measures its rate.
TEST(CongestionEstimates, AnAckOfAResendMeasuresNothing) {
    Flow cc(4096);
    cc.sent(0, 2, 0, 2);
    cc.resent(0);
    cc.acked(0, 0.001, 1);
    EXPECT_FALSE(cc.min_rtt().has_value());
    EXPECT_EQ(cc.bandwidth(), 0);
    cc.acked(1, 0.1, 0);
    EXPECT_DOUBLE_EQ(*cc.min_rtt(), 0.1);
    EXPECT_DOUBLE_EQ(cc.bandwidth(), 2 / 0.1);
}

// ---------------------------------------------------------------------------
// A bottleneck between the controller and its peer: each datagram waits for
// the link (serialization at `rate` datagrams a second) behind at most
// `queue` others, else it is dropped; it is lost at random with `loss`; its
// ACK comes `round_trip` after it leaves the link. A loss is found when the
// ACK would have come. Everything the sender does goes through the
// controller: first sends as its window and allowance say, sleeps of its pause.
// Its records span the widest window, since a drop is found before datagrams
// queued ahead of it are acknowledged.

struct Path {
    double rate;        // datagrams a second
    double round_trip;  // without queueing
    std::size_t queue = 1'000'000;
    double loss = 0;
};

class Bottleneck {
public:
    Bottleneck(Path path, std::size_t limit, std::uint32_t seed = 1, ft::PathShare* share = nullptr)
        : path_(path), limit_(limit), cc_(limit, ft::MAX_OFFERED_WINDOW, share), random_(seed) {}

    const Control& cc() const { return cc_.control(); }
    void change(Path path) { path_ = path; }
    double now() const { return t_; }

    // Runs until `end`, checking the window's bounds after every event, and
    // returns the datagrams delivered meanwhile.
    std::size_t run_until(double end) {
        std::size_t delivered = 0;
        while (t_ < end) {
            send();
            double next = events_.empty() ? end : events_.top().at;
            if (in_flight_ < cc_.window())
                next = std::min(next, t_ + std::max(Control::TICK, pacer_.next_send(t_) - t_));
            t_ = std::max(t_, std::min(next, end));
            while (!events_.empty() && events_.top().at <= t_) {
                const Event e = events_.top();
                events_.pop();
                --in_flight_;
                if (e.lost) {
                    cc_.lost(e.pos);
                } else {
                    ++delivered;
                    cc_.acked(e.pos, e.at, in_flight_);
                    queue_delays_.push_back(e.queued);
                }
                // Below the fixed window only while making way for the other
                // transfers to the same host.
                const bool making_way = cc_.state() == State::make_way;
                EXPECT_GE(cc_.window(), making_way ? Control::MAKE_WAY_FLOOR : ft::WINDOW_SIZE)
                    << "below the fixed window at " << e.at;
                EXPECT_LE(cc_.window(), limit_) << "past the window agreed on at " << e.at;
                if (const auto bound = cc_.bound()) {
                    EXPECT_LE(cc_.window(), std::max<std::size_t>(*bound, ft::WINDOW_SIZE))
                        << "past the bound a lossy stretch set, at " << e.at;
                }
            }
        }
        return delivered;
    }
    // The median time the delivered datagrams waited in the queue since
    // the last call.
    double median_queue_delay() {
        std::vector<double> d;
        d.swap(queue_delays_);
        if (d.empty()) return 0;
        std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2), d.end());
        return d[d.size() / 2];
    }

private:
    struct Event {
        double at;
        std::size_t pos;
        bool lost;
        double queued;
    };
    struct Later {
        bool operator()(const Event& a, const Event& b) const { return a.at > b.at || (a.at == b.at && a.pos > b.pos); }
    };
    void send() {
        const std::size_t room = cc_.window() > in_flight_ ? cc_.window() - in_flight_ : 0;
        pacer_.set_rate(cc_.rate(), cc_.burst(cc_.rate()));
        const std::size_t n = std::min(room, room > 0 ? pacer_.allowance(t_, 1) : 0);
        if (n == 0) return;
        const std::size_t first = next_;
        for (std::size_t i = 0; i < n; ++i) {
            const double start = std::max(link_free_, t_);
            const bool dropped = (start - t_) * path_.rate >= static_cast<double>(path_.queue);
            bool lost = dropped || std::bernoulli_distribution(path_.loss)(random_);
            if (!dropped) link_free_ = start + 1 / path_.rate;
            // A drop is found when a later ACK would come.
            events_.push({(dropped ? t_ : link_free_) + path_.round_trip, next_++, lost, start - t_});
        }
        in_flight_ += n;
        cc_.sent(first, next_, t_, in_flight_);
        pacer_.spend(t_, n);
    }

    Path path_;
    std::size_t limit_;
    Flow cc_;
    ft::Pacer pacer_;  // datagrams of one unit
    std::mt19937 random_;
    double t_ = 0;
    double link_free_ = 0;
    std::size_t next_ = 0;
    std::size_t in_flight_ = 0;
    std::priority_queue<Event, std::vector<Event>, Later> events_;
    std::vector<double> queue_delays_;
};

// What the model makes of a steady path after `settle` seconds: its
// bandwidth and round trip found, startup over, the window and the rate
// drawn from them within the floor and the window agreed on, and the queue
// left nearly empty.
struct ModelCase {
    const char* name;
    Path path;
    std::size_t limit;
    double settle;
    double least_share;  // of the path's rate, over the second after settling
    double queue_delay;  // the median, at most, over that second
    friend void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }
};

class CongestionModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(CongestionModel, FindsThePathAndDrawsTheWindowAndRateFromIt) {
    const ModelCase& c = GetParam();
    Bottleneck link(c.path, c.limit);
    link.run_until(c.settle);
    const Control& cc = link.cc();

    EXPECT_EQ(cc.state(), State::probe) << "startup and drain are over";
    EXPECT_FALSE(cc.bound().has_value()) << "no loss, no bound";
    ASSERT_TRUE(cc.min_rtt().has_value());
    EXPECT_GE(*cc.min_rtt(), c.path.round_trip);
    EXPECT_LE(*cc.min_rtt(), c.path.round_trip + 2 / c.path.rate) << "the queue is empty at times";
    // The windowed max of delivery rates: never above what the link
    // delivers; close to it unless the agreed window holds the sender back.
    const double reachable = std::min(c.path.rate, static_cast<double>(c.limit) / c.path.round_trip);
    EXPECT_LE(cc.bandwidth(), c.path.rate * 1.01);
    EXPECT_GE(cc.bandwidth(), reachable * 0.9);
    // Pacing never goes below the fixed window per round trip.
    const double paced = std::max(cc.bandwidth(), ft::WINDOW_SIZE / *cc.min_rtt());
    const double gain = cc.rate() / paced;
    EXPECT_TRUE(std::find_if(Control::PROBE_GAINS.begin(), Control::PROBE_GAINS.end(), [&](double g) {
                    return std::abs(g - gain) < 1e-9;
                }) != Control::PROBE_GAINS.end())
        << "rate " << cc.rate() << " is no probe gain × bandwidth " << cc.bandwidth();
    // The pipe covers two timer ticks at least: the loop's own delays.
    const double model_window = Control::WINDOW_GAIN * cc.bandwidth() * std::max(*cc.min_rtt(), 2 * Control::TICK);
    const double expected = std::clamp(model_window, double(ft::WINDOW_SIZE), double(c.limit));
    EXPECT_NEAR(static_cast<double>(cc.window()), expected, 1.0 + expected * 0.02);

    link.median_queue_delay();
    const std::size_t delivered = link.run_until(c.settle + 1);
    EXPECT_GE(static_cast<double>(delivered), c.least_share * c.path.rate);
    EXPECT_LE(link.median_queue_delay(), c.queue_delay) << "a standing queue";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CongestionModel,
    ::testing::Values(
        ModelCase{"pipe_of_446_datagrams", {.rate = 8928, .round_trip = 0.050, .queue = 446}, 4096, 3, 0.9, 0.0125},
        ModelCase{"long_round_trip", {.rate = 8928, .round_trip = 0.200, .queue = 1785}, 4096, 8, 0.9, 0.05},
        // A pipe of 5: the window stays at the floor, and a datagram waits
        // behind the 11 past the pipe and the one on the wire, as it did
        // before any control.
        ModelCase{"pipe_below_the_fixed_window", {.rate = 50, .round_trip = 0.100}, 4096, 10, 0.9, 12 / 50.0 + 0.001},
        // A loopback's round trip of 100 us: the window covers what two
        // ticks deliver, or a sender that sleeps a tick would leave the
        // path idle for most of it; the queue that costs stays within them.
        ModelCase{"microsecond_round_trip", {.rate = 500000, .round_trip = 0.0001}, 4096, 1, 0.9, 0.003},
        // The window agreed on holds the sender to 100 a round trip.
        ModelCase{"window_agreed_on_binds", {.rate = 10000, .round_trip = 0.100}, 100, 5, 0.09, 0.001}),
    [](const auto& info) { return std::string(info.param.name); });

// Loss: random loss at a low rate shrinks nothing; a loss rate well past the
// threshold, sustained, bounds the window and the rate, down to the floor
// when it persists; once it stops, the bound lifts again.
struct LossCase {
    const char* name;
    double loss;
    double least_share;  // of the loss-free delivery, over seconds 5..10
    bool backs_off;
    friend void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }
};

class CongestionLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(CongestionLoss, RandomLossShrinksNothingSustainedLossBacksOff) {
    const LossCase& c = GetParam();
    const Path clean{.rate = 8928, .round_trip = 0.050, .queue = 446};
    Path lossy = clean;
    lossy.loss = c.loss;

    Bottleneck reference(clean, 4096);
    reference.run_until(5);
    const double free_delivery = static_cast<double>(reference.run_until(10));

    Bottleneck link(lossy, 4096, 7);
    link.run_until(5);
    const double delivered = static_cast<double>(link.run_until(10));
    EXPECT_GE(delivered, c.least_share * free_delivery);
    if (!c.backs_off) {
        EXPECT_FALSE(link.cc().bound().has_value()) << "random loss bounded the window";
    } else {
        EXPECT_LE(delivered, 0.5 * free_delivery) << "the lossy path was not backed off from";
        EXPECT_LE(link.cc().window(), 2 * ft::WINDOW_SIZE);
        link.change(clean);
        link.run_until(20);
        EXPECT_FALSE(link.cc().bound().has_value()) << "the bound outlived the loss";
        EXPECT_GE(link.cc().bandwidth(), 0.9 * clean.rate);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CongestionLoss,
                         ::testing::Values(LossCase{"no_loss", 0, 0.99, false},
                                           LossCase{"random_1_percent", 0.01, 0.9, false},
                                           // 1 % each way: a lost ACK costs a resend too.
                                           LossCase{"random_2_percent", 0.02, 0.85, false},
                                           LossCase{"sustained_10_percent", 0.10, 0, true},
                                           LossCase{"sustained_30_percent", 0.30, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// One overflow of the queue is one back-off: the losses found after it of
// datagrams sent before it are the congestion it answered already, and
// the round trips after it that lose nothing raise the bound again.
// Transfers to one host share one half pipe of slack, and make way
// together when asked: a window of half the pipe for two round trips, then
// the probe cycle again, with the path's own round trip seen.
TEST(CongestionShared, KeepsItsPartOfTheSlackAndMakesWayWhenAsked) {
    const Path path{.rate = 8928, .round_trip = 0.050, .queue = 446};
    ft::PathShare share;
    Bottleneck link(path, 4096, 1, &share);
    const ft::PathShare::Member other(share);  // another transfer to the host
    link.run_until(3);
    const Control& cc = link.cc();
    ASSERT_EQ(cc.state(), State::probe);
    const double pipe = cc.bandwidth() * *cc.min_rtt();
    // Two under way: a quarter pipe of slack each, not a half (the phase that
    // probes has its room on top).
    const bool probing = cc.rate() > 1.01 * cc.bandwidth();
    EXPECT_NEAR(static_cast<double>(cc.window()), (probing ? 1.75 : 1.25) * pipe, 0.02 * pipe + 1);

    ft::PathShare::Member(share).ask_to_make_way(link.now(), Control::MAKE_WAY_SPACING);
    link.run_until(link.now() + 0.02);
    EXPECT_EQ(cc.state(), State::make_way);
    EXPECT_LE(static_cast<double>(cc.window()), std::max(Control::MAKE_WAY_FLOOR, 0.5 * pipe) + 1);
    link.run_until(link.now() + 0.5);
    EXPECT_EQ(cc.state(), State::probe) << "two round trips at half the pipe, then the cycle again";
    EXPECT_GE(cc.window(), ft::WINDOW_SIZE);
    EXPECT_LE(*cc.min_rtt(), path.round_trip + 2 / path.rate);
}

// A transfer that shares nothing never makes way: the fixed window stays
// its floor (Bottleneck checks it at every event).
TEST(CongestionShared, ALoneTransferNeverMakesWay) {
    Bottleneck link({.rate = 8928, .round_trip = 0.050, .queue = 446}, 4096);
    for (double t = 1; t <= 12; t += 1) {
        link.run_until(t);
        EXPECT_NE(link.cc().state(), State::make_way) << "at " << t;
    }
}

TEST(CongestionLossBound, OneOverflowBacksOffOnce) {
    Flow cc(4096);
    // 400 out; 300 acknowledged, 100 lost.
    cc.sent(0, 400, 0, 400);
    for (std::size_t pos = 0; pos < 300; ++pos) cc.acked(pos, 0.1, 399 - pos);
    for (std::size_t pos = 300; pos < 400; ++pos) cc.lost(pos);
    // The next round trip's first ACK judges them: a quarter lost.
    cc.sent(400, 800, 0.1, 400);
    cc.acked(400, 0.2, 399);
    ASSERT_TRUE(cc.bound().has_value());
    EXPECT_EQ(*cc.bound(), 280U) << "0.7 × the 400 that were out";
    // A quarter of what went out before the back-off is lost too.
    for (std::size_t pos = 401; pos < 700; ++pos) cc.acked(pos, 0.2, 799 - pos);
    for (std::size_t pos = 700; pos < 800; ++pos) cc.lost(pos);
    // Then a clean round trip.
    cc.sent(800, 1200, 0.25, 400);
    for (std::size_t pos = 800; pos < 1200; ++pos) cc.acked(pos, 0.35, 1199 - pos);
    cc.sent(1200, 1201, 0.35, 1);
    cc.acked(1200, 0.45, 0);
    ASSERT_TRUE(cc.bound().has_value());
    EXPECT_GT(*cc.bound(), 280U) << "backed off twice for one overflow";
}

// The estimates follow the path: a bandwidth sample ages out after
// BANDWIDTH_ROUNDS round trips, a least round trip after MIN_RTT_WINDOW.
TEST(CongestionEstimates, FollowAPathThatSlowsDown) {
    Bottleneck link({.rate = 8928, .round_trip = 0.050}, 4096);
    link.run_until(3);
    EXPECT_GE(link.cc().bandwidth(), 0.9 * 8928);
    link.change({.rate = 4000, .round_trip = 0.050});
    link.run_until(8);
    EXPECT_LE(link.cc().bandwidth(), 4000 * 1.01) << "the faster path's samples outlived it";
    EXPECT_NEAR(*link.cc().min_rtt(), 0.050, 0.002);

    link.change({.rate = 4000, .round_trip = 0.120});
    link.run_until(8 + Control::MIN_RTT_WINDOW + 1);
    EXPECT_GE(*link.cc().min_rtt(), 0.120) << "the shorter round trip outlived its window";
}

}  // namespace
