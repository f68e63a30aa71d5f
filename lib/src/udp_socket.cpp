#include "ft/udp_socket.hpp"

#include <linux/errqueue.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "eintr.hpp"
#include "ft/errors.hpp"

namespace ft {

namespace {

// Waits shorter than this use a timer of their own (see receive_many): the
// pacing and loss-detection waits of a sender, a few milliseconds. Longer
// ones, such as a receiver's timeout (50 ms at least), keep the single
// system call of a blocking receive.
constexpr double PRECISE_WAIT = 0.02;

// Message i of a recvmmsg receives into `buf`, its sender's address into
// `from`, and its control messages into `control` when given.
void prepare_receive(mmsghdr& msg, iovec& iov, std::span<std::uint8_t> buf, sockaddr_storage& from,
                     std::span<char> control = {}) {
    iov = {buf.data(), buf.size()};
    msg = {};
    msg.msg_hdr.msg_iov = &iov;
    msg.msg_hdr.msg_iovlen = 1;
    msg.msg_hdr.msg_name = &from;
    // The kernel reads this as the room available and overwrites it with the address's real
    // length, so it must be set again before each receive.
    msg.msg_hdr.msg_namelen = sizeof from;
    msg.msg_hdr.msg_control = control.data();
    msg.msg_hdr.msg_controllen = control.size();
}

// The ICMP error that a message read from the error queue carries, if any:
// errors of another origin (this host's own stack) are not ICMP errors.
std::optional<IcmpError> icmp_error_in(msghdr& msg, const sockaddr_storage& destination) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        const bool v4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR;
        const bool v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR;
        // The length is checked before the copy below, so a shorter control message is skipped and
        // never read past its end.
        if ((!v4 && !v6) || c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
        sock_extended_err ee;
        std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
        if (ee.ee_origin != SO_EE_ORIGIN_ICMP && ee.ee_origin != SO_EE_ORIGIN_ICMP6) continue;
        // The reporter's address follows the structure (SO_EE_OFFENDER).
        sockaddr_storage reporter{};
        // What remains after the structure is the reporter's address; the cap keeps a longer tail
        // from overrunning `reporter`.
        const std::size_t length = std::min<std::size_t>(c->cmsg_len - CMSG_LEN(sizeof ee), sizeof reporter);
        std::memcpy(&reporter, CMSG_DATA(c) + sizeof ee, length);
        // For a message from the error queue, the name that recvmsg fills in is the address the
        // failed datagram was sent to, not a sender.
        return IcmpError{static_cast<int>(ee.ee_errno), Endpoint(destination, msg.msg_namelen),
                         Endpoint(reporter, static_cast<socklen_t>(length))};
    }
    return std::nullopt;
}

// Whether an IPv4 datagram sent to `to` went to an address of this host
// alone. The IP_PKTINFO, when there is one, tells where the kernel would
// answer from (ipi_spec_dst): `to` itself then, an interface's own address
// for a broadcast, even one to a subnet's broadcast address, which the
// address alone does not give away.
bool ipv4_unicast(in_addr to, const in_pktinfo* info) {
    if (IN_MULTICAST(ntohl(to.s_addr)) || to.s_addr == htonl(INADDR_BROADCAST)) return false;
    return info == nullptr || info->ipi_spec_dst.s_addr == to.s_addr;
}

// The destination that a received message's IP_PKTINFO or IPV6_PKTINFO
// tells, with `port`, in the form a socket of `family` binds to (a mapped
// address for an IPv4 datagram to an IPv6 socket); none for a broadcast or
// multicast one, or when the kernel said nothing.
std::optional<Endpoint> destination_in(msghdr& msg, int family, std::uint16_t port) {
    if ((msg.msg_flags & MSG_CTRUNC) != 0) return std::nullopt;
    std::optional<in_pktinfo> v4;
    std::optional<in6_pktinfo> v6;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            std::memcpy(&v4.emplace(), CMSG_DATA(c), sizeof(in_pktinfo));
        } else if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
                   c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            std::memcpy(&v6.emplace(), CMSG_DATA(c), sizeof(in6_pktinfo));
        }
    }
    const in_pktinfo* info = v4 ? &*v4 : nullptr;
    if (family == AF_INET) {
        if (!v4 || !ipv4_unicast(v4->ipi_addr, info)) return std::nullopt;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr = v4->ipi_addr;
        return Endpoint(sa);
    }
    if (!v6) return std::nullopt;
    const in6_addr& to = v6->ipi6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&to)) {
        in_addr mapped;
        std::memcpy(&mapped, to.s6_addr + 12, sizeof mapped);
        if (!ipv4_unicast(mapped, info)) return std::nullopt;
    } else if (IN6_IS_ADDR_MULTICAST(&to)) {
        return std::nullopt;
    }
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = to;
    // A link-local address is bound to, and sent from, on its own link.
    if (IN6_IS_ADDR_LINKLOCAL(&to)) sa.sin6_scope_id = static_cast<std::uint32_t>(v6->ipi6_ifindex);
    return Endpoint(sa);
}

}  // namespace

