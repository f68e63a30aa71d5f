// serve's running transfers, one per client address, and the rules for a
// slot: a cap on transfers at once and on those of one client network, and
// a full table makes room by evicting its oldest transfer whose client has
// acknowledged nothing (which may be a forged address), never one that
// answers nor one too young to have answered. An evicted or finished transfer keeps its socket and file until
// its worker is joined, so the table holds at most MAX_ENDING of them beyond
// the cap: a flood that evicts faster than workers end is refused instead of
// running the process out of descriptors. The dispatcher alone calls the
// table; each transfer's worker shares its Transfer through the atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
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
    std::string shown;  // how logs show it: control characters escaped
    std::string protocol;
    ft::Bytes accept;  // the ACK, sent again for a repeated HANDSHAKE
    double started = 0;
    // The client has acknowledged something: it is no forged address.
    std::atomic<bool> answered{false};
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

// A silent transfer keeps its slot this long: no client on a path the timeout is meant for can answer sooner.
constexpr double MIN_AGE_TO_EVICT = ft::BaseProtocol::INITIAL_TIMEOUT;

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
    // clock of Transfer::started): true when a slot is free or the oldest
    // silent transfer at least MIN_AGE_TO_EVICT old gave up its own (marked
    // evicted); false when the network has its share, every slot's client
    // answers or is too young to have answered, or the transfers still
    // ending fill the room beyond the cap. The last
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
