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
    net.prefix = mapped(net.address) ? MAPPED_BITS + ipv4_prefix : ipv6_prefix;
    if (mapped(net.address)) net.scope = 0;
    keep_bits(net.address, net.prefix);
    return net;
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

bool Admission::admit(const Network& net, double now) {
    auto [it, fresh] = buckets_.try_emplace(net, Bucket{limits_.burst, now});
    if (fresh && buckets_.size() > limits_.max_networks) {
        tick(now);
        it = buckets_.try_emplace(net, Bucket{limits_.burst, now}).first;
    }
    Bucket& b = it->second;
    b.tokens = std::min(limits_.burst, b.tokens + (now - b.at) * limits_.rate);
    b.at = now;
    if (b.tokens >= 1) {
        b.tokens -= 1;
        return true;
    }
    if (b.dropped++ == 0) b.first_drop = now;
    return false;
}

void Admission::tick(double now, bool all) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        Bucket& b = it->second;
        if (b.dropped > 0 && (all || now - b.first_drop >= limits_.report_every)) {
            report_(it->first, b.dropped, now - b.first_drop);
            b.dropped = 0;
        }
        const bool full = b.tokens + (now - b.at) * limits_.rate >= limits_.burst;
        it = full && b.dropped == 0 ? buckets_.erase(it) : std::next(it);
    }
    // Still too many: the fullest buckets (the quietest networks) go first,
    // down to three quarters so that this sort is rare; forgetting a network
    // only gives it its burst back.
    if (buckets_.size() <= limits_.max_networks) return;
    std::vector<std::pair<double, Network>> fill;
    for (const auto& [net, b] : buckets_) fill.emplace_back(b.tokens + (now - b.at) * limits_.rate, net);
    const std::size_t extra = buckets_.size() - limits_.max_networks * 3 / 4;
    std::nth_element(fill.begin(), fill.begin() + static_cast<std::ptrdiff_t>(extra), fill.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < extra; ++i) {
        auto it = buckets_.find(fill[i].second);
        if (it->second.dropped > 0) report_(it->first, it->second.dropped, now - it->second.first_drop);
        buckets_.erase(it);
    }
}

}  // namespace app
