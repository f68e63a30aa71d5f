#include "ft/stop_and_wait_sender.hpp"

#include <algorithm>
#include <utility>

#include "ft/protocol_errors.hpp"
#include "ft/start_request.hpp"

namespace ft {

StopAndWaitSender::StopAndWaitSender(ChunkSource& source, const Offer& offered, const Settings& settings,
                                     RttEstimator& rtt, SendObserver& observer, double at)
    : source_(source),
      offered_(offered),
      settings_(settings),
      rtt_(rtt),
      observer_(observer),
      total_(source.total()),
      proof_(offered.proof),
      backoff_(settings.policy.ride_out_outages, settings.silence_limit),
      // A peer that has answered nothing yet may never have asked: its
      // first DATA goes out only a few times.
      answered_(settings.policy.unanswered_limit <= 0),
      // One buffer for every chunk: the chunk is read straight behind the
      // header, and its datagram is the same at every try.
      buffer_(HEADER_SIZE + source.max_chunk()) {
    observer_.divided(total_);
    if (answered_) {
        backoff_.arm(at);
        phase_ = Phase::sending;
    }
    // One datagram is out at a time, so holding the next one for the cap
    // holds nothing else up.
    pacer_.set_rate(settings.policy.max_rate);
}

void StopAndWaitSender::settle() {
    if (!in_data_phase()) return;
    phase_ = !answered_ ? Phase::waiting : backoff_.backing_off() ? Phase::backing_off : Phase::sending;
}

void StopAndWaitSender::fail(std::exception_ptr why) {
    phase_ = Phase::failed;
    failure_ = std::move(why);
    outstanding_ = false;
}

// ---------------------------------------------------------------------------
// Events

void StopAndWaitSender::on_datagram(ByteView data, double at) {
    if (finished() || !outstanding_) return;
    untouched_ = false;
    const bool shown = proof_.shown();
    const auto p = proof_.parse(data);
    const bool now_shown = proof_.shown() != shown;
    const bool ack = p && is_ack(*p);
    // Any ACK of the peer's says it is alive, the awaited one or not.
    if (ack || now_shown) {
        backoff_.heard(at);
        settle();
    }
    // The receiver answers a FIN with ACK 0, and each DATA with its own
    // number: a late ACK of the last chunk must not pass for the FIN's.
    const std::uint16_t awaited = phase_ == Phase::fin ? 0 : static_cast<std::uint16_t>(pos_ % 2);
    if (ack && p->ack == awaited) {
        // Shown with the awaited ACK, the proof needs nothing sent again;
        // whoever keeps the transfer's record still learns it.
        if (now_shown) observer_.proof_shown(0);
        return acked(at);
    }
    if (now_shown) return proof_shown();
    // Nothing else shortens the wait or stretches it.
    if (at >= deadline()) expire(at, false);
}

void StopAndWaitSender::on_stray(double at) {
    if (!outstanding_) return;
    untouched_ = false;
    if (at >= deadline()) expire(at, false);
}

void StopAndWaitSender::on_timeout(double at) {
    if (outstanding_) expire(at, refused_);
}

void StopAndWaitSender::on_receive_error(const std::error_code& error, double at) {
    if (!outstanding_) return;
    untouched_ = false;
    // A failed receive ends the wait, except under an active backoff: the
    // kernel answers every send to a closed port at once, and the resends
    // would then go out without a pause. It is remembered until the wait
    // is over.
    if (!backoff_.active()) return expire(at, false);
    refused_ = refused_ || error == std::errc::connection_refused;
    if (at >= deadline()) expire(at, refused_);
}

bool StopAndWaitSender::on_send_error(const std::system_error& error) {
    if (phase_ == Phase::failed) return true;  // the ERROR's receiver may be gone; the send ends either way
    if (phase_ != Phase::fin) return false;
    // Most likely the receiver's port is closed: it got the last DATA and
    // left, its answer to the FIN lost or overtaken.
    outstanding_ = false;
    observer_.fin_not_sent(error.what());
    phase_ = Phase::done;
    return true;
}

void StopAndWaitSender::acked(double at) {
    outstanding_ = false;
    if (phase_ == Phase::fin) {
        observer_.fin_acked();
        phase_ = Phase::done;
        return;
    }
    observer_.acked(pos_, pos_);
    if (backoff_.samples(sent_at_, tries_ > 0)) {
        rtt_.update(at - sent_at_);
        observer_.round_trip(at - sent_at_, rtt_.timeout());
    }
    answered_ = true;
    backoff_.arm(at);
    ++pos_;
    loaded_ = false;
    settle();
}

// The receiver has just shown the proof: what went out before without it
// was dropped, and goes again at once, with it.
void StopAndWaitSender::proof_shown() {
    outstanding_ = false;
    // Before a start, whose chunks before it are hashed at once.
    hash_as_requested(source_, proof_, offered_);
    const StartRequest start = requested_start(source_, proof_, offered_);
    if (start.refusal) {
        observer_.request_refused(*start.refusal);
        error_datagram_ = create_error_packet(*start.refusal, proof_.outgoing());
        fail(std::make_exception_ptr(RequestRefused(*start.refusal)));
        return;
    }
    if (start.chunk) observer_.resumed(static_cast<std::uint64_t>(*start.chunk) * MAX_PAYLOAD, *start.chunk);
    // Every chunk went out already: a start can only be checked, and the
    // FIN goes again, with the proof. The proof is shown all the same,
    // for those who keep the record.
    if (phase_ == Phase::fin) {
        observer_.proof_shown(0);
        return;
    }
    if (start.chunk) {
        // The receiver kept what it has: the transfer starts over at the
        // chunk it named, numbered 0.
        source_.restart_at(*start.chunk);
        total_ = source_.total();
        pos_ = 0;
        loaded_ = false;
        observer_.proof_shown(0);
        return;
    }
    cause_ = Cause::proof;
    observer_.proof_shown(1);
}

void StopAndWaitSender::expire(double at, bool refused) {
    outstanding_ = false;
    if (phase_ == Phase::fin) {
        if (refused) {
            // The receiver got the last DATA and left, its answer to the
            // FIN lost or overtaken, as when the send itself fails.
            observer_.fin_port_closed();
            phase_ = Phase::done;
            return;
        }
        ++fin_tries_;
        backoff_.expired(at);
        return;
    }
    ++tries_;
    backoff_.expired(at);
    observer_.expired(pos_, tries_, wait_, backoff_.active() ? std::nullopt : std::optional<int>(limit_));
    cause_ = Cause::expiry;
    settle();
}

// ---------------------------------------------------------------------------
// Time

std::span<const ByteView> StopAndWaitSender::poll(double at) {
    out_.clear();
    if (phase_ == Phase::failed) {
        if (!error_datagram_.empty() && !error_sent_) {
            error_sent_ = true;
            emit(error_datagram_);
        }
        return out_;
    }
    if (phase_ == Phase::done || outstanding_) return out_;
    if (phase_ == Phase::fin) {
        fin(at);
    } else {
        next(at);
    }
    return out_;
}

// The chunk due: read when it first goes, checked against the limits, told,
// paced, sent.
void StopAndWaitSender::next(double at) {
    if (!announced_) {
        if (pos_ >= total_) {
            phase_ = Phase::fin;
            fin_limit_ = answered_ ? settings_.max_retries : settings_.policy.unanswered_limit;
            fin(at);
            return;
        }
        if (!loaded_) {
            size_ = source_.next(std::span(buffer_).subspan(HEADER_SIZE));
            loaded_ = true;
            tries_ = 0;
            limit_ = answered_ ? settings_.max_retries : settings_.policy.unanswered_limit;
            cause_ = Cause::first;
        }
        // Under an active backoff only silence ends the send; otherwise the
        // tries do.
        if (backoff_.active()) {
            if (backoff_.gone(at)) return fail(std::make_exception_ptr(receiver_gone(settings_.silence_limit)));
        } else if (tries_ >= limit_) {
            return fail(std::make_exception_ptr(undelivered(pos_ % 2, limit_)));
        }
        observer_.transmitting(pos_, total_, size_);
        if (cause_ == Cause::first) {
            observer_.sent(pos_, pos_);
        } else if (cause_ == Cause::expiry) {
            observer_.resent(pos_, ResendCause::timeout, tries_, !backoff_.active());
        }
        announced_ = true;
    }
    if (pacer_.paced()) {
        // One pause at most: what is left after it is carried.
        if (!held_ && pacer_.next_send(at) - at >= PACE_SLEEP) {
            held_ = true;
            return;
        }
        pacer_.spend(at, HEADER_SIZE + size_);
    }
    transmit(at);
}

void StopAndWaitSender::transmit(double at) {
    // Sealed at every send: the receiver may have shown the proof meanwhile.
    emit(seal_data_packet(std::span(buffer_).first(HEADER_SIZE + size_), pos_ % 2, proof_.outgoing()));
    announced_ = false;
    held_ = false;
    await(at);
}

// The FIN goes out up to the retry limit (and once more when the receiver
// shows the proof meanwhile), each followed by a wait of the RTO for its
// ACK; under an active backoff, with its waits, until the receiver has been
// silent for its limit. A FIN never answered ends the send all the same:
// every DATA was acknowledged, so only the receiver's answer is missing.
void StopAndWaitSender::fin(double at) {
    if (backoff_.active() ? backoff_.gone(at) : fin_tries_ >= fin_limit_) {
        phase_ = Phase::done;
        return;
    }
    observer_.fin_sent();
    const auto digest = fin_digest(source_, proof_, offered_);
    fin_datagram_ = create_fin_packet(0, proof_.outgoing(), digest ? digest->bytes() : ByteView{});
    emit(fin_datagram_);
    await(at);
}

void StopAndWaitSender::await(double at) {
    sent_at_ = at;
    wait_ = backoff_.wait(rtt_.timeout(), at);
    untouched_ = true;
    refused_ = false;
    outstanding_ = true;
}

std::optional<double> StopAndWaitSender::pause(double at) const {
    if (!held_ || finished()) return std::nullopt;
    return std::max(0.0, pacer_.next_send(at) - at);
}

double StopAndWaitSender::wait(double at) const {
    if (!outstanding_) return 0;
    if (untouched_) return wait_;
    return std::max(0.0, deadline() - at);
}

}  // namespace ft
