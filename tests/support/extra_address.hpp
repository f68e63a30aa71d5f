// A second IPv6 address of this host, beside ::1: what a server on :: is
// asked at when routing, toward a client on the same host, would answer from
// another address. Added to the loopback for as long as the object lives.
#pragma once

#include <string>

namespace testing_support {

class ExtraIpv6Address {
public:
    // Adds fd00:feed::… (`n` and this process's id tell it apart from the
    // addresses of tests run beside this one) without duplicate address
    // detection, so it is usable at once. Takes root; without it, or
    // without IPv6, nothing is added and why_not() says why.
    explicit ExtraIpv6Address(int n = 1);
    ~ExtraIpv6Address();
    ExtraIpv6Address(const ExtraIpv6Address&) = delete;
    ExtraIpv6Address& operator=(const ExtraIpv6Address&) = delete;

    const std::string& address() const { return address_; }
    // Empty once the address is there.
    const std::string& why_not() const { return why_not_; }

private:
    std::string address_;
    std::string why_not_;
};

}  // namespace testing_support
