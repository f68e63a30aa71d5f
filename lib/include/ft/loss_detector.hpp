// Selective repeat's loss detection: which outstanding datagrams to resend,
// and when, from the sends and ACKs it is told of. It reads no clock: every
// call takes the time as an argument, and it hands back what to resend: the
// sender does the resending, and applies its own limits to it.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "ft/reorder_window.hpp"
#include "ft/ring.hpp"
#include "ft/round_trip.hpp"
#include "ft/send_events.hpp"
#include "ft/send_window.hpp"

namespace ft {

// Whatever the policy, a datagram unacknowledged for a whole RTO goes out
// again. Under the fast-retransmit policy three more rules find a loss long
// before that: three ACKs of datagrams sent after one show it lost; a
// datagram that a later acknowledged one overtook is lost once
// LOSS_THRESHOLD smoothed round trips have passed since its latest send (the
// margin absorbs reordering); and a tail that nothing acknowledges gets one
// probe after PROBE_ROUND_TRIPS. The round trip is RoundTrip's smoothed one,
// of first transmissions only, whose ACK is unambiguous. Neither wait is shorter than
// RECOVERY_FLOOR, the granularity of this machine's timers, so that jitter
// does not pass for loss.
class LossDetector {
public:
    static constexpr double LOSS_THRESHOLD = 9.0 / 8.0;
    static constexpr double PROBE_ROUND_TRIPS = 2.0;
    static constexpr double RECOVERY_FLOOR = 0.001;

    // What made a resend; each has its own trace line.
    using Cause = ResendCause;

    // One datagram to send again; `tries` counts this one.
    struct Resend {
        std::size_t pos;
        Cause cause;
        int tries;
        bool operator==(const Resend&) const = default;
    };
    using Resends = std::vector<Resend>;

    // Room for the sends of `capacity` positions, the window's capacity,
    // made here once for the whole transfer; the round trip is read from
    // `round_trip`.
    LossDetector(bool fast_retransmit, const RoundTrip& round_trip, std::size_t capacity = WINDOW_SIZE)
        : fast_(fast_retransmit), round_trip_(round_trip), sends_in_order_(2 * capacity + COMPACT_SLACK) {}

    // Positions first..end-1, pushed into `window`, went out together at
    // `at`, for the first time: their records say so from now on.
    void sent(SendWindow& window, std::size_t first, std::size_t end, double at) {
        for (std::size_t pos = first; pos < end; ++pos) {
            SentRecord& r = window.record(pos);
            r.first_sent = r.last_sent = at;
            r.order = sends_;
            r.tries = 0;
            sends_in_order_.push_back({pos, sends_++});
        }
        last_activity_ = at;
    }
    // The smoothed round trip of first transmissions; none before the
    // first. While it is unknown only the three-later-ACKs rule and the RTO
    // resend, so a peer that has not answered yet is never probed early.
    std::optional<double> round_trip() const { return round_trip_.smoothed(); }

    // What to resend is appended to `out`, in the order of the latest
    // sends, the longest waiting first; each is counted in its record as
    // sent again at `at`, and `tries` counts it. The caller sends each
    // window's datagram, or ends the transfer.
    //
    // Every rule looks at the oldest sends alone, so no call walks the
    // window: the sends of outstanding positions are kept in the order they
    // went out, which is also the order of their times, and a send that was
    // acknowledged or made again is dropped when it reaches either end.

    // Position `pos`, which `window` has just marked acknowledged, was
    // acknowledged at `at` (its round trip is in RoundTrip already). Under
    // the policy it may show earlier datagrams lost.
    // At most `budget` resends; the rest stay due for expire().
    void acked(SendWindow& window, std::size_t pos, double at, Resends& out,
               std::size_t budget = std::numeric_limits<std::size_t>::max()) {
        if (!fast_) return;
        const SentRecord& r = window.record(pos);
        acked_sends_ = std::max(acked_sends_, r.order + 1);
        count_acked_send(r.order);
        last_activity_ = at;
        probed_ = false;
        // An ACK for a later datagram says an earlier one is probably lost;
        // three say it surely is, and waiting for its timer would stall the
        // window. The sends that three acknowledged ones followed are the
        // oldest ones, those before the third newest acknowledged.
        while (const Sent* oldest = oldest_outstanding(window)) {
            if (oldest->order + 1 >= third_newest_acked_ || budget-- == 0) break;
            resend_one(window, oldest->pos, Cause::fast_retransmit, at, out);
        }
    }

