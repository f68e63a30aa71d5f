// What a protocol object is made with: how its senders treat a peer, its
// reception's limits, and where it reads the time.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "ft/reorder_window.hpp"

namespace ft {

class SendObserver;
class PathShare;

// A monotonic clock in seconds. Protocols read time only through it, so tests
// can move time by hand.
using Clock = std::function<double()>;
double monotonic_seconds();

// How the senders treat a peer. The defaults suit a peer that asked for the
// file itself; a server that cannot trust a request's source address tightens
// them.
struct SendPolicy {
    // Until the peer acknowledges something, only the first DATA is out, and
    // the transfer fails once it has gone out this many times without an
    // answer; 0 sends a whole window at once with the usual retries.
    int unanswered_limit = 0;
    // Selective repeat: resend a datagram at once when three datagrams sent
    // after it have been acknowledged, instead of waiting for its timer (it
    // still counts against its retries).
    bool fast_retransmit = false;
    // Once the peer has answered, ride out an outage or a paused peer (see
    // Backoff): consecutive expiries double the wait before the next resend,
    // selective repeat resends only its oldest datagram until an ACK comes
    // back, and a send (the FIN phase too) is given up only after
    // silence_limit() seconds without an ACK, not after MAX_RETRIES tries.
    bool ride_out_outages = false;
    // Bytes a second the sender sends at most, resends included; 0: no cap.
    // A ceiling on congestion control's pace, applied by the same pacer.
    double max_rate = 0;
};

// What a protocol object is made with; it keeps them for its whole life.
struct ProtocolOptions {
    // What the protocol's logger is told, at debug level: 0 nothing; 1 what
    // changes in a transfer (-v: the window, the proof, the FIN, resends in
    // summary); 2 every datagram as well (-vv). `true` stands for 1.
    int verbose = 0;
    SendPolicy send_policy{};
    // Seconds of silence from the sender after which a reception gives up;
    // absent: the protocol's own default.
    std::optional<double> silence_limit{};
    // Selective repeat: the most datagrams a reception holds for reordering
    // (WINDOW_SIZE..MAX_OFFERED_WINDOW), asked of a sender whose acceptance
    // offered a window and a proof; any other sender gets the fixed window.
    std::size_t receive_window = WINDOW_SIZE;
    // Where the object reads the time; tests move it by hand.
    Clock clock = monotonic_seconds;
    // Hears every send of the object, beside its trace: what it sends,
    // resends, samples and ends with (tests count these here, not in the
    // trace's text). The caller keeps it alive while the object sends; it
    // is called on the sending thread.
    SendObserver* observer = nullptr;
    // Selective repeat: what the transfers to the same host share for
    // congestion control (see PathShare); none: each send is on its own.
    // The caller keeps it alive while the object sends.
    PathShare* path = nullptr;
};

}  // namespace ft
