/*
 * Converts between text, host names and socket addresses of both families, and looks names up for
 * datagram sockets. An endpoint keeps its address in one zeroed sockaddr_storage, and each
 * accessor picks the IPv4 or IPv6 layout by family. IPv4 peers written as mapped IPv6 addresses
 * are treated as IPv4 for comparing, showing and resolving, so one host does not appear as two.
 * Lookups go through resolve_all(), which a PeerAddress calls at its first use unless it was given
 * a resolver of its own, keeping the outcome.
 */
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

// An address of another family, or one shorter than its family's structure, is not copied: the
// storage stays zeroed, as in a default endpoint. resolve_all() counts on this to skip such
// entries by their family.
Endpoint::Endpoint(const sockaddr_storage& sa, socklen_t length) : sa_{} {
    if ((sa.ss_family == AF_INET && length >= sizeof(sockaddr_in)) ||
        (sa.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)))
        std::memcpy(&sa_, &sa, std::min<std::size_t>(length, sizeof sa_));
}

Endpoint Endpoint::from_ipv4(const std::string& dotted, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // inet_pton returns 0 for malformed text, so the test is for exactly 1.
    if (inet_pton(AF_INET, dotted.c_str(), &sa.sin_addr) != 1)
        throw std::invalid_argument("dirección IPv4 no válida: '" + dotted + "'");
    return Endpoint(sa);
}

namespace {

// "[::1]" names the address "::1": the brackets that set an IPv6 address
// apart from a port in texts and URLs.
std::string_view without_brackets(std::string_view host) {
    // The size is tested first because front() and back() are undefined on an empty view.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

const sockaddr_in& as_ipv4(const sockaddr_storage& sa) { return reinterpret_cast<const sockaddr_in&>(sa); }
const sockaddr_in6& as_ipv6(const sockaddr_storage& sa) { return reinterpret_cast<const sockaddr_in6&>(sa); }

}  // namespace

// IPv6 is tried first and IPv4 is the fallback, without any name lookup: a host name ends in
// std::invalid_argument.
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
    // Whatever is not IPv6 is read as IPv4, so a default endpoint shows as 0.0.0.0.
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
        // An interface that no longer exists has no name, and its number is shown instead.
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

// Brackets are removed and then put back only around a host with a colon, so "::1" and "[::1]"
// both give "[::1]:80", and a name gives "name:80".
std::string host_and_port(std::string_view host, long port) {
    host = without_brackets(host);
    const std::string shown = host.find(':') == std::string_view::npos ? std::string(host) : "[" + std::string(host) + "]";
    return shown + ":" + std::to_string(port);
}

std::vector<Endpoint> resolve_all(std::string_view host_text, long port, int family) {
    // Checked while still a long: the cast to 16 bits further down would turn 65536 into port 0.
    if (port < 0 || port > 65535) throw std::out_of_range("puerto fuera de rango (0-65535): " + std::to_string(port));
    const std::string host(without_brackets(host_text));
    addrinfo hints{};
    hints.ai_family = family;
    // One socket type, or getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    if (host.size() != host_text.size()) {  // brackets hold an IPv6 address, never a name
        hints.ai_flags = AI_NUMERICHOST;
        // A family the caller asked for is kept, so "[::1]" with AF_INET fails in the lookup
        // instead of answering with the wrong family.
        if (family == AF_UNSPEC) hints.ai_family = AF_INET6;
    }
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        // With EAI_SYSTEM the reason is in errno, and gai_strerror would only say that there was a
        // system error.
        std::string why = rc == EAI_SYSTEM ? std::system_category().message(errno) : gai_strerror(rc);
        throw std::runtime_error("no se pudo resolver el host '" + std::string(host_text) + "': " + why);
    }
    std::vector<Endpoint> all;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        sockaddr_storage sa{};
        std::memcpy(&sa, a->ai_addr, std::min<std::size_t>(a->ai_addrlen, sizeof sa));
        Endpoint ep;
        // A mapped address is an IPv4 peer: an IPv6 socket would refuse it.
        if (sa.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&as_ipv6(sa).sin6_addr)) {
            sockaddr_in sa4{};
            sa4.sin_family = AF_INET;
            std::memcpy(&sa4.sin_addr, as_ipv6(sa).sin6_addr.s6_addr + 12, 4);
            ep = Endpoint(sa4);
        } else {
            ep = Endpoint(sa, a->ai_addrlen);
        }
        if (ep.family() != AF_INET && ep.family() != AF_INET6) continue;
        // The lookup was made without a service, so the port is filled in here.
        ep = ep.with_port(static_cast<std::uint16_t>(port));
        // One line of /etc/hosts may name an address another one names too.
        if (std::find(all.begin(), all.end(), ep) == all.end()) all.push_back(ep);
    }
    freeaddrinfo(found);
    if (all.empty())
        throw std::runtime_error("no se pudo resolver el host '" + std::string(host_text) + "': sin direcciones");
    // Without a family asked for, IPv4 comes first: a name that reached an
    // IPv4 server before reaches the same server first now.
    std::stable_partition(all.begin(), all.end(), [](const Endpoint& e) { return e.family() == AF_INET; });
    return all;
}

// Resolves once and remembers the result, failure included: later calls return the same addresses
// or throw the same message without asking again. Any std::exception from the resolver comes out
// as a std::runtime_error, even the std::out_of_range for a bad port.
const std::vector<Endpoint>& PeerAddress::endpoints() const {
    if (resolved_) return *resolved_;
    if (failure_) throw std::runtime_error(*failure_);
    try {
        std::vector<Endpoint> found = resolve_ ? resolve_(host_, port_, family_) : resolve_all(host_, port_, family_);
        // For a resolver that was passed in; resolve_all() throws by itself when it finds nothing.
        if (found.empty()) throw std::runtime_error("no se pudo resolver el host '" + host_ + "': sin direcciones");
        resolved_ = std::move(found);
    } catch (const std::exception& e) {
        failure_ = e.what();
        throw std::runtime_error(*failure_);
    }
    return *resolved_;
}

}  // namespace ft