    // Resends what is due at `at`, `rto` being the retransmission timeout
    // (infinite: none runs out here): under the policy, the overtaken
    // datagrams whose threshold has passed and then the tail's probe; then,
    // in either case, the datagrams whose RTO has run out. At most `budget`
    // in all, since what is found lost at once may be a whole window, which
    // must leave at the sender's pace. Returns false when some had to wait
    // for a later call.
    bool expire(SendWindow& window, double at, double rto, Resends& out,
                std::size_t budget = std::numeric_limits<std::size_t>::max()) {
        // Sends acknowledged or made again while older ones wait pile up
        // between the ends; dropped here once they outnumber the rest, the
        // list keeps the room it was made with.
        if (sends_in_order_.size() > 2 * window.in_flight() + COMPACT_SLACK)
            sends_in_order_.remove_if([&](const Sent& s) { return !outstanding(s, window); });
        if (fast_ && round_trip()) {
            // Overtaken long enough ago: lost, whether a first send or a resend.
            while (const Sent* oldest = oldest_outstanding(window)) {
                const SentRecord& r = window.record(oldest->pos);
                if (r.order >= acked_sends_ || at - r.last_sent < loss_threshold()) break;
                if (budget-- == 0) return false;
                resend_one(window, oldest->pos, Cause::time_loss, at, out);
            }
            // Nothing left to overtake the tail: resending its newest datagram
            // draws an ACK that shows what else is missing, long before an RTO.
            if (!probed_ && window.in_flight() > 0 && at - last_activity_ >= probe_after()) {
                if (budget == 0) return false;
                if (const Sent* newest = newest_outstanding(window)) {
                    --budget;
                    resend_one(window, newest->pos, Cause::probe, at, out);
                }
                probed_ = true;
            }
        }
        while (const Sent* oldest = oldest_outstanding(window)) {
            if (at - window.record(oldest->pos).last_sent < rto) break;
            if (budget-- == 0) return false;
            resend_one(window, oldest->pos, Cause::timeout, at, out);
        }
        return true;
    }

    // Resends `pos` at `at` as a probe of the sender's own choosing, counted
    // like any resend, for `cause`.
    void probe(SendWindow& window, std::size_t pos, double at, Resends& out, Cause cause = Cause::probe) {
        resend_one(window, pos, cause, at, out);
    }
    // The outstanding position sent longest ago, and when: none when
    // everything sent is acknowledged.
    std::optional<std::size_t> oldest(const SendWindow& window) const {
        if (const Sent* s = oldest_outstanding(window)) return s->pos;
        return std::nullopt;
    }

    // How long the sender may wait at `at` for ACKs before expire() has
    // something to do. Without the policy that is the RTO. Under it, the
    // earliest deadline (an overtaken datagram's loss, the tail probe, an
    // RTO), rounded up to whole RECOVERY_FLOOR ticks and at most the RTO: the
    // kernel's timers are no finer, and a steady value spares the socket a
    // new timeout before every wait.
    double wait(const SendWindow& window, double at, double rto) const;

private:
    // One send, first or again, of a position.
    struct Sent {
        std::size_t pos = 0;
        std::uint64_t order = 0;
    };
    static constexpr std::size_t COMPACT_SLACK = 64;

    // Read once a sample is known.
    double loss_threshold() const { return std::max(LOSS_THRESHOLD * *round_trip(), RECOVERY_FLOOR); }
    double probe_after() const { return std::max(PROBE_ROUND_TRIPS * *round_trip(), RECOVERY_FLOOR); }

    // Whether `s` is still the latest send of a position that `window` holds
    // unacknowledged.
    bool outstanding(const Sent& s, const SendWindow& window) const {
        return s.pos >= window.base() && s.pos < window.next() && !window.acked(s.pos) &&
               window.record(s.pos).order == s.order;
    }
    // The oldest and the newest sends still outstanding, dropping those
    // before them that no longer are; null when there is none.
    const Sent* oldest_outstanding(const SendWindow& window) const {
        while (!sends_in_order_.empty() && !outstanding(sends_in_order_.front(), window)) sends_in_order_.pop_front();
        return sends_in_order_.empty() ? nullptr : &sends_in_order_.front();
    }
    const Sent* newest_outstanding(const SendWindow& window) const {
        while (!sends_in_order_.empty() && !outstanding(sends_in_order_.back(), window)) sends_in_order_.pop_back();
        return sends_in_order_.empty() ? nullptr : &sends_in_order_.back();
    }
    // Keeps the third newest acknowledged send, past which three later ones
    // were acknowledged.
    void count_acked_send(std::uint64_t order) {
        const std::uint64_t v = order + 1;
        if (v <= third_newest_acked_) return;
        if (v > newest_acked_[0]) {
            third_newest_acked_ = newest_acked_[1];
            newest_acked_ = {v, newest_acked_[0]};
        } else if (v > newest_acked_[1]) {
            third_newest_acked_ = newest_acked_[1];
            newest_acked_[1] = v;
        } else {
            third_newest_acked_ = v;
        }
    }

    // Every resend, whatever prompted it, counts against the position's tries.
    void resend_one(SendWindow& window, std::size_t pos, Cause cause, double at, Resends& out) {
        SentRecord& r = window.record(pos);
        out.push_back({pos, cause, ++r.tries});
        r.last_sent = at;
        r.order = sends_;
        sends_in_order_.push_back({pos, sends_++});
        last_activity_ = at;
    }

    const bool fast_;
    const RoundTrip& round_trip_;
    std::uint64_t sends_ = 0;
    // Sends in the order they went out; mutable because dropping the stale
    // ones at either end changes nothing a caller can see.
    mutable Ring<Sent> sends_in_order_;
    // The two newest acknowledged sends and the third, each as its order + 1
    // (0: none yet).
    std::array<std::uint64_t, 2> newest_acked_{};
    std::uint64_t third_newest_acked_ = 0;
    // The sends up to the newest one acknowledged: a datagram whose latest
    // send came earlier has been overtaken.
    std::uint64_t acked_sends_ = 0;
    // The latest send or new ACK, from which a silent tail is timed, and
    // whether the tail was probed since.
    double last_activity_ = 0;
    bool probed_ = false;
};

}  // namespace ft