UdpSocket::UdpSocket(int family, bool dual_stack) : family_(family), dual_stack_(family == AF_INET6 && dual_stack) {
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw os_error(errno, "no se pudo abrir el socket UDP");
    // Handed to the member before the option below can throw: a constructor that throws still
    // destroys the members already built.
    fd_ = FileDescriptor(fd);
    if (family == AF_INET6) {
        // Set explicitly in both cases, because the default for new IPv6 sockets is a setting of
        // the host.
        int v6_only = dual_stack_ ? 0 : 1;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only) != 0)
            throw os_error(errno, "IPV6_V6ONLY");
    }
}

// Returns whether coalescing is on. A kernel that refuses the option is no error: gro_ stays false
// and receives go on one datagram per message. Once it is on, further calls change nothing.
bool UdpSocket::enable_receive_offload() {
    if (gro_) return true;
    int on = 1;
    gro_ = ::setsockopt(fd_.get(), IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
    // Room for at least one coalesced buffer, whatever the host's default.
    int rcvbuf = 0;
    socklen_t len = sizeof rcvbuf;
    if (gro_ && ::getsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len) == 0 &&
        rcvbuf < static_cast<int>(GRO_BUFFER))
        set_receive_buffer(static_cast<int>(GRO_BUFFER));
    return gro_;
}

int UdpSocket::poll_descriptor() const {
    // After one coalesced read the kernel's queue can be empty while coalesced_ still holds
    // datagrams, so a caller polling the descriptor would sleep on data it already has.
    if (gro_) throw std::logic_error("sondear el descriptor pasaría por alto los datagramas ya recibidos");
    return fd_.get();
}

void UdpSocket::bind(const Endpoint& local) {
    if (::bind(fd_.get(), local.sockaddr(), local.length()) != 0)
        throw os_error(errno, "no se pudo escuchar en " + local.to_string());
}

Endpoint UdpSocket::local_endpoint() const {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        throw os_error(errno, "getsockname");
    return Endpoint(sa, len);
}

// On a UDP socket this exchanges no packets: it fixes the default peer and makes the kernel drop
// datagrams from other addresses.
void UdpSocket::connect(const Endpoint& peer) {
    if (::connect(fd_.get(), peer.sockaddr(), peer.length()) != 0)
        throw os_error(errno, "no se pudo asociar el socket a " + peer.to_string());
}

void UdpSocket::set_reuse_port() {
    int on = 1;
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        throw os_error(errno, "SO_REUSEPORT");
}

// Attaches a one-instruction program whose result is the index of the group's socket that gets a
// datagram. As it returns 0 for each of them, the first socket takes all the traffic while the
// others stay bound.
void UdpSocket::lead_reuse_port_group() {
    // The group's sockets are numbered in the order they joined, and a
    // leaving one's place goes to the last: the first keeps number 0.
    sock_filter first[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    const sock_fprog program{.len = 1, .filter = first};
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) != 0)
        throw os_error(errno, "SO_ATTACH_REUSEPORT_CBPF");
}

