/*
 * Hands out one share per client host, held weakly so that it ends with its last user.
 */
#include "path_table.hpp"

namespace app {

std::shared_ptr<ft::PathShare> PathTable::share(const ft::Endpoint& client) {
    // Swept before the lookup: a newly made entry counts as expired and would be erased while
    // `known` refers to it.
    if (paths_.size() >= bound_) std::erase_if(paths_, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<ft::PathShare>& known = paths_[client.host_key()];
    if (auto path = known.lock()) return path;
    auto path = std::make_shared<ft::PathShare>();
    known = path;
    return path;
}

}  // namespace app
