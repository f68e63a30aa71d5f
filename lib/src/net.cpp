/*
 * Wraps UDP over IPv4 and IPv6: address values that convert to and from text, name resolution put
 * off until first use, and a socket that moves datagrams in batches. A receive sets the timeout,
 * polls for a short spin and then blocks once. With receive offload on, merged messages land in an
 * arena and are dealt out one datagram at a time, leftovers before anything new is read. A send is
 * first charged to a pacing credit, then leaves as segmented runs until the kernel refuses one,
 * and through sendmmsg after that. Pacing, timeout, spin and arena state are shared between calls
 * with no lock taken here.
 */
#include "ft/net.hpp"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/time.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "ft/errors.hpp"

namespace ft {

Endpoint::Endpoint() : sa_{} {}

// The storage is larger than the address, so it is zeroed first: the bytes past the copy are then
// zero, not garbage.
Endpoint::Endpoint(const sockaddr_in& sa) : sa_{} { std::memcpy(&sa_, &sa, sizeof sa); }

Endpoint::Endpoint(const sockaddr_in6& sa) : sa_{} { std::memcpy(&sa_, &sa, sizeof sa); }

// A family other than these two, or a length too short for its family, leaves the storage all zero
// instead of holding half an address.
Endpoint::Endpoint(const sockaddr_storage& sa, socklen_t length) : sa_{} {
    if ((sa.ss_family == AF_INET && length >= sizeof(sockaddr_in)) ||
        (sa.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)))
        std::memcpy(&sa_, &sa, std::min<std::size_t>(length, sizeof sa_));
}

// Takes four-part dotted text only: a host name throws, since inet_pton looks nothing up.
Endpoint Endpoint::from_ipv4(const std::string& dotted, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // inet_pton answers 0 for malformed text and -1 for an unknown family, so only 1 counts as
    // success.
    if (inet_pton(AF_INET, dotted.c_str(), &sa.sin_addr) != 1)
        throw std::invalid_argument("dirección IPv4 no válida: '" + dotted + "'");
    return Endpoint(sa);
}

namespace {

// "[::1]" names the address "::1": the brackets that set an IPv6 address
// apart from a port in texts and URLs.
std::string_view without_brackets(std::string_view host) {
    // The size test comes first because front() on an empty view is undefined. "[]" passes and
    // yields an empty host.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// sockaddr_storage is sized and aligned to hold either structure; the caller picks the view that
// goes with the family.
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
    // A host shorter than the text means that brackets were taken off, which rules out IPv4.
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
        // The index may no longer name an interface; its number is then shown, as in "fe80::1%3".
        shown += if_indextoname(sa.sin6_scope_id, name) ? name : std::to_string(sa.sin6_scope_id);
    }
    return shown;
}

std::uint16_t Endpoint::port() const {
    return ntohs(family() == AF_INET6 ? as_ipv6(sa_).sin6_port : as_ipv4(sa_).sin_port);
}

// Works on a copy, so the endpoint it is called on keeps its port.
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

// A colon in the host means IPv6, which needs brackets to be told from the port: "::1" and 80 give
// "[::1]:80". Brackets already there are taken off first, so they are not doubled. Nothing checks
// the port, which lets a message show one that is out of range.
std::string host_and_port(std::string_view host, long port) {
    host = without_brackets(host);
    const std::string shown = host.find(':') == std::string_view::npos ? std::string(host) : "[" + std::string(host) + "]";
    return shown + ":" + std::to_string(port);
}