void UdpSocket::set_receive_buffer(int bytes) {
    // Best effort: the kernel caps it at its own limit.
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// Turning this on makes the kernel queue ICMP errors for next_icmp_error(). Turning it off also
// discards what had been queued or left pending, so that an old error does not surface in a later,
// unrelated call.
void UdpSocket::keep_icmp_errors(bool on) {
    const int value = on ? 1 : 0;
    // An IPv6 socket that takes IPv4 too hears of IPv4 errors through the IPv4 option.
    if ((family_ == AF_INET || dual_stack_) &&
        ::setsockopt(fd_.get(), IPPROTO_IP, IP_RECVERR, &value, sizeof value) != 0)
        throw os_error(errno, "IP_RECVERR");
    if (family_ == AF_INET6 && ::setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_RECVERR, &value, sizeof value) != 0)
        throw os_error(errno, "IPV6_RECVERR");
    if (on) return;
    while (next_icmp_error()) {
    }
    int pending = 0;  // reading SO_ERROR clears it
    socklen_t length = sizeof pending;
    ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &pending, &length);
}

std::optional<IcmpError> UdpSocket::next_icmp_error() {
    // Messages that carry no ICMP error are consumed and skipped, so nullopt means that the queue
    // is empty, not merely that its first message was of another kind.
    for (;;) {
        sockaddr_storage destination{};
        std::uint8_t first_byte;  // of the datagram that failed, which is not needed
        iovec iov{&first_byte, 1};
        alignas(cmsghdr) std::array<std::uint8_t, 512> control;
        msghdr msg{};
        msg.msg_name = &destination;
        msg.msg_namelen = sizeof destination;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        if (retry_eintr<OnInterrupt::ignore>([&] { return ::recvmsg(fd_.get(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT); }) <
            0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
            throw os_error(errno, "error al leer los errores ICMP");
        }
        if (auto error = icmp_error_in(msg, destination)) return error;
    }
}

void UdpSocket::send_to(std::span<const std::uint8_t> datagram, const Endpoint& to) {
    if (retry_eintr<OnInterrupt::after_eintr>([&] {
            return ::sendto(fd_.get(), datagram.data(), datagram.size(), 0, to.sockaddr(), to.length());
        }) < 0)
        throw os_error(errno, "no se pudo enviar a " + to.to_string());
}

void UdpSocket::send_from(std::span<const std::uint8_t> datagram, const Endpoint& to, const Endpoint& source) {
    union {
        char buf[CMSG_SPACE(sizeof(in6_pktinfo))];  // the larger of the two
        cmsghdr align;
    } control{};
    iovec iov{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
    msghdr m{};
    m.msg_name = const_cast<::sockaddr*>(to.sockaddr());
    m.msg_namelen = to.length();
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control.buf;
    m.msg_controllen = sizeof control.buf;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    if (source.family() == AF_INET6) {
        const auto& sa = *reinterpret_cast<const sockaddr_in6*>(source.sockaddr());
        in6_pktinfo info{};
        info.ipi6_addr = sa.sin6_addr;
        info.ipi6_ifindex = sa.sin6_scope_id;
        c->cmsg_level = SOL_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        m.msg_controllen = CMSG_SPACE(sizeof info);
    } else {
        in_pktinfo info{};
        info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(source.sockaddr())->sin_addr;
        c->cmsg_level = SOL_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        m.msg_controllen = CMSG_SPACE(sizeof info);
    }
    if (retry_eintr<OnInterrupt::after_eintr>([&] { return ::sendmsg(fd_.get(), &m, 0); }) < 0)
        throw os_error(errno, "no se pudo enviar a " + to.to_string() + " desde " + source.host());
}

void UdpSocket::keep_destinations() {
    const int on = 1;
    // An IPv4 datagram to a dual-stack socket brings IPV6_PKTINFO with the
    // mapped address, and IP_PKTINFO alone tells a broadcast from it.
    if ((family_ == AF_INET || dual_stack_) && ::setsockopt(fd_.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
        throw os_error(errno, "IP_PKTINFO");
    if (family_ == AF_INET6 && ::setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0)
        throw os_error(errno, "IPV6_RECVPKTINFO");
    destination_port_ = local_endpoint().port();
}

void UdpSocket::set_receive_timeout(double timeout) {
    // Receives tend to repeat the same timeout, and comparing with the last one set saves a system
    // call for each.
    if (timeout == timeout_) return;
    // SO_RCVTIMEO of zero means "forever": the shortest wait stands for it.
    double t = timeout > 0 ? timeout : 1e-6;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t);
    tv.tv_usec = static_cast<suseconds_t>(std::lround((t - static_cast<double>(tv.tv_sec)) * 1e6));
    // Rounding can reach a whole second, which the kernel rejects as microseconds: 0.9999996 s
    // rounds to 1000000 and is carried over to 1 s and 0 µs.
    if (tv.tv_usec >= 1000000) {
        tv.tv_sec += 1;
        tv.tv_usec -= 1000000;
    }
    // A positive wait under half a microsecond, such as 1e-7, rounds to zero and would otherwise
    // block forever.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        throw os_error(errno, "SO_RCVTIMEO");
    // Remembered only once the kernel has accepted it, so a failed call is not mistaken for a
    // timeout in force.
    timeout_ = timeout;
}

// Waits for one datagram. `got` needs no check, since receive_many() throws ReceiveTimeout rather
// than return zero.
ReceivedFrom UdpSocket::receive(std::span<std::uint8_t> buf, double timeout) {
    const std::array<std::span<std::uint8_t>, 1> bufs{buf};
    std::array<ReceivedFrom, 1> got;
    receive_many(bufs, got, timeout);
    return got[0];
}

std::optional<ReceivedFrom> UdpSocket::try_receive(std::span<std::uint8_t> buf) {
    const std::array<std::span<std::uint8_t>, 1> bufs{buf};
    std::array<ReceivedFrom, 1> got;
    if (try_receive_many(bufs, got, MSG_DONTWAIT) == 0) return std::nullopt;
    return got[0];
}

UdpSocket::Readiness UdpSocket::wait_ready(double timeout) const {
    // Datagrams already split off in user space come first: poll knows nothing of them and could
    // wait out the whole timeout.
    if (!coalesced_.empty()) return {.datagram = true};
    pollfd p{fd_.get(), POLLIN, 0};
    // Rounded up so that a short wait does not become a busy loop: 0.0004 s is 0.4 ms, which
    // truncation would turn into a poll that returns at once. Negative timeouts count as zero.
    const int ms = static_cast<int>(std::ceil(std::max(timeout, 0.0) * 1000));
    if (retry_eintr<OnInterrupt::ignore>([&] { return ::poll(&p, 1, ms); }) <= 0) return {};
    return {.datagram = (p.revents & POLLIN) != 0, .error = (p.revents & POLLERR) != 0};
}

std::size_t UdpSocket::receive_messages(mmsghdr* msgs, std::size_t count, int flags) {
    // MSG_WAITFORONE: whatever `flags` say about the first datagram, the
    // others are only taken when already queued.
    const int n = retry_eintr<OnInterrupt::before_each>(
        [&] { return ::recvmmsg(fd_.get(), msgs, static_cast<unsigned>(count), flags | MSG_WAITFORONE, nullptr); });
    if (n > 0) return static_cast<std::size_t>(n);
    // An empty queue and an expired SO_RCVTIMEO both show as EAGAIN, so 0 means that nothing came,
    // whether or not the call was allowed to block.
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    throw os_error(errno, "error al recibir");
}

std::size_t UdpSocket::try_receive_many(std::span<const std::span<std::uint8_t>> bufs, std::span<ReceivedFrom> got,
                                        int flags) {
    if (gro_) return try_receive_coalesced(bufs, got, flags);
    // The smallest of the three bounds the batch: one buffer and one result are needed per
    // datagram, and the arrays below hold MAX_BATCH entries.
    const std::size_t max = std::min({bufs.size(), got.size(), MAX_BATCH});
    std::array<mmsghdr, MAX_BATCH> msgs;
    std::array<iovec, MAX_BATCH> iovs;
    std::array<sockaddr_storage, MAX_BATCH> from;
    for (std::size_t i = 0; i < max; ++i) prepare_receive(msgs[i], iovs[i], bufs[i], from[i]);
    const std::size_t n = receive_messages(msgs.data(), max, flags);
    // Only the first n entries were filled in by the kernel; the rest of `got` keeps its former
    // contents.
    for (std::size_t i = 0; i < n; ++i) got[i] = {msgs[i].msg_len, Endpoint(from[i], msgs[i].msg_hdr.msg_namelen)};
    return n;
}

std::size_t UdpSocket::try_receive_coalesced(std::span<const std::span<std::uint8_t>> bufs,
                                             std::span<ReceivedFrom> got, int flags) {
    // Leftovers are handed out before any new read, which keeps the order of arrival and is also
    // required: the pieces lie in the arena, and the next read would overwrite them.
    if (!coalesced_.empty()) return coalesced_.take(bufs, got);
    if (!arena_) arena_.reset(new std::uint8_t[GRO_MESSAGES * GRO_BUFFER]);  // left untouched until used
    // This counts messages, not datagrams. One message may hold many, so a read can bring in more
    // than `bufs` has room for; the surplus waits in coalesced_ for the next call.
    const std::size_t max = std::min({bufs.size(), got.size(), GRO_MESSAGES});
    std::array<mmsghdr, GRO_MESSAGES> msgs;
    std::array<iovec, GRO_MESSAGES> iovs;
    std::array<sockaddr_storage, GRO_MESSAGES> from;
    // The union gives the byte buffer the alignment of cmsghdr, which the CMSG macros rely on.
    // There is room for one int, the segment size that the kernel reports.
    union Control {
        char buf[CMSG_SPACE(sizeof(int))];
        cmsghdr align;
    };
    std::array<Control, GRO_MESSAGES> control;
    for (std::size_t i = 0; i < max; ++i)
        prepare_receive(msgs[i], iovs[i], {arena_.get() + i * GRO_BUFFER, GRO_BUFFER}, from[i], control[i].buf);
    const std::size_t n = receive_messages(msgs.data(), max, flags);
    if (n == 0) return 0;
    coalesced_.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const msghdr& h = msgs[i].msg_hdr;
        // A message the buffer cut (MSG_TRUNC) keeps what fit: its last
        // datagram arrives cut, and fails to parse like any corrupt one.
        const std::size_t size = std::min<std::size_t>(msgs[i].msg_len, GRO_BUFFER);
        // Each message is recorded with its segment size and sender, from which take() can tell
        // its datagrams apart.
        coalesced_.add({arena_.get() + i * GRO_BUFFER, size}, coalesced_segment(h, size),
                       Endpoint(from[i], h.msg_namelen));
    }
    return coalesced_.take(bufs, got);
}

std::size_t UdpSocket::try_receive_at(std::span<std::uint8_t> buf, ReceivedAt& got, int flags) {
    sockaddr_storage from{};
    union {
        char buf[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(in6_pktinfo))];
        cmsghdr align;
    } control;
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    const ssize_t n = retry_eintr<OnInterrupt::before_each>([&] { return ::recvmsg(fd_.get(), &msg, flags); });
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        throw os_error(errno, "error al recibir");
    }
    got = {static_cast<std::size_t>(n), Endpoint(from, msg.msg_namelen),
           destination_in(msg, family_, destination_port_)};
    return 1;
}

