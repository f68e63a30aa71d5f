#include "ft/selective_repeat_sender.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "ft/protocol_errors.hpp"
#include "ft/start_request.hpp"

namespace ft {

namespace {

// The granularity of this machine's timers: a wait shorter than one would
// only spin, and a steady value spares the socket a new timeout before
// every receive.
constexpr double TICK = LossDetector::RECOVERY_FLOOR;
constexpr double NEVER = std::numeric_limits<double>::infinity();

double whole_ticks(double seconds) { return std::max(1.0, std::ceil(seconds / TICK - 1e-6)) * TICK; }

}  // namespace

SelectiveRepeatSender::SelectiveRepeatSender(ChunkSource& source, const Offer& offered, const Settings& settings,
                                             RttEstimator& rtt, SendObserver& observer, double at)
    : source_(source),
      offered_(offered),
      settings_(settings),
      observer_(observer),
      total_(source.total()),
      proof_(offered.proof),
      // Room for the widest window this sender offered, taken once: the
      // window grows into it only for a receiver that shows the proof.
      capacity_(offered.proof && offered.window ? bounded_window(*offered.window) : WINDOW_SIZE),
      window_(source.max_chunk(), capacity_),
      round_trip_(rtt, CongestionControl::MIN_RTT_WINDOW),
      loss_(settings.policy.fast_retransmit, round_trip_, capacity_),
      backoff_(settings.policy.ride_out_outages, settings.silence_limit),
      // A peer that has answered nothing yet may never have asked: it gets
      // one datagram, resent a few times, instead of a window.
      answered_(settings.policy.unanswered_limit <= 0) {
    hold_random_.seed(settings.seed ? *settings.seed : std::random_device{}());
    if (answered_) {
        backoff_.arm(at);
        phase_ = Phase::sending;
    }
    set_pace();
    observer_.divided(total_);
}

// Under congestion control the RTO is the last resort, at its ceiling: the
// queue that a growing window fills lengthens the round trip faster than the
// estimate follows, and an early RTO would take queued datagrams for lost.
// The three-ACK rule, time loss and the tail probe find real losses first.
double SelectiveRepeatSender::rto() const {
    return cc_ ? std::max(round_trip_.timeout(), RttEstimator::MAX_TIMEOUT) : round_trip_.timeout();
}

// One pacer for everything that leaves: congestion control's rate, never
// above the caller's cap; the cap alone for a fixed window.
void SelectiveRepeatSender::set_pace() {
    const double cap = settings_.policy.max_rate;
    constexpr double SIZE = MAX_PACKET_SIZE;
    if (cc_ && cc_->rate() > 0) {
        double rate = cc_->rate() * SIZE;
        if (cap > 0) rate = std::min(rate, cap);
        pacer_.set_rate(rate, cc_->burst(rate / SIZE) * SIZE);
    } else if (cap > 0) {
        pacer_.set_rate(cap, std::max(Pacer::BURST, cap * 2 * TICK));
    } else {
        pacer_.set_rate(0);
    }
}

std::size_t SelectiveRepeatSender::budget(double at) { return pacer_.allowance(at, MAX_PACKET_SIZE); }



template <typename Event>
void SelectiveRepeatSender::congestion(Event&& event) {
    if (!cc_) return;
    const auto before = std::pair(cc_->state(), cc_->bound());
    event(*cc_);
    set_pace();
    if (std::pair(cc_->state(), cc_->bound()) == before) return;
    observer_.congestion({cc_->state(), cc_->window(), cc_->bound(), agreed_, cc_->bandwidth(), cc_->min_rtt()});
}

void SelectiveRepeatSender::fail(std::exception_ptr why) {
    phase_ = Phase::failed;
    failure_ = std::move(why);
}

void SelectiveRepeatSender::violation(std::size_t pos) {
    fail(std::make_exception_ptr(PeerViolation(
        fmt::format("El receptor confirmó el paquete {} antes de que se enviara; se abandona el envío", pos))));
}

void SelectiveRepeatSender::emit(ByteView datagram) { out_.push_back(datagram); }

void SelectiveRepeatSender::emit_copy(ByteView datagram) {
    if (copies_used_ == copies_.size()) copies_.emplace_back();
    Bytes& copy = copies_[copies_used_++];
    copy.assign(datagram.begin(), datagram.end());
    out_.push_back(copy);
}

// ---------------------------------------------------------------------------
// Events

void SelectiveRepeatSender::on_datagram(ByteView data, double at) {
    if (finished()) return;
    const bool shown = proof_.shown();
    const auto p = proof_.parse(data);
    if (proof_.shown() != shown) {
        // The receiver's word: a sign of life, once.
        backoff_.heard(at);
        proof_shown(at);
        if (finished()) return;
    }
    if (phase_ == Phase::fin) {
        // Only the ACK of the FIN's own number ends the phase: a late ACK of
        // some DATA must not.
        if (p && is_ack(*p) && p->ack == fin_seq_) {
            backoff_.heard(at);
            phase_ = Phase::done;
            observer_.fin_acked();
        }
        return;
    }
    if (const std::size_t w = proof_.window(offered_.window); w > agreed_) {
        agreed_ = w;
        // A controller of its own: samples from before it measure nothing.
        round_trip_.forget_least();
        delivery_ = DeliveryRate{};
        DeliveryRate::take_over(window_);
        cc_.emplace(w, round_trip_, settings_.path);
        set_pace();
        observer_.window_agreed(w);
    }
    if (p && is_ack(*p)) take_ack(*p, at);
}

// Only an ACK of a position sent and not yet acknowledged is news, and the
// only sign of life: an ACK of a position never sent, or a repeat, moves
// nothing, so a peer cannot keep a transfer alive, or open its window,
// without taking what was sent.
void SelectiveRepeatSender::take_ack(const PacketView& p, double at) {
    const auto pos = window_.outstanding(p.ack);
    if (!pos) {
        // A peer that showed the proof and acknowledges what was never sent
        // is acknowledging ahead of what it received, to draw more than
        // the path carries: no ACK of it can be trusted.
        if (cc_ && proof_.shown() && window_.ahead(p.ack, agreed_)) violation(p.ack);
        return;
    }
    if (pos == held_back_) return violation(*pos);
    answered_ = true;
    backoff_.arm(at);
    backoff_.heard(at);
    probe_until_.reset();
    phase_ = Phase::sending;
    SentRecord& r = window_.record(*pos);
    const double rtt = at - r.last_sent;
    const RoundTrip::Feeds feeds = timed_by(r);
    round_trip_.sample(rtt, at, feeds);
    if (feeds.timeout) observer_.round_trip(rtt, round_trip_.timeout());
    observer_.acked(*pos, window_.base());
    window_.acknowledge(*pos);
    if (cc_) {
        const DeliverySample sample = delivery_.acked(r, at, round_trip_.least());
        congestion([&](CongestionControl& c) { c.acked(sample, at, window_.unacked()); });
        resend_credit_ = std::min(resend_credit_ + RESENDS_PER_ACK, std::max<std::size_t>(cc_->window(), WINDOW_SIZE));
    }
    loss_.acked(window_, *pos, at, found_, cc_ ? resend_credit_ : std::numeric_limits<std::size_t>::max());
    resend_found();
}

// What an ACK's round trip times. The RTO: what the backoff allows (under
// it, no ACK an outage held up). The loss detector's smoothed round trip,
// under its policy: first transmissions, whose ACK answers the one send.
// Congestion control's least round trip: datagrams sent once since it took
// over.
RoundTrip::Feeds SelectiveRepeatSender::timed_by(const SentRecord& acked) const {
    return {.timeout = backoff_.samples(acked.last_sent, acked.tries > 0),
            .smoothed = settings_.policy.fast_retransmit && acked.tries == 0,
            .least = cc_ && acked.measures()};
}

// Each send is recorded when it goes: the loss detector's times and order,
// then congestion control's snapshot of the delivery.
void SelectiveRepeatSender::record_sent(std::size_t first, std::size_t end, double at) {
    loss_.sent(window_, first, end, at);
    if (!cc_) return;
    const DeliverySnapshot snapshot = delivery_.sent(at, end - first, window_.unacked());
    for (std::size_t pos = first; pos < end; ++pos) window_.record(pos).delivery = snapshot;
    cc_->sent(window_.unacked());
}

std::optional<std::size_t> SelectiveRepeatSender::start_requested() {
    const StartRequest start = requested_start(source_, proof_, offered_);
    if (start.refusal) {
        observer_.request_refused(*start.refusal);
        error_datagram_ = create_error_packet(*start.refusal, proof_.outgoing());
        fail(std::make_exception_ptr(RequestRefused(*start.refusal)));
        return std::nullopt;
    }
    if (start.chunk) observer_.resumed(static_cast<std::uint64_t>(*start.chunk) * MAX_PAYLOAD, *start.chunk);
    return start.chunk;
}

void SelectiveRepeatSender::proof_shown(double at) {
    // Before a start, whose chunks before it are hashed at once.
    hash_as_requested(source_, proof_, offered_);
    const auto first = start_requested();
    if (finished()) return;
    if (phase_ == Phase::fin) {
        // Every chunk went out already: a start could only be checked. The
        // FIN goes again at once, with the proof. The proof is shown all
        // the same, for those who keep the record.
        fin_due_ = true;
        observer_.proof_shown(0);
        return;
    }
    if (first) {
        // The receiver kept what it has: the transfer starts over at the
        // chunk it named, numbered 0, with nothing outstanding. The loss
        // records start afresh as each position goes out.
        source_.restart_at(*first);
        total_ = source_.total();
        window_ = SendWindow(source_.max_chunk(), capacity_);
        due_.clear();
        held_back_.reset();
    }
    // The receiver dropped what went out before it showed the proof: the
    // window goes again, with it, as if for the first time. Until then the
    // window is the fixed one, all kept.
    window_.reseal(proof_.outgoing());
    again_.clear();
    for (std::size_t pos = window_.base(); pos < window_.next(); ++pos)
        if (!window_.acked(pos)) again_.push_back(pos);
    observer_.proof_shown(again_.size());
    if (!again_.empty()) loss_.sent(window_, window_.base(), window_.next(), at);
}

void SelectiveRepeatSender::on_receive_error(const std::error_code& error, double at) {
    // In the data phase the expiries decide.
    if (phase_ != Phase::fin || fin_due_ || !fin_sent_at_) return;
    if (backoff_.active()) {
        // The kernel answers every send to a closed port at once: remembered
        // until the FIN's wait is over, or the FINs would go without a pause.
        port_closed_ = port_closed_ || error == std::errc::connection_refused;
        return;
    }
    fin_expired(at);
}

bool SelectiveRepeatSender::on_send_error(const std::system_error& error) {
    if (phase_ == Phase::failed) return true;  // the ERROR's receiver may be gone; the send ends either way
    if (phase_ != Phase::fin) return false;
    // Most likely the receiver's port is closed: it got the last DATA and
    // left, its answer to the FIN lost or overtaken.
    observer_.fin_not_sent(error.what());
    phase_ = Phase::done;
    return true;
}

// ---------------------------------------------------------------------------
// Time

std::span<const ByteView> SelectiveRepeatSender::poll(double at) {
    out_.clear();
    copies_used_ = 0;
    if (phase_ == Phase::failed && !error_datagram_.empty() && !error_sent_) {
        error_sent_ = true;
        emit(error_datagram_);
        return out_;
    }
    if (finished()) return out_;
    if (in_data_phase()) {
        if (backoff_.gone(at)) {
            fail(std::make_exception_ptr(receiver_gone(settings_.silence_limit)));
            return out_;
        }
        expire(at);
        // What is due goes first, as far as the pace allows; the rest waits
        // for a later poll, ahead of anything new.
        std::size_t again = 0;
        for (std::size_t left = budget(at); again < again_.size() && left > 0; ++again, --left) {
            const ByteView datagram = window_.datagram(again_[again]);
            emit_copy(datagram);
            pacer_.spend(at, datagram.size());
        }
        again_.erase(again_.begin(), again_.begin() + static_cast<std::ptrdiff_t>(again));
        std::size_t due = 0;
        for (std::size_t left = budget(at); due < due_.size() && left > 0; ++due) {
            const Due& d = due_[due];
            if (d.pos < window_.base() || window_.acked(d.pos)) continue;  // acknowledged meanwhile
            const ByteView datagram = window_.datagram(source_, d.pos);
            emit_copy(datagram);
            pacer_.spend(at, datagram.size());
            --left;
            observer_.resent(d.pos, d.cause, d.tries, !backoff_.active());
        }
        due_.erase(due_.begin(), due_.begin() + static_cast<std::ptrdiff_t>(due));
        if (finished() || !again_.empty() || !due_.empty()) return out_;
        if (held_back_ && at >= held_until_) release_held(at);
        fill(at);
        if (window_.base() >= total_) {
            phase_ = Phase::fin;
            // The FIN carries the chunk count, and only the receiver's ACK
            // of that number ends the phase.
            fin_seq_ = static_cast<std::uint16_t>(total_ % MAX_SEQ);
        }
    }
    if (phase_ == Phase::fin) fin(at);
    return out_;
}

void SelectiveRepeatSender::resend(std::size_t pos, ResendCause cause, int tries) {
    if (finished()) return;
    // A position fails at its resend past max_retries, or, before any
    // answer, at the one that would make unanswered_limit sends; under an
    // active backoff only silence ends the send.
    const int limit = answered_ ? settings_.max_retries : settings_.policy.unanswered_limit - 1;
    if (!backoff_.active() && tries > limit) {
        fail(std::make_exception_ptr(
            undelivered(pos, answered_ ? settings_.max_retries : settings_.policy.unanswered_limit)));
        return;
    }
    if (pos == held_back_) held_back_.reset();  // it goes now
    if (cc_ && resend_credit_ > 0) --resend_credit_;
    // A probe asks for news; every other cause is a loss.
    congestion([&](CongestionControl& c) {
        if (cause != ResendCause::probe) c.lost(window_.record(pos));
    });
    due_.push_back({pos, cause, tries});
}

// What the loss detector found, through the limits, in its order.
void SelectiveRepeatSender::resend_found() {
    for (const LossDetector::Resend& r : found_) resend(r.pos, r.cause, r.tries);
    found_.clear();
}

void SelectiveRepeatSender::expire(double at) {
    const double rto = this->rto();
    if (backoff_.backing_off()) {
        // An outage or a paused receiver: one datagram asks whether it is
        // back, at the backoff's pace, instead of the window at every expiry.
        const double probed = window_.record(window_.base()).last_sent;
        if (at >= probed + backoff_.wait(rto, probed)) {
            loss_.probe(window_, window_.base(), at, found_);
            resend_found();
            backoff_.expired(at);
        }
        return;
    }
    bool expired = false;
    if (cc_ && settings_.policy.fast_retransmit) {
        // The rules that find losses from ACKs, at the pace.
        // Held only by the pace: what the credit holds waits for ACKs, and
        // the timeout's probe below still asks for them.
        const std::size_t pace = budget(at);
        const std::size_t allowed = std::min(pace, resend_credit_);
        held_ = !loss_.expire(window_, at, NEVER, found_, allowed) && allowed == pace;
        // The tail's probe asks what the timeout's would: the timeout waits
        // a whole RTO after it.
        for (const LossDetector::Resend& r : found_)
            if (r.cause == ResendCause::probe) probe_until_ = at + rto;
        resend_found();
        // A timeout says only that nothing came back: the oldest datagram
        // goes as a probe, and its ACK shows the rest lost by those rules
        // (or not), instead of a window sent again into a path that may be
        // gone, or to a peer that acknowledges once in a while.
        const auto oldest = loss_.oldest(window_);
        const double due = probe_until_ ? *probe_until_ : oldest ? window_.record(*oldest).last_sent + rto : NEVER;
        if (!held_ && oldest && at >= due) {
            loss_.probe(window_, *oldest, at, found_, ResendCause::timeout);
            resend_found();
            probe_until_ = at + rto;
            expired = true;
        }
    } else {
        // Every datagram on its own timer, as the fixed window always had.
        held_ = !loss_.expire(window_, at, rto, found_,
                              pacer_.paced() ? budget(at) : std::numeric_limits<std::size_t>::max());
        for (const LossDetector::Resend& r : found_) expired = expired || r.cause == ResendCause::timeout;
        resend_found();
    }
    if (expired) {
        backoff_.expired(at);
        if (backoff_.backing_off()) phase_ = Phase::backing_off;
    }
}

// The window's new datagrams, as many as the window and the pace allow and
// at most a batch, so that every view poll() returns stays valid.
void SelectiveRepeatSender::fill(double at) {
    // The window agreed on bounds the positions from the base (the receiver
    // holds them); congestion control, those still on the path.
    const std::size_t width = answered_ ? agreed_ : 1;
    const std::size_t on_path = cc_ ? cc_->window() : width;
    const std::size_t in_flight = window_.in_flight();
    const std::size_t unacked = window_.unacked();
    const std::size_t room = std::min({total_ - window_.next(), width > in_flight ? width - in_flight : 0,
                                       on_path > unacked ? on_path - unacked : 0, window_.batch()});
    const std::size_t allowed = room > 0 ? budget(at) : 0;
    blocked_by_pace_ = allowed < room;
    const std::size_t count = std::min(room, allowed);
    if (count == 0) return;
    const std::size_t first = window_.next();
    const std::size_t end = first + count;
    const bool hold = may_hold() && next_hold_ >= first && next_hold_ < end && next_hold_ + 1 < total_;
    std::size_t bytes = 0;
    for (std::size_t pos = first; pos < end; ++pos) {
        const ByteView datagram = window_.push(source_, proof_.outgoing());
        if (hold && pos == next_hold_) continue;
        emit(datagram);
        bytes += datagram.size();
        observer_.sent(pos, window_.base());
    }
    // The one held back is recorded when it goes.
    if (hold) {
        if (first < next_hold_) record_sent(first, next_hold_, at);
        if (next_hold_ + 1 < end) record_sent(next_hold_ + 1, end, at);
        held_back_ = next_hold_;
        held_until_ = at + *loss_.round_trip();
        next_hold_ += hold_interval();
    } else {
        record_sent(first, end, at);
        if (next_hold_ < end) next_hold_ = end + hold_interval();
    }
    pacer_.spend(at, bytes);
}

std::size_t SelectiveRepeatSender::hold_interval() {
    const std::size_t least = std::max(HOLD_EVERY, 4 * (cc_ ? cc_->window() : WINDOW_SIZE));
    return least + hold_random_() % least;
}

// Only for a receiver that showed the proof and a window with room for the
// round trip's worth that goes past the held datagram: elsewhere holding
// one back would stall the window, and a peer without the proof gets the
// fixed window, where there is nothing to gain by lying.
bool SelectiveRepeatSender::may_hold() const {
    return cc_ && proof_.shown() && !held_back_ && loss_.round_trip() &&
           window_.in_flight() + 2 * cc_->window() <= agreed_;
}

void SelectiveRepeatSender::release_held(double at) {
    const std::size_t pos = *held_back_;
    held_back_.reset();
    if (window_.acked(pos)) return;
    const ByteView datagram = window_.datagram(source_, pos);
    emit_copy(datagram);
    pacer_.spend(at, datagram.size());
    record_sent(pos, pos + 1, at);
    observer_.sent(pos, window_.base());
}

void SelectiveRepeatSender::fin_expired(double at) {
    ++fin_tries_;
    backoff_.expired(at);
    fin_due_ = true;
}

// The FIN goes out up to the retry limit (and once more when the receiver
// shows the proof meanwhile), each followed by a wait of the RTO for its
// ACK; under an active backoff, with its waits, until the receiver has been
// silent for its limit. A FIN never answered ends the send all the same:
// every DATA was acknowledged, so only the receiver's answer is missing.
void SelectiveRepeatSender::fin(double at) {
    if (!fin_due_) {
        if (at < *fin_sent_at_ + backoff_.wait(round_trip_.timeout(), *fin_sent_at_)) return;
        if (port_closed_) {
            // The receiver got the last DATA and left, its answer to the FIN
            // lost or overtaken.
            observer_.fin_port_closed();
            phase_ = Phase::done;
            return;
        }
        fin_expired(at);
    }
    const int tries = answered_ ? settings_.max_retries : settings_.policy.unanswered_limit;
    if (backoff_.active() ? backoff_.gone(at) : fin_tries_ >= tries) {
        phase_ = Phase::done;
        return;
    }
    observer_.fin_sent();
    const auto digest = fin_digest(source_, proof_, offered_);
    fin_datagram_ = create_fin_packet(fin_seq_, proof_.outgoing(), digest ? digest->bytes() : ByteView{});
    emit(fin_datagram_);
    fin_sent_at_ = at;
    fin_due_ = false;
    port_closed_ = false;
}

double SelectiveRepeatSender::wait(double at) const {
    if (finished()) return 0;
    if (phase_ == Phase::fin) {
        if (fin_due_ || !fin_sent_at_) return 0;
        return std::max(0.0, *fin_sent_at_ + backoff_.wait(round_trip_.timeout(), *fin_sent_at_) - at);
    }
    if (!due_.empty() || !again_.empty()) return std::max(0.0, pacer_.next_send(at) - at);
    const double rto = this->rto();
    double w;
    if (backoff_.backing_off()) {
        // While expiries go on without an ACK, the base's probe is all that
        // is due, at the backoff's pace.
        const double probed = window_.record(window_.base()).last_sent;
        w = probed + backoff_.wait(rto, probed) - at;
    } else if (cc_ && settings_.policy.fast_retransmit) {
        w = std::min(loss_.wait(window_, at, NEVER), backoff_.wait(rto, at));
        if (const auto oldest = loss_.oldest(window_))
            w = std::min(w, whole_ticks((probe_until_ ? *probe_until_ : window_.record(*oldest).last_sent + rto) - at));
    } else {
        w = std::min(loss_.wait(window_, at, rto), backoff_.wait(rto, at));
    }
    if (blocked_by_pace_ || held_) w = std::min(w, whole_ticks(pacer_.next_send(at) - at));
    if (held_back_) w = std::min(w, whole_ticks(held_until_ - at));
    return std::max(0.0, w);
}

}  // namespace ft
