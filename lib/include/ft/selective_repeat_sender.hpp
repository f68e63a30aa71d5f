// Selective repeat's sending side as a state machine without I/O: events
// and the time go in (a datagram from the receiver, the passing of time, a
// failed receive or send), datagrams to send and the next deadline come
// out. It owns no socket, reads no clock and never sleeps, so a simulated
// network drives it exactly as a real one does; a driver (SelectiveRepeat's
// send, a test's simulator) owns the socket, the clock and the waiting.
//
// The driver's loop: send what poll() returns until it returns nothing;
// stop once finished(); wait for datagrams at most wait(now) seconds; hand
// each one from the receiver's address to on_datagram(); go round again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <system_error>
#include <vector>

#include "ft/backoff.hpp"
#include "ft/chunks.hpp"
#include "ft/congestion.hpp"
#include "ft/delivery_rate.hpp"
#include "ft/inbox.hpp"
#include "ft/loss_detector.hpp"
#include "ft/pacer.hpp"
#include "ft/packet.hpp"
#include "ft/proof.hpp"
#include "ft/protocol_options.hpp"
#include "ft/round_trip.hpp"
#include "ft/rtt.hpp"
#include "ft/send_events.hpp"
#include "ft/send_window.hpp"

namespace ft {

class SelectiveRepeatSender {
public:
    enum class Phase {
        waiting,      // nothing acknowledged yet: the peer may never have asked
        sending,      // the window moves
        backing_off,  // expiries without an ACK between them: the oldest datagram probes
        fin,          // every chunk acknowledged: the FIN asks for the end
        done,         // the FIN phase is over
        failed,       // failure() says why
    };

    struct Settings {
        SendPolicy policy{};
        double silence_limit = 30.0;  // under the outage policy
        int max_retries = 20;
        // Seeds the choice of the datagrams held back (see below); absent:
        // from the system's entropy, so that a peer cannot predict it.
        std::optional<std::uint32_t> seed{};
        // What the transfers to the same host share; none: this one is on
        // its own. It outlives the send.
        PathShare* path = nullptr;
    };

    // Datagrams the driver takes per receive: a batch, all handed over
    // before the next poll.
    static constexpr std::size_t BATCH = Inbox::CAPACITY;

    // Sends `source` (its chunks from the current one on) as `offered` in the
    // acceptance allows. `rtt` is the protocol object's timer state, which
    // outlives the send; `observer` hears what happens. `at`: the time now.
    SelectiveRepeatSender(ChunkSource& source, const Offer& offered, const Settings& settings, RttEstimator& rtt,
                          SendObserver& observer, double at);

    // A datagram from the receiver's address (anyone else's is the driver's
    // to drop), at `at`.
    void on_datagram(ByteView data, double at);
    // A receive failed at `at` with `error` (not a timeout): the kernel may
    // be telling that the receiver's port is closed.
    void on_receive_error(const std::error_code& error, double at);
    // What poll() returned could not be sent. True when that ends nothing
    // (the FIN phase ends normally: the receiver may be gone with every
    // chunk; an ERROR's receiver may be gone too); false when the driver
    // must fail the send with `error`.
    bool on_send_error(const std::system_error& error);

    // What is due at `at`: expiries, the window's new datagrams as the pace
    // allows, the FIN. Views valid until the next call on this object;
    // empty when nothing is due.
    std::span<const ByteView> poll(double at);
    // How long the driver may wait at `at` for datagrams before poll() has
    // something to do, in whole timer ticks where it can.
    double wait(double at) const;

    Phase phase() const { return phase_; }
    bool finished() const { return phase_ == Phase::done || phase_ == Phase::failed; }
    // What ended a failed send: DeliveryFailed or RequestRefused.
    std::exception_ptr failure() const { return failure_; }
    // What the receiver's word asked, once heard.
    WordRequest request() const { return proof_.request(); }
    // Chunks this send carries, after any start the receiver asked for.
    std::size_t total() const { return total_; }

private:
    bool in_data_phase() const { return phase_ == Phase::waiting || phase_ == Phase::sending || phase_ == Phase::backing_off; }
    double rto() const;
    std::size_t budget(double at);
    void fill(double at);
    void expire(double at);
    void take_ack(const PacketView& p, double at);
    RoundTrip::Feeds timed_by(const SentRecord& acked) const;
    void record_sent(std::size_t first, std::size_t end, double at);
    void proof_shown(double at);
    std::optional<std::size_t> start_requested();
    void resend(std::size_t pos, ResendCause cause, int tries);
    void resend_found();
    void fin(double at);
    void fin_expired(double at);
    void fail(std::exception_ptr why);
    void violation(std::size_t pos);
    void release_held(double at);
    bool may_hold() const;
    void set_pace();
    template <typename Event>
    void congestion(Event&& event);
    void emit(ByteView datagram);
    void emit_copy(ByteView datagram);

    ChunkSource& source_;
    const Offer offered_;
    const Settings settings_;
    SendObserver& observer_;

    Phase phase_ = Phase::waiting;
    std::exception_ptr failure_;
    std::size_t total_;
    ReceiverProof proof_;
    std::size_t capacity_;
    SendWindow window_;
    RoundTrip round_trip_;
    LossDetector loss_;
    LossDetector::Resends found_;  // what the detector found lost, before the limits apply
    std::size_t agreed_ = WINDOW_SIZE;
    std::optional<CongestionControl> cc_;
    DeliveryRate delivery_;  // congestion control's samples
    Pacer pacer_;
    Backoff backoff_;
    bool answered_;
    bool held_ = false;             // resends waited for the pace
    bool blocked_by_pace_ = false;  // new datagrams did
    std::vector<std::size_t> again_;  // sent again as they are once the proof is shown
    // Under congestion control, what the ACK-driven rules may resend: each
    // new ACK earns RESENDS_PER_ACK, up to the window, so that a peer that
    // acknowledges little gets little, however much it leaves outstanding.
    static constexpr std::size_t RESENDS_PER_ACK = 1;
    std::size_t resend_credit_ = WINDOW_SIZE;
    // A retransmission timeout under congestion control sends one probe;
    // the rest waits for its answer until this time.
    std::optional<double> probe_until_;
    // Now and then, under congestion control, one new datagram is held back
    // for a round trip while later ones go: a real receiver cannot
    // acknowledge it before it is sent, and one that does acknowledges
    // what it never received, to draw more than the path carries.
    // Between two, at random, HOLD_EVERY to twice that, or four windows to
    // eight: what the receiver reorders meanwhile stays a small share of
    // what it gets.
    static constexpr std::size_t HOLD_EVERY = 64;
    std::size_t hold_interval();
    std::minstd_rand hold_random_;
    std::size_t next_hold_ = HOLD_EVERY;
    std::optional<std::size_t> held_back_;
    double held_until_ = 0;

    // Resends decided since the last poll, which sends them.
    struct Due {
        std::size_t pos;
        ResendCause cause;
        int tries;
    };
    std::vector<Due> due_;

    // The FIN phase.
    std::uint16_t fin_seq_ = 0;
    int fin_tries_ = 0;
    std::optional<double> fin_sent_at_;
    bool fin_due_ = true;
    bool port_closed_ = false;
    bool error_sent_ = false;

    // What poll() returns: fresh datagrams as views of the window's kept
    // buffers, the rest as copies.
    std::vector<ByteView> out_;
    std::vector<Bytes> copies_;
    std::size_t copies_used_ = 0;
    Bytes fin_datagram_;
    Bytes error_datagram_;
};

}  // namespace ft