// Resolves on the first call and keeps the outcome, good or bad: later calls return the same
// endpoint or throw the same message without asking the resolver again. A port out of range is not
// stored as a failure, but the check throws again on each call.
const Endpoint& PeerAddress::endpoint() const {
    if (resolved_) return *resolved_;
    if (failure_) throw std::runtime_error(*failure_);
    if (port_ < 0 || port_ > 65535)
        throw std::out_of_range("puerto fuera de rango (0-65535): " + std::to_string(port_));
    const std::string host(without_brackets(host_));
    addrinfo hints{};
    hints.ai_family = family_;
    // Asking for one socket type keeps the resolver from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    if (host.size() != host_.size()) {  // brackets hold an IPv6 address, never a name
        hints.ai_flags = AI_NUMERICHOST;
        if (family_ == AF_UNSPEC) hints.ai_family = AF_INET6;
    }
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        // EAI_SYSTEM means that the real reason is in errno; the other codes have their own text.
        std::string why = rc == EAI_SYSTEM ? std::system_category().message(errno) : gai_strerror(rc);
        failure_ = "no se pudo resolver el host '" + host_ + "': " + why;
        throw std::runtime_error(*failure_);
    }
    // Without a family asked for, IPv4 comes first: a name that reached an
    // IPv4 server before reaches the same server now.
    const addrinfo* pick = found;
    // With no IPv4 address in the list, the resolver's first choice stands.
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next)
        if (a->ai_family == AF_INET) {
            pick = a;
            break;
        }
    sockaddr_storage sa{};
    // The address belongs to the resolver's list, so it has to be copied before freeaddrinfo.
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
    // getaddrinfo was given no service, so the address came without a port. The range check above
    // makes the cast exact.
    resolved_ = resolved_->with_port(static_cast<std::uint16_t>(port_));
    return *resolved_;
}

// dual_stack counts only for AF_INET6; for an IPv4 socket it is stored as false, and later code
// can test it alone.
UdpSocket::UdpSocket(int family, bool dual_stack) : family_(family), dual_stack_(family == AF_INET6 && dual_stack) {
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw os_error(errno, "no se pudo abrir el socket UDP");
    // fd_ takes the descriptor before the option below, which may throw.
    fd_ = FileDescriptor(fd);
    if (family == AF_INET6) {
        // Set both ways, because the default for new sockets is a system setting that may be
        // either.
        int v6_only = dual_stack_ ? 0 : 1;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only) != 0)
            throw os_error(errno, "IPV6_V6ONLY");
    }
}

// Returns whether the kernel will merge datagrams. A refusal is no error: gro_ stays false and
// receiving goes on with one datagram per message. Once on, further calls do nothing.
bool UdpSocket::enable_receive_offload() {
    if (gro_) return true;
    int on = 1;
    gro_ = ::setsockopt(fd_.get(), IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
    // Room for at least one coalesced buffer, whatever the host's default.
    int rcvbuf = 0;
    // The buffer is only ever raised here; one already large enough is left alone.
    socklen_t len = sizeof rcvbuf;
    if (gro_ && ::getsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len) == 0 &&
        rcvbuf < static_cast<int>(GRO_BUFFER))
        set_receive_buffer(static_cast<int>(GRO_BUFFER));
    return gro_;
}

void UdpSocket::bind(const Endpoint& local) {
    if (::bind(fd_.get(), local.sockaddr(), local.length()) != 0)
        throw os_error(errno, "no se pudo escuchar en " + local.to_string());
}

// The way to learn the port the kernel picked after a bind to port 0.
Endpoint UdpSocket::local_endpoint() const {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        throw os_error(errno, "getsockname");
    return Endpoint(sa, len);
}

// Sends nothing: for UDP it fixes the peer, after which the kernel drops datagrams from other
// addresses and reports ICMP errors for this peer on later calls.
void UdpSocket::connect(const Endpoint& peer) {
    if (::connect(fd_.get(), peer.sockaddr(), peer.length()) != 0)
        throw os_error(errno, "no se pudo asociar el socket a " + peer.to_string());
}

// Has to come before bind, and on each socket that shares the port, or the later binds fail.
void UdpSocket::set_reuse_port() {
    int on = 1;
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        throw os_error(errno, "SO_REUSEPORT");
}

