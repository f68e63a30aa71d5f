// serve's running transfers, one per client address, and the rules for a
// slot: a cap on transfers at once, on those of one client network and on
// those of one site, and a full table makes room by evicting the transfer
// that gives way first (eviction.hpp). An evicted or finished transfer
// keeps its socket and file until its worker is joined, so the table holds
// at most MAX_ENDING of them beyond the cap: a flood that evicts faster
// than workers end is refused instead of running the process out of
// descriptors. The dispatcher alone calls the table; each transfer's worker
// shares its Transfer through the atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "admission.hpp"
#include "eviction.hpp"
#include "ft/net.hpp"
#include "ft/packet.hpp"
#include "ft/path_share.hpp"
#include "ft/protocol.hpp"
#include "strays.hpp"

namespace app {

struct Transfer final : ft::SendObserver {
    ft::Endpoint client;
    Network network;
    Network site;
    std::string name;  // as the client sent it
    std::string shown;  // how logs show it: through escape_control
    std::string protocol;
    ft::Bytes accept;  // the ACK, sent again for a repeated HANDSHAKE
    ft::Offer offer;   // what `accept` offered
    std::optional<std::uint32_t> proof;  // the value offered in `accept`
    // The word that committed a transfer accepted without a slot: the
    // dispatcher took it, and the sender hears it first.
    ft::Bytes word;
    double started = 0;
    // The client has acknowledged something.
    std::atomic<bool> answered{false};
    // The client has shown the proof: it read our acceptance, so it is no
    // forged address.
    std::atomic<bool> proven{false};
    // Progress (see eviction.hpp): how often, and when last.
    std::atomic<std::uint64_t> moves{0};
    std::atomic<double> moved_at{0};
    // Its slot went to a newer request: the worker ends at its next wake.
    std::atomic<bool> evicted{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> repeated{false};  // a repeated HANDSHAKE was answered
    // Where the worker hands what others sent to its socket (see strays.hpp),
    // and the address they were sent to; none: they are dropped.
    std::shared_ptr<StrayBox> strays;
    ft::Endpoint asked_at;
    // What the transfers to the client's host share for congestion control,
    // kept while this one lasts.
    std::shared_ptr<ft::PathShare> path;
    std::thread worker;

    // Whether a HANDSHAKE from the client repeats the one this transfer
    // serves (the client missed our ACK, and gets it again): so while it has
    // acknowledged nothing and the slot is still its own. Otherwise it is a
    // new request, served at the client's next try once this one has ended.
    bool handshake_is_repeat() const { return !answered && !evicted; }
    // True the first time only: one repeat per transfer is answered, so a
    // forged address asking again and again draws one acceptance more.
    bool take_repeat() { return !repeated.exchange(true); }
    // Records progress at `now`.
    void moved(double now) {
        moved_at = now;
        ++moves;
    }
    // The sender's reports keep the record: it has parsed what the client
    // sent, so serve need not parse it again. A new position acknowledged
    // is an answer and progress.
    void acked(std::size_t, std::size_t) override {
        answered = true;
        moved(ft::monotonic_seconds());
    }
    // The first proof shown is progress too; a word's was counted when the
    // dispatcher took it.
    void proof_shown(std::size_t) override {
        if (proven.exchange(true)) return;
        answered = true;
        moved(ft::monotonic_seconds());
    }
    // An empty file's client acknowledges the FIN alone.
    void fin_acked() override { answered = true; }
    Holder holder() const { return {proven, started, moves, moved_at}; }
};

// Transfers that may be ending (evicted or finished, not yet joined) beside
// the running ones; serve's start-up check of descriptors leaves room for them.
constexpr std::size_t MAX_ENDING = 4;

class TransferTable {
public:
    // At most `max_transfers` at once, `max_per_network` of them from one
    // client network, `max_per_site` from one site, and `max_ending` more
    // that have not yet ended.
    TransferTable(std::size_t max_transfers, std::size_t max_per_network, std::size_t max_ending = MAX_ENDING,
                  std::size_t max_per_site = SIZE_MAX)
        : max_transfers_(max_transfers),
          max_per_network_(max_per_network),
          max_ending_(max_ending),
          max_per_site_(max_per_site) {}

    // The transfer of `client` that has not finished (evicted ones
    // included, until their worker ends), or null; a finished one is reaped
    // first, so that the client's next request starts a new transfer.
    Transfer* running(const ft::Endpoint& client);

    // Makes room for one more transfer of `network` (and of `site`, when
    // given) for `asker` at time `now` (on the clock of Transfer::moved_at):
    // true when a slot is free or the transfer that gives way first gave
    // up its own (marked evicted); false when the network or the site has
    // its share, no transfer gives way, or the transfers still ending fill
    // the room beyond the cap. The last place for an ending transfer is kept
    // for a `quiet` network's request (see Admission::Verdict) and for a
    // proven one, so that a flood evicting as fast as it may cannot keep out
    // a client that asks now and then.
    bool make_room(const Network& network, double now, bool quiet = false, Asker asker = Asker::unproven,
                   const Network* site = nullptr);

    // Whether a proven request of `network` (and `site`) could have a slot
    // now or within a few seconds of waiting (see may_give_way), so that a
    // client refused by make_room for an unproven request is worth an
    // acceptance that holds no slot. Evicts nothing.
    bool may_make_room(const Network& network, const Network* site, double now) const;

    // Takes `t`, whose worker runs, under its client's address.
    void add(std::shared_ptr<Transfer> t);

    // Joins the workers that have finished and forgets their transfers.
    void reap();

    // Waits for every worker to end.
    void join_all();

    // Transfers held, finished ones not yet reaped included.
    std::size_t size() const { return transfers_.size(); }

private:
    // The running transfers, and whether `network` or `site` has its share.
    struct Count {
        std::size_t running = 0;
        bool at_share = false;
    };
    Count count(const Network& network, const Network* site) const;

    std::size_t max_transfers_;
    std::size_t max_per_network_;
    std::size_t max_ending_;
    std::size_t max_per_site_;
    std::map<ft::Endpoint, std::shared_ptr<Transfer>> transfers_;
};

}  // namespace app
