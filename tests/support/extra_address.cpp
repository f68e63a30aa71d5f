/*
 * Puts an IPv6 address on the loopback by running `ip` through a shell and removes it on
 * destruction, with an empty why_not_ as the sign that there is something to remove.
 */
#include "support/extra_address.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "support/ipv6.hpp"
#include "support/process.hpp"

namespace testing_support {

namespace {

Result ip(const std::string& verb, const std::string& address) {
    return run("/bin/sh", {"-c", fmt::format("ip -6 addr {} {}/128 dev lo nodad", verb, address)});
}

}  // namespace

ExtraIpv6Address::ExtraIpv6Address(int n) {
    const auto pid = static_cast<unsigned>(::getpid());
    // The process id is split into two 16-bit groups: pid 70000 (0x11170) with n = 1 gives
    // fd00:feed::1:1170:1.
    address_ = fmt::format("fd00:feed::{:x}:{:x}:{:x}", pid >> 16, pid & 0xffff, n);
    if (!has_ipv6_loopback()) {
        why_not_ = NO_IPV6_LOOPBACK;
    } else if (::geteuid() != 0) {
        why_not_ = "adding an address to the loopback takes root";
    } else if (const Result r = ip("add", address_); r.exit.status != 0) {
        why_not_ = "ip -6 addr add " + address_ + " failed: " + r.err;
    }
}

ExtraIpv6Address::~ExtraIpv6Address() {
    if (why_not_.empty()) ip("del", address_);
}

}  // namespace testing_support
