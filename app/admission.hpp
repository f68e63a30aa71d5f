// Who may ask serve for how much: clients are grouped by network (an IPv4
// address or an IPv6 prefix, since one host of IPv6 holds a whole /64), and
// each network's requests pass a token bucket, then all networks' requests
// pass one more. A request beyond a bucket gets no answer at all, so a flood
// of forged requests neither reaches its victim nor fills the log; drops are
// counted and reported once per interval.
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

// The bits of an IPv6 address that name a site: what one organisation is
// given, 65,536 /64s of it.
constexpr int SITE_PREFIX = 48;

// A client's site: for IPv6 its /48 (or its network, when the network's
// prefix is shorter); for IPv4 its network, since one address is already
// what a forger must spend and a /24 may be many unrelated clients.
Network site_of(const ft::Endpoint& client, int ipv4_prefix, int ipv6_prefix);

// Events of one kind counted for a report once per interval: the first
// opens the interval, the report closes it.
struct Tally {
    std::uint64_t count = 0;
    double first = 0;  // when the interval opened

    // Counts one at `now`; true when it opens an interval.
    bool add(double now);
    // Whether the interval has ended at `now` (any open one when `all`).
    bool due(double now, double every, bool all) const { return count > 0 && (all || now - first >= every); }
};

// A Tally for each network, each reported once its interval ends.
class NetworkTallies {
public:
    using Report = std::function<void(const Network&, std::uint64_t count, double seconds)>;

    // At most `max_networks` open intervals: beyond, all are reported early.
    NetworkTallies(double report_every, std::size_t max_networks, Report report)
        : every_(report_every), max_networks_(max_networks), report_(std::move(report)) {}

    // Counts an event of `net` at `now`; true when it opens the network's interval.
    bool add(const Network& net, double now);
    // Reports and closes the intervals that have ended (all of them when `all`).
    void tick(double now, bool all = false);

private:
    double every_;
    std::size_t max_networks_;
    Report report_;
    std::map<Network, Tally> open_;
};

class Admission {
public:
    struct Limits {
        double rate = 20;     // requests a second each network may make, lasting
        double burst = 60;    // requests it may make at once
        double report_every = 10;  // seconds between two reports of one network's drops
        std::size_t max_networks = 1 << 16;  // networks tracked; the quietest are forgotten first
        // All networks together: ten classrooms, each at its network's limits.
        double total_rate = 200;
        double total_burst = 600;
        // Seconds without a request after which a network counts as quiet.
        double quiet_after = 1;
    };
    // `report`: told a network and how many of its requests were dropped.
    using Report = NetworkTallies::Report;
    // `report_total`: told how many requests the limit of all networks dropped.
    using TotalReport = std::function<void(std::uint64_t dropped, double seconds)>;

    Admission(Limits limits, Report report, TotalReport report_total = [](std::uint64_t, double) {})
        : limits_(limits),
          drops_(limits.report_every, limits.max_networks, std::move(report)),
          report_total_(std::move(report_total)),
          total_{limits.total_burst, 0} {}

    struct Verdict {
        bool admitted = false;
        // The network had asked nothing for `quiet_after` seconds, as a
        // client retrying now and then, unlike the networks of a flood.
        bool quiet = false;
        operator bool() const { return admitted; }  // NOLINT: read as a plain yes or no
    };
    // Whether a request of `net` at `now` (seconds, monotonic) may be
    // answered; one that may not is counted as dropped. A quiet network may
    // use the last quarter of the total bucket, which networks at their
    // limits cannot reach: a flood from many networks does not keep out one
    // that asks now and then.
    Verdict admit(const Network& net, double now);
    // Reports the drops whose interval has ended (all of them when `all`),
    // and forgets quiet networks whose bucket has filled again.
    void tick(double now, bool all = false);

private:
    struct Bucket {
        double tokens;
        double at;  // when `tokens` was computed

        // Refills at `rate` up to `burst`; takes one token if more than
        // `keep` would be left. Without a token it is unchanged but for the refill.
        bool take(double now, double rate, double burst, double keep = 0);
        double level(double now, double rate, double burst) const;
    };

    Limits limits_;
    NetworkTallies drops_;
    TotalReport report_total_;
    Bucket total_;
    Tally total_drops_;
    std::map<Network, Bucket> buckets_;
};

}  // namespace app