void UdpSocket::set_receive_buffer(int bytes) {
    // Best effort: the kernel caps it at its own limit.
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// Zero or less turns pacing off. Any call starts afresh with a full burst, dropping earlier debt.
void UdpSocket::set_send_rate(double bytes_per_second) {
    send_rate_ = bytes_per_second;
    credit_ = SEND_BURST;
    credited_at_ = std::chrono::steady_clock::now();
}

// Token bucket counted in bytes. Credit grows with time at send_rate_, and a send may push it
// below zero; the next call sleeps the debt off. At 1,000,000 bytes a second, a credit of 0 and a
// batch of 60,000 leave -60,000, so a call right after it sleeps about 60 ms.
void UdpSocket::pace(std::size_t bytes) {
    if (send_rate_ <= 0) return;
    using seconds = std::chrono::duration<double>;
    auto now = std::chrono::steady_clock::now();
    // The cap keeps a long idle time from turning into a burst larger than SEND_BURST.
    credit_ = std::min(SEND_BURST, credit_ + seconds(now - credited_at_).count() * send_rate_);
    credited_at_ = now;
    if (credit_ < 0) {
        std::this_thread::sleep_for(seconds(-credit_ / send_rate_));
        // A sleep may last longer than asked, so the time really spent is measured and credited;
        // otherwise the rate would drift below the one set.
        credited_at_ = std::chrono::steady_clock::now();
        credit_ = std::min(SEND_BURST, credit_ + seconds(credited_at_ - now).count() * send_rate_);
    }
    // Debt rather than a wait for the whole amount: a batch leaves in one call.
    credit_ -= static_cast<double>(bytes);
}

// Turning the option on makes the kernel queue ICMP errors for next_icmp_error. Turning it off
// also throws away what was queued and the pending socket error, which would otherwise fail a
// later, unrelated send or receive.
void UdpSocket::keep_icmp_errors(bool on) {
    const int value = on ? 1 : 0;
    // An IPv6 socket that takes IPv4 too hears of IPv4 errors through the IPv4 option.
    if ((family_ == AF_INET || dual_stack_) &&
        ::setsockopt(fd_.get(), IPPROTO_IP, IP_RECVERR, &value, sizeof value) != 0)
        throw os_error(errno, "IP_RECVERR");
    if (family_ == AF_INET6 && ::setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_RECVERR, &value, sizeof value) != 0)
        throw os_error(errno, "IPV6_RECVERR");
    if (on) return;
    // Each call takes one error off the queue, so this ends when the queue is empty.
    while (next_icmp_error()) {
    }
    int pending = 0;  // reading SO_ERROR clears it
    socklen_t length = sizeof pending;
    ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &pending, &length);
}

