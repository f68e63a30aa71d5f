// linkem: a wide-area link between two network namespaces, emulated in user
// space. A TUN device in each namespace; every IP packet one side sends is
// read here, passed through that direction's loss, queue, bottleneck and
// delay (link.hpp), and written to the other side's device. One thread waits
// in ppoll until a device has a packet, the next packet is due, a signal
// comes or the time is up.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "link.hpp"
#include "netns.hpp"

namespace {

using linkem::Nanos;

constexpr const char* HELP = R"(usage: linkem [options]

Joins two network namespaces (made when missing, deleted at the end when made
here) by a TUN device in each and carries every IP packet between them through
a bottleneck of a given rate, a drop-tail queue, a propagation delay and seeded
random loss, per direction. Prints "linkem ready" once the link is up, and at
the end one line per direction (dir=ab from A to B, dir=ba back) of key=value
pairs: the packets and bytes carried, dropped by the full queue and lost at
random, and the median, 95th percentile and maximum of the time the carried
packets waited in the queue (microseconds). Ends after --duration, or on
SIGINT or SIGTERM. Needs root.

Values given as X,Y are X from A to B and Y from B to A; a single X is both.
  --ns-a NAME          namespace of end A (default: linkem-a)
  --ns-b NAME          namespace of end B (default: linkem-b)
  --dev NAME           the TUN device's name in both (default: wan0)
  --addr-a CIDR        A's IPv4 address (default: 10.77.0.1/24)
  --addr-b CIDR        B's IPv4 address (default: 10.77.0.2/24)
  --ipv6               IPv6 too, fd77::1/64 on A and fd77::2/64 on B (else
                       IPv6 is off on the devices)
  --mtu BYTES          the devices' MTU (default: 1500)
  --delay-ms MS[,MS]   propagation delay (default: 0)
  --rate-mbit R[,R]    bottleneck rate, Mbit/s; 0 for none (default: 0)
  --queue-bytes B[,B]  the queue's room, the packet being sent included; 0 for
                       unbounded (default: 0)
  --loss PCT[,PCT]     random loss, percent of packets (default: 0)
  --seed N             seed of the loss draws (default: 1)
  --duration S         seconds after which it ends (default: 300)
  -h, --help           this help
)";

// In each array, index 0 stands for end A or the direction from A to B, and index 1 for end B or
// the way back. The same indices run through the devices, rings and counters in run().
struct Options {
    std::array<std::string, 2> ns{"linkem-a", "linkem-b"};
    std::array<linkem::EndConfig, 2> end{{{"wan0", 1500, "10.77.0.1/24", ""}, {"wan0", 1500, "10.77.0.2/24", ""}}};
    std::array<linkem::DirectionConfig, 2> dir{};
    std::uint64_t seed = 1;
    double duration_s = 300;
};

// The number `text` spells, within [low, high]; throws std::invalid_argument naming `what`.
double parse_number(const std::string& text, double low, double high, const char* what) {
    double v = 0;
    // from_chars ignores the locale and skips no leading space, and comparing its end pointer with
    // the text's end rejects trailing characters such as the "ms" in "10ms".
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The range test is written as a negation so that NaN, which from_chars accepts and which
    // fails every comparison, is rejected too.
    if (ec != std::errc{} || end != text.data() + text.size() || !(v >= low && v <= high))
        throw std::invalid_argument(fmt::format("--{}: '{}' is not a number from {} to {}", what, text, low, high));
    return v;
}

// "X" or "X,Y": the values from A to B and from B to A.
std::array<double, 2> parse_pair(const char* text, double low, double high, const char* what) {
    const std::string s(text);
    // Only the first comma splits. "10,20,30" leaves "20,30" as the second number, which
    // parse_number() refuses, as it does the empty half of "10,".
    const auto comma = s.find(',');
    if (comma == std::string::npos) {
        const double v = parse_number(s, low, high, what);
        return {v, v};
    }
    return {parse_number(s.substr(0, comma), low, high, what), parse_number(s.substr(comma + 1), low, high, what)};
}