template <typename Take>
std::size_t UdpSocket::wait_and_take(Take take, double timeout) {
    if (idle_work_) {
        using clock = std::chrono::steady_clock;
        const auto until = clock::now() + std::chrono::duration<double>(std::max(timeout, 0.0));
        bool worked = false;
        while (clock::now() < until && idle_work_()) {
            worked = true;
            if (const std::size_t n = take(MSG_DONTWAIT)) return n;
        }
        // What is left of the wait, once the work took some of it.
        if (worked) timeout = std::chrono::duration<double>(until - clock::now()).count();
        if (timeout <= 0) {
            if (const std::size_t n = take(MSG_DONTWAIT)) return n;
            throw ReceiveTimeout();
        }
    }
    const auto poll = [&] { return take(MSG_DONTWAIT); };
    std::size_t n = 0;
    if (timeout < PRECISE_WAIT) {
        // The socket's own timeout counts whole kernel ticks (4 ms at 250 Hz),
        // so a pacing wait of a millisecond would last up to eight and the
        // sender would fall far below its rate.
        n = spinner_.run(poll, [&]() -> std::size_t { return wait_readable(timeout) ? poll() : 0; });
    } else {
        set_receive_timeout(timeout);
        n = spinner_.run(poll, [&] { return take(0); });
    }
    if (n == 0) throw ReceiveTimeout();
    return n;
}