// Takes the next ICMP error off the socket's error queue without waiting, or gives nullopt when
// there is none. Entries that are not ICMP errors are consumed and skipped by going round the loop
// again.
std::optional<IcmpError> UdpSocket::next_icmp_error() {
    for (;;) {
        sockaddr_storage destination{};
        std::uint8_t first_byte;  // of the datagram that failed, which is not needed
        iovec iov{&first_byte, 1};
        // Control messages are read in place as cmsghdr, which a plain byte array would not be
        // aligned for.
        alignas(cmsghdr) std::array<std::uint8_t, 512> control;
        msghdr msg{};
        msg.msg_name = &destination;
        msg.msg_namelen = sizeof destination;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        if (::recvmsg(fd_.get(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
            throw os_error(errno, "error al leer los errores ICMP");
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            const bool v4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR;
            const bool v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR;
            // The length is checked before the copy, so that a short control message is not read
            // past its end.
            if ((!v4 && !v6) || c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
            sock_extended_err ee;
            std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
            // The error queue also carries errors raised on this host, such as a datagram too
            // large for the interface.
            if (ee.ee_origin != SO_EE_ORIGIN_ICMP && ee.ee_origin != SO_EE_ORIGIN_ICMP6) continue;
            // The reporter's address follows the structure (SO_EE_OFFENDER).
            sockaddr_storage reporter{};
            // What remains after the fixed structure is the reporter's address: 16 bytes for a
            // sockaddr_in, 28 for a sockaddr_in6. With none, the endpoint stays zeroed.
            const std::size_t length = std::min<std::size_t>(c->cmsg_len - CMSG_LEN(sizeof ee), sizeof reporter);
            std::memcpy(&reporter, CMSG_DATA(c) + sizeof ee, length);
            // For a read from the error queue, the kernel fills msg_name with the address the
            // failed datagram was sent to, not with a sender.
            return IcmpError{static_cast<int>(ee.ee_errno), Endpoint(destination, msg.msg_namelen),
                             Endpoint(reporter, static_cast<socklen_t>(length))};
        }
    }
}

void UdpSocket::send_to(std::span<const std::uint8_t> datagram, const Endpoint& to) {
    // Charged once, outside the loop, so a retry after a signal does not pay twice.
    pace(datagram.size());
    for (;;) {
        ssize_t n = ::sendto(fd_.get(), datagram.data(), datagram.size(), 0, to.sockaddr(), to.length());
        if (n >= 0) return;
        // A signal alone does not stop the send: it is tried again unless an interrupt was asked
        // for.
        if (errno == EINTR) {
            if (interrupt_requested()) throw Interrupted{};
            continue;
        }
        throw os_error(errno, "no se pudo enviar a " + to.to_string());
    }
}

void UdpSocket::set_receive_timeout(double timeout) {
    // Receives that repeat the same timeout cost no system call here.
    if (timeout == timeout_) return;
    // SO_RCVTIMEO of zero means "forever": the shortest wait stands for it.
    double t = timeout > 0 ? timeout : 1e-6;
    timeval tv{};
    // Whole seconds and the rest in microseconds: 1.25 becomes 1 and 250000.
    tv.tv_sec = static_cast<time_t>(t);
    tv.tv_usec = static_cast<suseconds_t>(std::lround((t - static_cast<double>(tv.tv_sec)) * 1e6));
    // Rounding can reach a full second: 0.9999997 rounds to 1000000 microseconds, which the kernel
    // rejects, so it is carried over to give 1 and 0.
    if (tv.tv_usec >= 1000000) {
        tv.tv_sec += 1;
        tv.tv_usec -= 1000000;
    }
    // A timeout such as 1e-7 rounds to zero in both fields, which would wait forever.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        throw os_error(errno, "SO_RCVTIMEO");
    // Stored only after success, so a failed change is tried again by the next call.
    timeout_ = timeout;
}

namespace {

// Waking a process that slept in a blocking receive costs tens of
// microseconds on another CPU, more than a whole exchange on loopback, so a
// receive first polls for a short while. Never on a single CPU, where the
// spinner would only delay the peer it waits for.
bool may_spin() {
    // Worked out once, from the affinity mask of the thread that asks first. A mask that cannot be
    // read counts as a single CPU.
    static const bool allowed = [] {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
    }();
    return allowed;
}

}  // namespace

// Polls with `poll` (which must not block) for at most the socket's current
// spin, yielding the CPU between polls (a peer waiting for this CPU gets it at
// once), then calls `block` once. Each empty poll is a system call, which
// costs microseconds on some machines, so the spin adapts: one that ends
// empty-handed halves it, one that catches late in it lengthens it, and once
// it is down to nothing a full spin is tried again only now and then.
template <typename Poll, typename Block>
auto UdpSocket::spin_then_block(Poll poll, Block block) -> decltype(block()) {
    using clock = std::chrono::steady_clock;
    if (!may_spin()) return block();
    // With spinning switched off, calls go straight to the blocking receive until the count
    // reaches SPIN_PROBE_EVERY; that call spins for the full SPIN_MAX.
    if (spin_ == std::chrono::microseconds(0)) {
        if (++unspun_ < SPIN_PROBE_EVERY) return block();
        spin_ = SPIN_MAX;
    }
    const auto start = clock::now();
    const auto until = start + spin_;
    for (;;) {
        // A result of 0 datagrams reads as false and keeps the spin going. The clock is checked
        // after the poll, so at least one poll is made.
        if (auto r = poll()) {
            const auto took = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start);
            // The lower bound is the current spin, so a catch never shortens it. With a spin of 40
            // µs, a catch after 30 µs raises it to 60, or to SPIN_MAX if that is less; one after
            // 10 µs leaves it at 40.
            spin_ = std::clamp(2 * took, spin_, SPIN_MAX);
            return r;
        }
        sched_yield();
        if (clock::now() >= until) break;
    }
    // Below SPIN_MIN the spin drops to zero instead of halving on, and the count of calls without
    // a spin starts over.
    spin_ /= 2;
    if (spin_ < SPIN_MIN) spin_ = std::chrono::microseconds(0);
    unspun_ = 0;
    return block();
}

// A batch of one. receive_many throws when nothing comes, so got[0] is filled whenever this
// returns.
ReceivedFrom UdpSocket::receive(std::span<std::uint8_t> buf, double timeout) {
    const std::array<std::span<std::uint8_t>, 1> bufs{buf};
    std::array<ReceivedFrom, 1> got;
    receive_many(bufs, got, timeout);
    return got[0];
}

// Fills `got` from the front and returns how many datagrams came; 0 means that none was there, or
// that the socket's timeout ran out. With offload on, the work goes to the coalesced path.
std::size_t UdpSocket::try_receive_many(std::span<const std::span<std::uint8_t>> bufs, std::span<ReceivedFrom> got,
                                        int flags) {
    if (gro_) return try_receive_coalesced(bufs, got, flags);
    const std::size_t max = std::min({bufs.size(), got.size(), MAX_BATCH});
    std::array<mmsghdr, MAX_BATCH> msgs;
    std::array<iovec, MAX_BATCH> iovs;
    std::array<sockaddr_storage, MAX_BATCH> from;
    // The arrays start uninitialised, so only the first `max` entries may be handed to the kernel.
    for (std::size_t i = 0; i < max; ++i) {
        iovs[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    for (;;) {
        // Inside the loop, so that a receive broken off by a signal looks here before it waits
        // again.
        if (interrupt_requested()) throw Interrupted{};
        // MSG_WAITFORONE: whatever `flags` say about the first datagram, the
        // others are only taken when already queued.
        int n = ::recvmmsg(fd_.get(), msgs.data(), static_cast<unsigned>(max), flags | MSG_WAITFORONE, nullptr);
        if (n > 0) {
            for (int i = 0; i < n; ++i) got[i] = {msgs[i].msg_len, Endpoint(from[i], msgs[i].msg_hdr.msg_namelen)};
            return static_cast<std::size_t>(n);
        }
        // An expired SO_RCVTIMEO shows up as EAGAIN too, so an empty poll and a timeout look alike
        // here; receive_many tells them apart.
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno != EINTR) throw os_error(errno, "error al recibir");
    }
}

// Deals out stored messages one datagram at a time, and stops when buffers or messages run out. A
// message of 3000 bytes with segment 1200 gives 1200, 1200 and 600. The position stays in
// coalesced_, so the next call goes on from there.
std::size_t UdpSocket::take_coalesced(std::span<const std::span<std::uint8_t>> bufs, std::span<ReceivedFrom> got) {
    const std::size_t max = std::min(bufs.size(), got.size());
    std::size_t n = 0;
    for (; n < max && coalesced_next_ < coalesced_count_; ++n) {
        Coalesced& c = coalesced_[coalesced_next_];
        const std::size_t size = std::min(c.segment, c.end - c.at);
        // Cut to the buffer, as the kernel cuts a datagram too long for it.
        const std::size_t kept = std::min(size, bufs[n].size());
        if (kept > 0) std::memcpy(bufs[n].data(), arena_.get() + c.at, kept);
        got[n] = {kept, c.from};
        // Moves on by the full size even when the buffer cut the datagram; otherwise its tail
        // would be delivered as the next one.
        c.at += size;
        // An empty datagram has segment 0 and is delivered once, with length 0.
        if (c.segment == 0 || c.at >= c.end) ++coalesced_next_;
    }
    return n;
}

std::size_t UdpSocket::try_receive_coalesced(std::span<const std::span<std::uint8_t>> bufs,
                                             std::span<ReceivedFrom> got, int flags) {
    // Leftovers go first and the socket is not read, even in a blocking call: a new read would
    // overwrite the arena they still lie in.
    if (coalesced_next_ < coalesced_count_) return take_coalesced(bufs, got);
    if (!arena_) arena_.reset(new std::uint8_t[GRO_MESSAGES * GRO_BUFFER]);  // left untouched until used
    const std::size_t max = std::min({bufs.size(), got.size(), GRO_MESSAGES});
    std::array<mmsghdr, GRO_MESSAGES> msgs;
    std::array<iovec, GRO_MESSAGES> iovs;
    std::array<sockaddr_storage, GRO_MESSAGES> from;
    // The union gives the byte buffer the alignment of a cmsghdr.
    union Control {
        char buf[CMSG_SPACE(sizeof(int))];
        cmsghdr align;
    };
    std::array<Control, GRO_MESSAGES> control;
    for (std::size_t i = 0; i < max; ++i) {
        // Each message has its own slot of GRO_BUFFER bytes, so message i begins at i *
        // GRO_BUFFER.
        iovs[i] = {arena_.get() + i * GRO_BUFFER, GRO_BUFFER};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_control = control[i].buf;
        msgs[i].msg_hdr.msg_controllen = sizeof control[i].buf;
    }
    int n;
    for (;;) {
        if (interrupt_requested()) throw Interrupted{};
        n = ::recvmmsg(fd_.get(), msgs.data(), static_cast<unsigned>(max), flags | MSG_WAITFORONE, nullptr);
        if (n > 0) break;
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno != EINTR) throw os_error(errno, "error al recibir");
    }
    for (int i = 0; i < n; ++i) {
        const msghdr& h = msgs[i].msg_hdr;
        // A message the buffer cut (MSG_TRUNC) keeps what fit: its last
        // datagram arrives cut, and fails to parse like any corrupt one.
        const std::size_t size = std::min<std::size_t>(msgs[i].msg_len, GRO_BUFFER);
        // Without a UDP_GRO control message nothing was merged, and the whole message is one
        // datagram.
        std::size_t segment = size;
        for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c)))
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int gso_size;
                std::memcpy(&gso_size, CMSG_DATA(c), sizeof gso_size);
                if (gso_size > 0) segment = std::min(size, static_cast<std::size_t>(gso_size));
            }
        const std::size_t at = static_cast<std::size_t>(i) * GRO_BUFFER;
        coalesced_[static_cast<std::size_t>(i)] = {at, at + size, segment, Endpoint(from[i], h.msg_namelen)};
    }
    // Published after the read succeeded: on a timeout or an exception the counters still say that
    // nothing is stored.
    coalesced_next_ = 0;
    coalesced_count_ = static_cast<std::size_t>(n);
    return take_coalesced(bufs, got);
}

