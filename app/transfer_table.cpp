/*
 * Keeps the map from client address to transfer and decides whether another one fits. Eviction
 * only sets a flag: the slot is free at once, but the entry stays in the map until its worker has
 * finished and running() or reap() joins it. So slots are counted by flags, and held descriptors
 * by the map's size.
 */
#include "transfer_table.hpp"

#include <vector>

namespace app {

namespace {

void join(Transfer& t) {
    if (t.worker.joinable()) t.worker.join();
}

bool holds_slot(const Transfer& t) { return !t.finished && !t.evicted; }

}  // namespace

Transfer* TransferTable::running(const ft::Endpoint& client) {
    const auto found = transfers_.find(client);
    if (found == transfers_.end()) return nullptr;
    if (!found->second->finished) return found->second.get();
    // The worker sets `finished` as its last step, so this join is brief.
    join(*found->second);
    transfers_.erase(found);
    return nullptr;
}

TransferTable::Count TransferTable::count(const Network& network, const Network* site) const {
    Count c;
    std::size_t mine = 0, site_mine = 0;
    for (const auto& [_, t] : transfers_) {
        if (!holds_slot(*t)) continue;
        ++c.running;
        mine += t->network == network;
        site_mine += site && t->site == *site;
    }
    // Evicted transfers no longer count towards either share, though they still occupy the map.
    c.at_share = mine >= max_per_network_ || (site && site_mine >= max_per_site_);
    return c;
}

bool TransferTable::make_room(const Network& network, double now, bool quiet, Asker asker, const Network* site) {
    const Count c = count(network, site);
    if (c.at_share) return false;
    // Whatever the table holds keeps its descriptors until it is reaped.
    const bool last_place = quiet || asker == Asker::proven || max_ending_ == 0;
    // With 8 slots and 4 ending places, an ordinary request is refused from 11 entries, a quiet or
    // proven one from 12. With no ending places nothing is held back, or the last slot could never
    // be used.
    if (transfers_.size() >= max_transfers_ + max_ending_ - (last_place ? 0 : 1)) return false;
    if (c.running < max_transfers_) return true;
    // Every slot is taken: one that does not move must not keep out a
    // client that waits.
    std::vector<Transfer*> running;
    std::vector<Holder> holders;
    for (const auto& [_, t] : transfers_) {
        if (!holds_slot(*t)) continue;
        running.push_back(t.get());
        holders.push_back(t->holder());
    }
    // `first` indexes `holders`, so both vectors must be filled in step.
    const auto first = first_to_give_way(holders, asker, now);
    if (!first) return false;
    running[*first]->evicted = true;
    return true;
}

bool TransferTable::may_make_room(const Network& network, const Network* site, double now) const {
    const Count c = count(network, site);
    if (c.at_share) return false;
    if (c.running < max_transfers_) return true;  // ending transfers fill the room: they end soon
    for (const auto& [_, t] : transfers_)
        if (holds_slot(*t) && may_give_way(t->holder(), now)) return true;
    return false;
}

void TransferTable::add(std::shared_ptr<Transfer> t) {
    const ft::Endpoint client = t->client;
    // An entry already under this address would be replaced without a join, so running() must have
    // returned null for it first.
    transfers_[client] = std::move(t);
}

void TransferTable::reap() {
    for (auto it = transfers_.begin(); it != transfers_.end();) {
        if (it->second->finished) {
            join(*it->second);
            it = transfers_.erase(it);
        } else {
            ++it;
        }
    }
}

void TransferTable::join_all() {
    // Asks no worker to stop and erases nothing.
    for (auto& [_, t] : transfers_) join(*t);
}

}  // namespace app
