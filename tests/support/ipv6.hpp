// Whether this machine has an IPv6 loopback to test on: containers and
// hosts with IPv6 disabled have none.
#pragma once

#include <netinet/in.h>

#include "ft/net.hpp"

namespace testing_support {

inline bool has_ipv6_loopback() {
    static const bool found = [] {
        try {
            ft::UdpSocket probe(AF_INET6);
            probe.bind(ft::Endpoint::from_ip("::1", 0));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }();
    return found;
}

constexpr const char* NO_IPV6_LOOPBACK = "this machine has no IPv6 loopback (::1)";

}  // namespace testing_support