// The timeout governs only the blocking call, so the spin before it comes on top. It is set first
// because the blocking call relies on it.
std::size_t UdpSocket::receive_many(std::span<const std::span<std::uint8_t>> bufs, std::span<ReceivedFrom> got,
                                    double timeout) {
    set_receive_timeout(timeout);
    const std::size_t n = spin_then_block([&] { return try_receive_many(bufs, got, MSG_DONTWAIT); },
                                          [&] { return try_receive_many(bufs, got, 0); });
    // The blocking call came back empty too, which can only be the timeout once there is room for
    // a datagram.
    if (n == 0) throw ReceiveTimeout();
    return n;
}

namespace {
// What one segmented send may carry: the kernel's limit on segments, and a
// total that stays below the largest datagram of either family.
constexpr std::size_t MAX_SEGMENTS = 64;
constexpr std::size_t MAX_SEGMENTED_BYTES = 60000;
}  // namespace

// Sends the longest run that can leave as one segmented message and returns how many datagrams it
// took, or 0 when the kernel refuses segmentation. `datagrams` must not be empty. Sizes 1200,
// 1200, 700, 1200 give a run of three: the 700 may close it, but nothing may follow a shorter one.
std::size_t UdpSocket::send_segmented(std::span<const std::span<const std::uint8_t>> datagrams, const Endpoint& to) {
    // The run: datagrams of the first one's size, the last possibly shorter
    // but not empty (an empty last segment would vanish).
    const std::size_t segment = datagrams[0].size();
    // The first datagram is taken whatever its size; the byte limit only decides whether others
    // join it.
    std::size_t count = 1, total = segment;
    while (count < std::min(datagrams.size(), MAX_SEGMENTS) && datagrams[count - 1].size() == segment &&
           datagrams[count].size() <= segment && !datagrams[count].empty() &&
           total + datagrams[count].size() <= MAX_SEGMENTED_BYTES)
        total += datagrams[count++].size();

    std::array<iovec, MAX_SEGMENTS> iovs;
    // The kernel gathers the pieces itself, so nothing is copied into one buffer. sendmsg only
    // reads them; iovec simply has no const form.
    for (std::size_t i = 0; i < count; ++i)
        iovs[i] = {const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size()};
    union {
        char buf[CMSG_SPACE(sizeof(std::uint16_t))];
        cmsghdr align;
    } control{};
    msghdr m{};
    m.msg_name = const_cast<::sockaddr*>(to.sockaddr());
    m.msg_namelen = to.length();
    m.msg_iov = iovs.data();
    m.msg_iovlen = count;
    // A single datagram goes out as a plain send, which also works where UDP_SEGMENT is unknown.
    if (count > 1) {
        m.msg_control = control.buf;
        m.msg_controllen = sizeof control.buf;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        // Exact: a run of two or more stays within MAX_SEGMENTED_BYTES, which fits in 16 bits.
        const auto size = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
    for (;;) {
        if (::sendmsg(fd_.get(), &m, 0) >= 0) return count;
        if (errno == EINTR) {
            if (interrupt_requested()) throw Interrupted{};
            continue;
        }
        // These errors on a run are taken as a kernel or device that cannot segment. gso_ goes off
        // for the sends to come, and 0 tells send_many to send the same datagrams one by one; none
        // of them has left yet. For a single datagram the same errors are thrown.
        if (count > 1 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
            gso_ = false;
            return 0;
        }
        throw os_error(errno, "no se pudo enviar a " + to.to_string());
    }
}

void UdpSocket::send_many(std::span<const std::span<const std::uint8_t>> datagrams, const Endpoint& to) {
    std::array<mmsghdr, MAX_BATCH> msgs;
    std::array<iovec, MAX_BATCH> iovs;
    std::size_t bytes = 0;
    for (const auto& d : datagrams) bytes += d.size();
    // The whole batch is charged at once, before either path, so falling back from segmentation
    // does not pay twice.
    pace(bytes);
    while (!datagrams.empty()) {
        if (gso_) {
            // A result of 0 falls through to sendmmsg in this same pass, with the span untouched.
            if (const std::size_t sent = send_segmented(datagrams, to)) {
                datagrams = datagrams.subspan(sent);
                continue;
            }
        }
        const std::size_t count = std::min(datagrams.size(), MAX_BATCH);
        for (std::size_t i = 0; i < count; ++i) {
            iovs[i] = {const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size()};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = const_cast<::sockaddr*>(to.sockaddr());
            msgs[i].msg_hdr.msg_namelen = to.length();
        }
        int n = ::sendmmsg(fd_.get(), msgs.data(), static_cast<unsigned>(count), 0);
        if (n < 0) {
            if (errno == EINTR) {
                if (interrupt_requested()) throw Interrupted{};
                continue;
            }
            throw os_error(errno, "no se pudo enviar a " + to.to_string());
        }
        // sendmmsg may stop early; what it did not take goes round again, and an error that
        // stopped it shows up on the next call if it persists.
        datagrams = datagrams.subspan(static_cast<std::size_t>(n));
    }
}

}  // namespace ft
