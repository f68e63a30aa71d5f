/*
 * Groups clients under a network key and decides from two token buckets whether a request gets an
 * answer. admit tries the network's own bucket, then the shared one, and counts a refusal in a
 * tally. tick hands those counts to the callbacks and trims the bucket table; admit runs it only
 * when the table overflows, so timely reports depend on the caller running it too. All times must
 * come from one clock that does not go back.
 */
#include "admission.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace app {

namespace {

constexpr int MAPPED_BITS = 96;  // ::ffff: before an IPv4 address

void keep_bits(std::array<std::uint8_t, 16>& address, int bits) {
    for (int i = 0; i < 16; ++i) {
        // With `bits` at 60, bytes 0 to 6 stay whole, byte 7 has 4 bits left and is masked with
        // 0xF0, and bytes 8 to 15 become 0.
        const int left = bits - 8 * i;
        if (left >= 8) continue;
        address[static_cast<std::size_t>(i)] &= left <= 0 ? 0 : static_cast<std::uint8_t>(0xFF << (8 - left));
    }
}

bool mapped(const std::array<std::uint8_t, 16>& a) {
    return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xFF &&
           a[11] == 0xFF;
}

}  // namespace

Network network_of(const ft::Endpoint& client, int ipv4_prefix, int ipv6_prefix) {
    const ft::Endpoint::HostKey host = client.host_key();
    Network net;
    net.address = host.address;
    net.scope = host.scope;
    // An IPv4 /24 is stored as 96 + 24 = 120: the last byte is cleared and the mapped marker
    // survives, which to_string needs.
    net.prefix = mapped(net.address) ? MAPPED_BITS + ipv4_prefix : ipv6_prefix;
    if (mapped(net.address)) net.scope = 0;
    keep_bits(net.address, net.prefix);
    return net;
}

Network site_of(const ft::Endpoint& client, int ipv4_prefix, int ipv6_prefix) {
    return network_of(client, ipv4_prefix, std::min(ipv6_prefix, SITE_PREFIX));
}

std::string Network::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (mapped(address) && prefix >= MAPPED_BITS) {
        inet_ntop(AF_INET, address.data() + 12, text, sizeof text);
        return prefix == 128 ? std::string(text) : fmt::format("{}/{}", text, prefix - MAPPED_BITS);
    }
    inet_ntop(AF_INET6, address.data(), text, sizeof text);
    return prefix == 128 ? std::string(text) : fmt::format("{}/{}", text, prefix);
}

bool Tally::add(double now) {
    if (count++ > 0) return false;
    first = now;
    return true;
}

bool NetworkTallies::add(const Network& net, double now) {
    if (open_.size() >= max_networks_ && !open_.contains(net)) tick(now, true);
    return open_[net].add(now);
}

void NetworkTallies::tick(double now, bool all) {
    std::erase_if(open_, [&](const auto& entry) {
        const auto& [net, tally] = entry;
        if (!tally.due(now, every_, all)) return false;
        report_(net, tally.count, now - tally.first);
        return true;
    });
}

double Admission::Bucket::level(double now, double rate, double burst) const {
    return std::min(burst, tokens + (now - at) * rate);
}

bool Admission::Bucket::take(double now, double rate, double burst, double keep) {
    tokens = level(now, rate, burst);
    // Moves on a refusal too, so a network's `at` is the time of its last request, granted or not.
    at = now;
    if (tokens < 1 + keep) return false;
    tokens -= 1;
    return true;
}

Admission::Verdict Admission::admit(const Network& net, double now) {
    auto [it, fresh] = buckets_.try_emplace(net, Bucket{limits_.burst, now});
    if (fresh && buckets_.size() > limits_.max_networks) {
        tick(now);
        // tick may have evicted the entry just made and left `it` dangling, so the network is
        // looked up again.
        it = buckets_.try_emplace(net, Bucket{limits_.burst, now}).first;
    }
    Bucket& own = it->second;
    // Must be read before take, which sets own.at to `now`.
    const bool quiet = fresh || now - own.at >= limits_.quiet_after;
    if (!own.take(now, limits_.rate, limits_.burst)) {
        drops_.add(net, now);
        return {};
    }
    // Coming second, a refusal here has already cost the network one of its own tokens. With a
    // total burst of 600, a network that is not quiet needs 151 tokens in this bucket, a quiet one
    // 1.
    if (!total_.take(now, limits_.total_rate, limits_.total_burst, quiet ? 0 : limits_.total_burst / 4)) {
        total_drops_.add(now);
        return {};
    }
    return {true, quiet};
}

void Admission::tick(double now, bool all) {
    drops_.tick(now, all);
    if (total_drops_.due(now, limits_.report_every, all)) {
        report_total_(total_drops_.count, now - total_drops_.first);
        total_drops_ = {};
    }
    // A network is kept while it is not quiet, or it would come back as new.
    std::erase_if(buckets_, [&](const auto& entry) {
        const Bucket& b = entry.second;
        // Both tests are needed: at 20 tokens a second an empty bucket of 60 takes 3 seconds to
        // fill, and forgetting it after 1 quiet second would return the burst early.
        return b.level(now, limits_.rate, limits_.burst) >= limits_.burst && now - b.at >= limits_.quiet_after;
    });
    // Still too many: the fullest buckets (the quietest networks) go first,
    // down to three quarters so that this sort is rare; forgetting a network
    // only gives it its burst back.
    if (buckets_.size() <= limits_.max_networks) return;
    std::vector<std::pair<double, Network>> fill;
    for (const auto& [net, b] : buckets_) fill.emplace_back(b.level(now, limits_.rate, limits_.burst), net);
    // With a limit of 65,536 and 65,537 networks held, 65,537 - 49,152 = 16,385 go.
    const std::size_t extra = buckets_.size() - limits_.max_networks * 3 / 4;
    std::nth_element(fill.begin(), fill.begin() + static_cast<std::ptrdiff_t>(extra), fill.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < extra; ++i) buckets_.erase(fill[i].second);
}

}  // namespace app