std::size_t UdpSocket::receive_many(std::span<const std::span<std::uint8_t>> bufs, std::span<ReceivedFrom> got,
                                    double timeout) {
    return wait_and_take([&](int flags) { return try_receive_many(bufs, got, flags); }, timeout);
}

ReceivedAt UdpSocket::receive_at(std::span<std::uint8_t> buf, double timeout) {
    if (gro_) throw std::logic_error("con la recepción agrupada no se sabe a qué dirección llegó cada datagrama");
    ReceivedAt got{};
    wait_and_take([&](int flags) { return try_receive_at(buf, got, flags); }, timeout);
    return got;
}

bool UdpSocket::wait_readable(double timeout) {
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + std::chrono::duration_cast<clock::duration>(
                                          std::chrono::duration<double>(std::max(timeout, 0.0)));
    pollfd p{fd_.get(), POLLIN, 0};
    for (;;) {
        if (interrupt_requested()) throw Interrupted{};
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - clock::now());
        if (left.count() <= 0) return false;
        const timespec ts{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
        const int r = ::ppoll(&p, 1, &ts, nullptr);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) throw os_error(errno, "error al recibir");
    }
}

// Sends the leading datagrams that can share one segmented message and returns how many went. Zero
// means that the kernel refused segmentation and nothing was sent, so the caller must send the
// same datagrams another way.
std::size_t UdpSocket::send_segmented(std::span<const std::span<const std::uint8_t>> datagrams, const Endpoint& to) {
    const std::size_t count = segmented_run(datagrams);
    std::array<iovec, MAX_SEGMENTS> iovs;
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
    // A lone datagram goes without the control message, as an ordinary send, so its failure says
    // nothing about segmentation.
    if (count > 1) {
        m.msg_control = control.buf;
        m.msg_controllen = sizeof control.buf;
        // CMSG_FIRSTHDR reads msg_control and msg_controllen, so both must be set by now.
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        // The kernel cuts the joined bytes at this size, and only the last piece may be shorter:
        // datagrams of 1000, 1000 and 400 bytes go as 2400 bytes cut every 1000.
        const auto size = static_cast<std::uint16_t>(datagrams[0].size());
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
    if (retry_eintr<OnInterrupt::after_eintr>([&] { return ::sendmsg(fd_.get(), &m, 0); }) >= 0) return count;
    if (count > 1 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
        // Remembered for the socket, so later batches go straight to sendmmsg instead of failing
        // here first.
        gso_ = false;
        return 0;
    }
    throw os_error(errno, "no se pudo enviar a " + to.to_string());
}

void UdpSocket::send_many(std::span<const std::span<const std::uint8_t>> datagrams, const Endpoint& to) {
    std::array<mmsghdr, MAX_BATCH> msgs;
    std::array<iovec, MAX_BATCH> iovs;
    while (!datagrams.empty()) {
        if (gso_) {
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
        const int n = retry_eintr<OnInterrupt::after_eintr>(
            [&] { return ::sendmmsg(fd_.get(), msgs.data(), static_cast<unsigned>(count), 0); });
        if (n < 0) throw os_error(errno, "no se pudo enviar a " + to.to_string());
        datagrams = datagrams.subspan(static_cast<std::size_t>(n));
    }
}

}  // namespace ft
