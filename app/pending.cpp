#include "pending.hpp"

namespace app {

void PendingRequests::trim(double now) {
    while (!order_.empty()) {
        const auto& [client, issued] = order_.front();
        const auto found = by_client_.find(client);
        const bool current = found != by_client_.end() && found->second.issued == issued;
        if (current && now - issued < lifetime_ && by_client_.size() < max_) break;
        if (current) by_client_.erase(found);
        order_.pop_front();
    }
}

void PendingRequests::add(const ft::Endpoint& client, Pending p) {
    trim(p.issued);
    // Replaced requests leave stale entries behind; a client asking again
    // and again must not grow the queue past a few times the table.
    if (order_.size() >= 4 * max_) {
        std::erase_if(order_, [&](const auto& entry) {
            const auto found = by_client_.find(entry.first);
            return found == by_client_.end() || found->second.issued != entry.second;
        });
    }
    order_.emplace_back(client, p.issued);
    by_client_[client] = std::move(p);
}

const Pending* PendingRequests::find(const ft::Endpoint& client, double now) {
    const auto found = by_client_.find(client);
    if (found == by_client_.end()) return nullptr;
    if (now - found->second.issued >= lifetime_) {
        by_client_.erase(found);
        return nullptr;
    }
    return &found->second;
}

}  // namespace app
