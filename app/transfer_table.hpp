// serve's running transfers, one per client address, and the rules for a
// slot: a cap on transfers at once and on those of one client network, and
// a full table makes room by evicting, of the transfers whose client has
// not shown the transfer's proof (which may be a forged address), the one
// silent longest, never one silent for less than a first timeout. An
// evicted or finished transfer keeps its socket and file until
// its worker is joined, so the table holds at most MAX_ENDING of them beyond
// the cap: a flood that evicts faster than workers end is refused instead of
// running the process out of descriptors. The dispatcher alone calls the
// table; each transfer's worker shares its Transfer through the atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "admission.hpp"
#include "ft/net.hpp"
#include "ft/packet.hpp"
#include "ft/protocol.hpp"

namespace app {

struct Transfer {
    ft::Endpoint client;
    Network network;
    std::string name;  // as the client sent it
    std::string shown;  // how logs show it: through escape_control
    std::string protocol;
    ft::Bytes accept;  // the ACK, sent again for a repeated HANDSHAKE
    std::optional<std::uint32_t> proof;  // the value offered in `accept`
    double started = 0;
    // The client has acknowledged something.
    std::atomic<bool> answered{false};
    // The client has shown the proof: it read our acceptance, so it is no
    // forged address, and no newcomer takes its slot.
    std::atomic<bool> proven{false};
    // When the client last acknowledged something (`started` until then).
    std::atomic<double> heard_at{0};
    // Its slot went to a newer request: the worker ends at its next wake.
    std::atomic<bool> evicted{false};
    std::atomic<bool> finished{false};
    std::thread worker;

    // Whether a HANDSHAKE from the client repeats the one this transfer
    // serves (the client missed our ACK, and gets it again): so while it has
    // acknowledged nothing and the slot is still its own. Otherwise it is a
    // new request, served at the client's next try once this one has ended.
    bool handshake_is_repeat() const { return !answered && !evicted; }
};

// Transfers that may be ending (evicted or finished, not yet joined) beside
// the running ones; serve's start-up check of descriptors leaves room for them.
constexpr std::size_t MAX_ENDING = 4;

// A transfer keeps its slot while its client has been silent less than
// this: no client on a path the timeout is meant for answers later than
// that, at first or while it answers.
constexpr double MIN_SILENCE_TO_EVICT = ft::BaseProtocol::INITIAL_TIMEOUT;

class TransferTable {
public:
    // At most `max_transfers` at once, `max_per_network` of them from one
    // client network, and `max_ending` more that have not yet ended.
    TransferTable(std::size_t max_transfers, std::size_t max_per_network, std::size_t max_ending = MAX_ENDING)
        : max_transfers_(max_transfers), max_per_network_(max_per_network), max_ending_(max_ending) {}

    // The transfer of `client` that has not finished (evicted ones
    // included, until their worker ends), or null; a finished one is reaped
    // first, so that the client's next request starts a new transfer.
    const Transfer* running(const ft::Endpoint& client);

    // Makes room for one more transfer of `network` at time `now` (on the
    // clock of Transfer::heard_at): true when a slot is free or the transfer
    // without proof silent longest, for at least MIN_SILENCE_TO_EVICT, gave
    // up its own (marked evicted); false when the network has its share,
    // every slot's client has shown proof or answered lately, or the
    // transfers still ending fill the room beyond the cap. The last
    // place for an ending transfer is kept for a `quiet` network's request
    // (see Admission::Verdict), so that a flood evicting as fast as it may
    // cannot keep out a client that asks now and then.
    bool make_room(const Network& network, double now, bool quiet = false);

    // Takes `t`, whose worker runs, under its client's address.
    void add(std::shared_ptr<Transfer> t);

    // Joins the workers that have finished and forgets their transfers.
    void reap();

    // Waits for every worker to end.
    void join_all();

    // Transfers held, finished ones not yet reaped included.
    std::size_t size() const { return transfers_.size(); }

private:
    std::size_t max_transfers_;
    std::size_t max_per_network_;
    std::size_t max_ending_;
    std::map<ft::Endpoint, std::shared_ptr<Transfer>> transfers_;
};

}  // namespace app