// The options, or absent when help was asked for; throws std::invalid_argument on a usage error.
std::optional<Options> parse(int argc, char** argv) {
    // Values start at 256, above any character, so that they cannot collide with 'h' or with the
    // ':' and '?' that getopt_long returns for errors.
    enum { NS_A = 256, NS_B, DEV, ADDR_A, ADDR_B, IPV6, MTU, DELAY, RATE, QUEUE, LOSS, SEED, DURATION };
    static constexpr option long_opts[] = {
        {"ns-a", required_argument, nullptr, NS_A},         {"ns-b", required_argument, nullptr, NS_B},
        {"dev", required_argument, nullptr, DEV},           {"addr-a", required_argument, nullptr, ADDR_A},
        {"addr-b", required_argument, nullptr, ADDR_B},     {"ipv6", no_argument, nullptr, IPV6},
        {"mtu", required_argument, nullptr, MTU},           {"delay-ms", required_argument, nullptr, DELAY},
        {"rate-mbit", required_argument, nullptr, RATE},    {"queue-bytes", required_argument, nullptr, QUEUE},
        {"loss", required_argument, nullptr, LOSS},         {"seed", required_argument, nullptr, SEED},
        {"duration", required_argument, nullptr, DURATION}, {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options opt;
    // Silences getopt's own messages. Together with the leading ':' in the option string, which
    // tells a missing value from an unknown option, this leaves the wording to the exceptions
    // below.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":h", long_opts, nullptr)) != -1) {
        switch (c) {
            case 'h':  // --help
                // Options after this one are not looked at, but a bad value before it has already
                // thrown.
                return std::nullopt;
            case NS_A:  // --ns-a
                opt.ns[0] = optarg;
                break;
            case NS_B:  // --ns-b
                opt.ns[1] = optarg;
                break;
            case DEV:  // --dev
                opt.end[0].device = opt.end[1].device = optarg;
                break;
            case ADDR_A:  // --addr-a
                opt.end[0].ipv4 = optarg;
                break;
            case ADDR_B:  // --addr-b
                opt.end[1].ipv4 = optarg;
                break;
            case IPV6:  // --ipv6
                opt.end[0].ipv6 = "fd77::1/64";
                opt.end[1].ipv6 = "fd77::2/64";
                break;
            case MTU:  // --mtu
                // The upper bound is the ring's slot size, so that a packet of full MTU fits the
                // slot it is read into.
                opt.end[0].mtu = opt.end[1].mtu =
                    static_cast<int>(parse_number(optarg, 576, linkem::PacketRing::SLOT, "mtu"));
                break;
            case DELAY: {  // --delay-ms
                const auto v = parse_pair(optarg, 0, 60'000, "delay-ms");
                // Milliseconds to nanoseconds: 12.5 becomes 12,500,000.
                for (int d = 0; d < 2; ++d) opt.dir[d].delay = static_cast<Nanos>(v[d] * 1e6);
                break;
            }
            case RATE: {  // --rate-mbit
                const auto v = parse_pair(optarg, 0, 100'000, "rate-mbit");
                // Megabits to bits per second: 0.5 becomes 500,000. A rate of 0 stays 0, which
                // Direction takes as no bottleneck.
                for (int d = 0; d < 2; ++d) opt.dir[d].rate_bps = static_cast<std::uint64_t>(v[d] * 1e6);
                break;
            }
            case QUEUE: {  // --queue-bytes
                const auto v = parse_pair(optarg, 0, 1e12, "queue-bytes");
                for (int d = 0; d < 2; ++d) opt.dir[d].queue_bytes = static_cast<std::uint64_t>(v[d]);
                break;
            }
            case LOSS: {  // --loss
                const auto v = parse_pair(optarg, 0, 100, "loss");
                // Percent to probability: 2.5 becomes 0.025.
                for (int d = 0; d < 2; ++d) opt.dir[d].loss = v[d] / 100;
                break;
            }
            case SEED:  // --seed
                // The number passes through a double, which holds every integer up to 2^53 (about
                // 9e15) exactly. The limit of 1e15 therefore keeps two different whole seeds from
                // merging into one.
                opt.seed = static_cast<std::uint64_t>(parse_number(optarg, 0, 1e15, "seed"));
                break;
            case DURATION:  // --duration
                opt.duration_s = parse_number(optarg, 0.001, 86'400, "duration");
                break;
            case ':':
                throw std::invalid_argument(fmt::format("{} needs a value", argv[optind - 1]));
            default:
                throw std::invalid_argument(fmt::format("unknown option {}", argv[optind - 1]));
        }
    }
    // getopt_long stops with optind at the first argument that is not an option, so anything left
    // over is a stray word.
    if (optind < argc) throw std::invalid_argument(fmt::format("unexpected argument {}", argv[optind]));
    return opt;
}

// Every time in run() comes from this clock, which steps of the wall clock do not move, so
// arrivals, deliveries and the end can be compared directly.
Nanos monotonic_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return Nanos{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Reorders `delays` through percentile(). With no carried packets there is no quantile and the
// text is "0"; otherwise 1234 ns reads "1.2".
std::string microseconds(std::span<Nanos> delays, double q) {
    const auto v = linkem::percentile(delays, q);
    return v ? fmt::format("{:.1f}", static_cast<double>(*v) / 1e3) : "0";
}

// Takes the direction as non-const because the quantiles reorder its delays in place, after which
// they are no longer in order of arrival. Each quantile depends on the values alone, so the three
// calls may run in any order. The quantile 1.0 has the last rank and so is the maximum.
void report(const char* name, linkem::Direction& dir, std::uint64_t write_errors) {
    const auto& t = dir.totals();
    const auto delays = dir.queue_delays();
    fmt::print(
        "linkem dir={} carried_packets={} carried_bytes={} dropped_packets={} dropped_bytes={} lost_packets={} "
        "lost_bytes={} queue_p50_us={} queue_p95_us={} queue_max_us={} write_errors={}\n",
        name, t.carried_packets, t.carried_bytes, t.dropped_packets, t.dropped_bytes, t.lost_packets, t.lost_bytes,
        microseconds(delays, 0.5), microseconds(delays, 0.95), microseconds(delays, 1.0), write_errors);
}

int run(const Options& opt) {
    // Wake-ups within a few microseconds of the next delivery rather than the
    // default 50 µs of slack, which a 10-ms delay would notice in its spread.
    ::prctl(PR_SET_TIMERSLACK, 1000UL);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Blocked signals stay pending for the signalfd instead of killing the process, which would
    // skip the destructors that delete the namespaces. This comes before the namespaces are made,
    // so a signal during setup is kept until the loop first polls.
    if (::sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0) throw std::system_error(errno, std::generic_category(), "sigprocmask");
    ft::FileDescriptor signals(::signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC));
    if (signals.get() < 0) throw std::system_error(errno, std::generic_category(), "signalfd");

    // Declared before the devices, so destroyed after them: the TUN descriptors close first, and
    // then the namespaces made here are deleted.
    linkem::Namespace ns_a(opt.ns[0]), ns_b(opt.ns[1]);
    const std::array<ft::FileDescriptor, 2> tun{linkem::open_tun(ns_a, opt.end[0]), linkem::open_tun(ns_b, opt.end[1])};
    std::array<linkem::Direction, 2> dir{linkem::Direction(opt.dir[0], linkem::direction_seed(opt.seed, 0)),
                                         linkem::Direction(opt.dir[1], linkem::direction_seed(opt.seed, 1))};
    // 1024 slots of 2048 bytes are 2 MiB per direction, allocated up front so that doubling, which
    // copies every packet held, comes only with more than 1024 in flight.
    std::array<linkem::PacketRing, 2> in_flight{linkem::PacketRing(1024), linkem::PacketRing(1024)};
    std::array<std::uint64_t, 2> write_errors{};

    fmt::print("linkem ready ns_a={} ns_b={}\n", opt.ns[0], opt.ns[1]);
    // Stdout is fully buffered when it is a pipe, so without the flush a script waiting for the
    // ready line would not see it until much later.
    std::fflush(stdout);

    // The duration counts from here, so the time spent setting up the namespaces and devices is
    // not part of it.
    const Nanos end = monotonic_now() + static_cast<Nanos>(opt.duration_s * 1e9);
    constexpr int BATCH = 64;  // packets read from one device before the other and the deliveries get a turn
    for (;;) {
        Nanos now = monotonic_now();
        for (int d = 0; d < 2; ++d) {
            auto& ring = in_flight[d];
            // Delivery times never decrease within a direction, so the first packet not yet due
            // ends the search.
            while (!ring.empty() && ring.front_time() <= now) {
                const auto packet = ring.front();
                // What came from end d goes to the other end's device. A failed or short write is
                // counted and the packet is still popped, not retried, so one refused packet
                // cannot hold up those behind it.
                if (::write(tun[1 - d].get(), packet.data(), packet.size()) != static_cast<ssize_t>(packet.size()))
                    ++write_errors[d];
                ring.pop();
            }
        }
        // Tested after the deliveries, so packets due by now still go out. Those due later are
        // discarded, though the totals already count them as carried.
        if (now >= end) break;
        // The sleep ends at the earliest of the end time and the front packet of either ring. With
        // fronts due in 3 ms and 8 ms, the timeout is 3 ms.
        Nanos next = end;
        for (const auto& ring : in_flight)
            if (!ring.empty()) next = std::min(next, ring.front_time());
        const Nanos wait = std::max<Nanos>(next - now, 0);
        const timespec timeout{static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
        std::array<pollfd, 3> fds{{{tun[0].get(), POLLIN, 0}, {tun[1].get(), POLLIN, 0}, {signals.get(), POLLIN, 0}}};
        if (::ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0) {
            // Going round again reads the clock anew, so the timeout is worked out afresh and not
            // restarted at its old length.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "ppoll");
        }
        // The pending signal need not be read, since the loop ends here. Packets still in flight
        // are dropped and the report follows.
        if (fds[2].revents & POLLIN) break;
        for (int d = 0; d < 2; ++d) {
            // After a timeout no device is flagged, so both are passed over and the next round
            // delivers what has come due.
            if (!(fds[d].revents & POLLIN)) continue;
            for (int i = 0; i < BATCH; ++i) {
                // The packet is read straight into the ring's next free slot, which does not count
                // as in flight until push().
                auto& slot = in_flight[d].back_slot();
                const ssize_t n = ::read(tun[d].get(), slot.data(), slot.size());
                if (n < 0) {
                    // EAGAIN means the device has no more packets for now. After EINTR, anything
                    // left is picked up by the next poll.
                    if (errno == EAGAIN || errno == EINTR) break;
                    throw std::system_error(errno, std::generic_category(), "read from the TUN device");
                }
                // The clock is read per packet because `now` dates from before the sleep. It also
                // gives offer() the arrivals in time order that it requires.
                const auto fate = dir[d].offer(monotonic_now(), static_cast<std::size_t>(n));
                // A lost or refused packet is not pushed, so the next read overwrites its slot.
                if (fate.kind == linkem::Fate::delivered) in_flight[d].push(static_cast<std::size_t>(n), fate.deliver_at);
            }
        }
    }
    report("ab", dir[0], write_errors[0]);
    report("ba", dir[1], write_errors[1]);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Options> opt;
    // Usage errors exit with 2 before any namespace or device is touched; failures while running
    // exit with 1.
    try {
        opt = parse(argc, argv);
    } catch (const std::invalid_argument& e) {
        fmt::print(stderr, "linkem: {} (see --help)\n", e.what());
        return 2;
    }
    if (!opt) {
        fmt::print("{}", HELP);
        return 0;
    }
    // By the time the handler runs, unwinding has destroyed run()'s objects, so the devices are
    // closed and the namespaces' destructors have run before the message is printed.
    try {
        return run(*opt);
    } catch (const std::exception& e) {
        fmt::print(stderr, "linkem: {}\n", e.what());
        return 1;
    }
}
