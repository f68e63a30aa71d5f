// Stop-and-wait's sending side as a state machine without I/O, shaped as
// SelectiveRepeatSender is: events and the time go in (a datagram from the
// receiver, the end of a wait, a failed receive or send), datagrams to send,
// the next wait and the pacing pauses come out. It owns no socket, reads no
// clock and never sleeps, so a simulated network drives it exactly as a real
// one does; a driver (StopAndWait's send, a test's simulator) owns the
// socket, the clock, the sleeping and the waiting.
//
// The driver's loop: send what poll() returns until it returns nothing;
// stop once finished(); while pause() says so, sleep that long without
// listening and poll again; otherwise wait for one datagram at most
// wait(now) seconds, and tell on_timeout() when none came, on_datagram()
// what the receiver's address sent, on_stray() of anyone else's, and
// on_receive_error() of a failed receive; go round again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "ft/backoff.hpp"
#include "ft/chunks.hpp"
#include "ft/pacer.hpp"
#include "ft/packet.hpp"
#include "ft/proof.hpp"
#include "ft/protocol_options.hpp"
#include "ft/rtt.hpp"
#include "ft/send_events.hpp"

namespace ft {

class StopAndWaitSender {
public:
    enum class Phase {
        waiting,      // nothing acknowledged yet: the peer may never have asked
        sending,      // one chunk at a time, each acknowledged before the next
        backing_off,  // under the outage policy, waits that ran out without an ACK between them
        fin,          // every chunk acknowledged: the FIN asks for the end
        done,         // the FIN phase is over
        failed,       // failure() says why
    };

    struct Settings {
        SendPolicy policy{};
        double silence_limit = 10.0;  // under the outage policy
        int max_retries = 20;
    };

    // One datagram per receive: whatever arrives behind an ACK is heard in
    // the wait after the next send, never before it.
    static constexpr std::size_t BATCH = 1;
    // A pacing debt shorter than this is carried rather than slept off: a
    // sleep lasts tens of microseconds past what it asks, which at tens of
    // MB/s is longer than a datagram's share, and one per datagram would
    // hold the rate far below the cap. Once the debt reaches it, it is paid
    // in one pause, so the rate over any stretch stays the cap's.
    static constexpr double PACE_SLEEP = 0.002;

    // Sends `source` (its chunks from the current one on) as `offered` in the
    // acceptance allows. `rtt` is the protocol object's timer state, which
    // outlives the send; `observer` hears what happens. `at`: the time now.
    StopAndWaitSender(ChunkSource& source, const Offer& offered, const Settings& settings, RttEstimator& rtt,
                      SendObserver& observer, double at);

    // A datagram from the receiver's address, at `at`.
    void on_datagram(ByteView data, double at);
    // A datagram from anyone else, at `at`: it says nothing, but a wait
    // whose deadline has passed meanwhile is over.
    void on_stray(double at);
    // The wait that wait() asked for went by without a datagram, at `at`.
    void on_timeout(double at);
    // A receive failed at `at` with `error` (not a timeout): the kernel may
    // be telling that the receiver's port is closed.
    void on_receive_error(const std::error_code& error, double at);
    // What poll() returned could not be sent. True when that ends nothing
    // (the FIN phase ends normally: the receiver may be gone with every
    // chunk; an ERROR's receiver may be gone too); false when the driver
    // must fail the send with `error`.
    bool on_send_error(const std::system_error& error);

    // What is due at `at`: the chunk's DATA (once, or again), the FIN, or
    // the ERROR of a refused request. Views valid until the next call on
    // this object; empty when nothing is due.
    std::span<const ByteView> poll(double at);
    // While a DATA waits for the pace: how long the driver sleeps, without
    // listening, before the next poll() sends it. Absent otherwise.
    std::optional<double> pause(double at) const;
    // How long the driver may wait at `at` for a datagram: what is left of
    // the wait for the ACK (the whole wait, as it was set, until something
    // arrives, so that a socket's timeout changes only with the RTO).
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
    // Why the datagram due goes out.
    enum class Cause { first, expiry, proof };

    bool in_data_phase() const { return phase_ == Phase::waiting || phase_ == Phase::sending || phase_ == Phase::backing_off; }
    void settle();
    void fail(std::exception_ptr why);
    void next(double at);
    void transmit(double at);
    void fin(double at);
    void await(double at);
    double deadline() const { return sent_at_ + wait_; }
    void acked(double at);
    void proof_shown();
    void expire(double at, bool refused);
    void emit(ByteView datagram) { out_.push_back(datagram); }

    ChunkSource& source_;
    const Offer offered_;
    const Settings settings_;
    RttEstimator& rtt_;
    SendObserver& observer_;

    Phase phase_ = Phase::waiting;
    std::exception_ptr failure_;
    std::size_t total_;
    ReceiverProof proof_;
    Backoff backoff_;
    Pacer pacer_;
    bool answered_;

    // The chunk at `pos_`, read once behind the header and resealed at
    // every send: the receiver may have shown the proof meanwhile.
    std::size_t pos_ = 0;
    Bytes buffer_;
    std::size_t size_ = 0;
    bool loaded_ = false;
    int tries_ = 0;  // expiries of this chunk's sends
    int limit_ = 0;
    Cause cause_ = Cause::first;
    bool announced_ = false;  // its send is decided, and told
    bool held_ = false;       // ...and waits for the pace

    // The wait for an ACK, of a DATA or of the FIN.
    bool outstanding_ = false;
    double sent_at_ = 0;
    double wait_ = 0;
    bool untouched_ = false;  // nothing arrived since the send
    bool refused_ = false;    // the kernel said the port is closed meanwhile

    // The FIN phase.
    int fin_tries_ = 0;
    int fin_limit_ = 0;
    Bytes fin_datagram_;

    Bytes error_datagram_;
    bool error_sent_ = false;
    std::vector<ByteView> out_;
};

}  // namespace ft
