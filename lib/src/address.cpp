#include "ft/address.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace ft {

Endpoint::Endpoint() : sa_{} {}

Endpoint::Endpoint(const sockaddr_in& sa) : sa_{} { std::memcpy(&sa_, &sa, sizeof sa); }

Endpoint::Endpoint(const sockaddr_in6& sa) : sa_{} { std::memcpy(&sa_, &sa, sizeof sa); }

Endpoint::Endpoint(const sockaddr_storage& sa, socklen_t length) : sa_{} {
    if ((sa.ss_family == AF_INET && length >= sizeof(sockaddr_in)) ||
        (sa.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)))
        std::memcpy(&sa_, &sa, std::min<std::size_t>(length, sizeof sa_));
}

Endpoint Endpoint::from_ipv4(const std::string& dotted, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, dotted.c_str(), &sa.sin_addr) != 1)
        throw std::invalid_argument("dirección IPv4 no válida: '" + dotted + "'");
    return Endpoint(sa);
}

namespace {

// "[::1]" names the address "::1": the brackets that set an IPv6 address
// apart from a port in texts and URLs.
std::string_view without_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

const sockaddr_in& as_ipv4(const sockaddr_storage& sa) { return reinterpret_cast<const sockaddr_in&>(sa); }
const sockaddr_in6& as_ipv6(const sockaddr_storage& sa) { return reinterpret_cast<const sockaddr_in6&>(sa); }

}  // namespace

Endpoint Endpoint::from_ip(std::string_view text, std::uint16_t port) {
    const std::string host(without_brackets(text));
    sockaddr_in6 sa6{};
    if (inet_pton(AF_INET6, host.c_str(), &sa6.sin6_addr) == 1) {
        sa6.sin6_family = AF_INET6;
        sa6.sin6_port = htons(port);
        return Endpoint(sa6);
    }
    if (host.size() != text.size()) throw std::invalid_argument("dirección IPv6 no válida: '" + std::string(text) + "'");
    return from_ipv4(host, port);
}

Endpoint::HostKey Endpoint::host_key() const {
    HostKey key{};
    if (family() == AF_INET6) {
        std::memcpy(key.address.data(), &as_ipv6(sa_).sin6_addr, 16);
        key.scope = as_ipv6(sa_).sin6_scope_id;
    } else {
        key.address[10] = key.address[11] = 0xff;
        std::memcpy(key.address.data() + 12, &as_ipv4(sa_).sin_addr, 4);
    }
    return key;
}

std::string Endpoint::host() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (family() != AF_INET6) {
        inet_ntop(AF_INET, &as_ipv4(sa_).sin_addr, text, sizeof text);
        return text;
    }
    const sockaddr_in6& sa = as_ipv6(sa_);
    if (IN6_IS_ADDR_V4MAPPED(&sa.sin6_addr)) {
        inet_ntop(AF_INET, sa.sin6_addr.s6_addr + 12, text, sizeof text);
        return text;
    }
    inet_ntop(AF_INET6, &sa.sin6_addr, text, sizeof text);
    std::string shown = text;
    if (sa.sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        shown += '%';
        shown += if_indextoname(sa.sin6_scope_id, name) ? name : std::to_string(sa.sin6_scope_id);
    }
    return shown;
}

std::uint16_t Endpoint::port() const {
    return ntohs(family() == AF_INET6 ? as_ipv6(sa_).sin6_port : as_ipv4(sa_).sin_port);
}

Endpoint Endpoint::with_port(std::uint16_t port) const {
    Endpoint e = *this;
    if (family() == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(e.sa_).sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in&>(e.sa_).sin_port = htons(port);
    return e;
}

std::string Endpoint::to_string() const { return host_and_port(host(), port()); }

bool Endpoint::is_unspecified_ipv6() const {
    return family() == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&as_ipv6(sa_).sin6_addr);
}

bool Endpoint::is_unspecified() const {
    if (family() == AF_INET6) return is_unspecified_ipv6();
    return family() == AF_INET && as_ipv4(sa_).sin_addr.s_addr == htonl(INADDR_ANY);
}

std::string host_and_port(std::string_view host, long port) {
    host = without_brackets(host);
    const std::string shown = host.find(':') == std::string_view::npos ? std::string(host) : "[" + std::string(host) + "]";
    return shown + ":" + std::to_string(port);
}

const Endpoint& PeerAddress::endpoint() const {
    if (resolved_) return *resolved_;
    if (failure_) throw std::runtime_error(*failure_);
    if (port_ < 0 || port_ > 65535)
        throw std::out_of_range("puerto fuera de rango (0-65535): " + std::to_string(port_));
    const std::string host(without_brackets(host_));
    addrinfo hints{};
    hints.ai_family = family_;
    hints.ai_socktype = SOCK_DGRAM;
    if (host.size() != host_.size()) {  // brackets hold an IPv6 address, never a name
        hints.ai_flags = AI_NUMERICHOST;
        if (family_ == AF_UNSPEC) hints.ai_family = AF_INET6;
    }
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        std::string why = rc == EAI_SYSTEM ? std::system_category().message(errno) : gai_strerror(rc);
        failure_ = "no se pudo resolver el host '" + host_ + "': " + why;
        throw std::runtime_error(*failure_);
    }
    // Without a family asked for, IPv4 comes first: a name that reached an
    // IPv4 server before reaches the same server now.
    const addrinfo* pick = found;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next)
        if (a->ai_family == AF_INET) {
            pick = a;
            break;
        }
    sockaddr_storage sa{};
    std::memcpy(&sa, pick->ai_addr, std::min<std::size_t>(pick->ai_addrlen, sizeof sa));
    const socklen_t length = pick->ai_addrlen;
    freeaddrinfo(found);
    // A mapped address is an IPv4 peer: an IPv6 socket would refuse it.
    if (sa.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&as_ipv6(sa).sin6_addr)) {
        sockaddr_in sa4{};
        sa4.sin_family = AF_INET;
        std::memcpy(&sa4.sin_addr, as_ipv6(sa).sin6_addr.s6_addr + 12, 4);
        resolved_ = Endpoint(sa4);
    } else {
        resolved_ = Endpoint(sa, length);
    }
    resolved_ = resolved_->with_port(static_cast<std::uint16_t>(port_));
    return *resolved_;
}

}  // namespace ft
