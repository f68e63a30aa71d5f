// serve's table of what the transfers to each client host share for
// congestion control (ft::PathShare): a transfer gets its host's share, the
// same for every port of that host, made when the host has none under way.
#pragma once

#include <cstddef>
#include <map>
#include <memory>

#include "ft/address.hpp"
#include "ft/path_share.hpp"

namespace app {

class PathTable {
public:
    // Hosts whose transfers have all ended are dropped once there are
    // `bound` entries, so the table stays within about that many.
    explicit PathTable(std::size_t bound) : bound_(bound) {}

    // The share of `client`'s host; its transfers keep it alive.
    std::shared_ptr<ft::PathShare> share(const ft::Endpoint& client);
    std::size_t size() const { return paths_.size(); }

private:
    std::size_t bound_;
    std::map<ft::Endpoint::HostKey, std::weak_ptr<ft::PathShare>> paths_;
};

}  // namespace app
