// Acceptances sent without a slot, waiting for the client's word. The word
// carries no name, so serve keeps what the request asked (its text), the
// address it was asked at and what the acceptance offered, keyed by the
// client's address and port; never the proof's value, which the cookie
// derives again (cookie.hpp). Bounded: at most `max` requests, each for
// `lifetime` seconds, the oldest forgotten first, so that a flood of
// requests costs a table of fixed size and no slot, thread, socket or file.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <utility>

#include "ft/net.hpp"
#include "ft/packet.hpp"

namespace app {

struct Pending {
    ft::Endpoint server;  // the address and port asked, where everything comes from
    std::string request;  // the HANDSHAKE's text
    ft::Offer offer;      // what the acceptance offered, the proof's value left out
    double issued = 0;
};

class PendingRequests {
public:
    PendingRequests(std::size_t max, double lifetime) : max_(max), lifetime_(lifetime) {}

    // Keeps `p` for `client`, in place of an earlier one of its own.
    void add(const ft::Endpoint& client, Pending p);
    // The request of `client` still kept at `now`, or null.
    const Pending* find(const ft::Endpoint& client, double now);
    void erase(const ft::Endpoint& client) { by_client_.erase(client); }
    std::size_t size() const { return by_client_.size(); }

private:
    // Forgets what has expired at `now`, and the oldest beyond `max_ - 1`.
    void trim(double now);

    std::size_t max_;
    double lifetime_;
    std::map<ft::Endpoint, Pending> by_client_;
    std::deque<std::pair<ft::Endpoint, double>> order_;  // as added; stale entries are skipped
};

}  // namespace app
