// Who may ask serve for how much: clients are grouped by network (an IPv4
// address or an IPv6 prefix, since one host of IPv6 holds a whole /64), and
// each network's requests pass a token bucket. A request beyond the bucket
// gets no answer at all, so a flood of forged requests neither reaches its
// victim nor fills the log; drops are counted and reported once per interval.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "ft/net.hpp"

namespace app {

// A client's network: its address cut to the prefix of its family (a mapped
// IPv4 address counts as IPv4).
struct Network {
    std::array<std::uint8_t, 16> address{};  // IPv4 in its mapped form
    int prefix = 0;                           // bits of `address` that count, mapped ones included
    std::uint32_t scope = 0;

    // "192.0.2.7", "192.0.2.0/24", "2001:db8::/64".
    std::string to_string() const;
    friend auto operator<=>(const Network&, const Network&) = default;
};

// `ipv4_prefix` 0..32 and `ipv6_prefix` 0..128 bits.
Network network_of(const ft::Endpoint& client, int ipv4_prefix, int ipv6_prefix);

class Admission {
public:
    struct Limits {
        double rate = 20;     // requests a second each network may make, lasting
        double burst = 60;    // requests it may make at once
        double report_every = 10;  // seconds between two reports of one network's drops
        std::size_t max_networks = 1 << 16;  // networks tracked; the quietest are forgotten first
    };
    // `report`: told a network and how many of its requests were dropped.
    using Report = std::function<void(const Network&, std::uint64_t dropped, double seconds)>;

    Admission(Limits limits, Report report) : limits_(limits), report_(std::move(report)) {}

    // True when a request of `net` at `now` (seconds, monotonic) may be
    // answered; false counts it as dropped.
    bool admit(const Network& net, double now);
    // Reports the drops whose interval has ended (all of them when `all`),
    // and forgets networks whose bucket has filled again.
    void tick(double now, bool all = false);

private:
    struct Bucket {
        double tokens;
        double at;  // when `tokens` was computed
        std::uint64_t dropped = 0;
        double first_drop = 0;
    };

    Limits limits_;
    Report report_;
    std::map<Network, Bucket> buckets_;
};

}  // namespace app
