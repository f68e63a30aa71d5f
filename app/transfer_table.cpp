#include "transfer_table.hpp"

namespace app {

namespace {

void join(Transfer& t) {
    if (t.worker.joinable()) t.worker.join();
}

}  // namespace

const Transfer* TransferTable::running(const ft::Endpoint& client) {
    const auto found = transfers_.find(client);
    if (found == transfers_.end()) return nullptr;
    if (!found->second->finished) return found->second.get();
    join(*found->second);
    transfers_.erase(found);
    return nullptr;
}

bool TransferTable::make_room(const Network& network, double now, bool quiet) {
    std::size_t total = 0, mine = 0;
    Transfer* most_silent = nullptr;
    for (const auto& [_, t] : transfers_) {
        if (t->finished || t->evicted) continue;
        ++total;
        mine += t->network == network;
        const double heard_at = t->heard_at;
        const bool evictable = !t->proven && now - heard_at >= MIN_SILENCE_TO_EVICT;
        if (evictable && (!most_silent || heard_at < most_silent->heard_at)) most_silent = t.get();
    }
    if (mine >= max_per_network_) return false;
    // Whatever the table holds keeps its descriptors until it is reaped.
    const std::size_t room = max_transfers_ + max_ending_ - (quiet || max_ending_ == 0 ? 0 : 1);
    if (transfers_.size() >= room) return false;
    if (total < max_transfers_) return true;
    // Every slot is taken: silent clients, who may be forged addresses (a
    // blind one can send an ACK 0 too), must not keep out one that answers.
    if (!most_silent) return false;
    most_silent->evicted = true;
    return true;
}

void TransferTable::add(std::shared_ptr<Transfer> t) {
    const ft::Endpoint client = t->client;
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
    for (auto& [_, t] : transfers_) join(*t);
}

}  // namespace app
