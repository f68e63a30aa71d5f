// The link emulator between two real namespaces: UDP sockets opened in each
// end send across it, and what arrives (and what linkem says of itself at
// the end) shows its delay, rate, queue and loss. Needs root, /dev/net/tun
// and network namespaces; skipped without them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ft/file.hpp"
#include "link.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Why the test cannot run here; empty when it can.
std::string missing_prerequisite() {
    if (::geteuid() != 0) return "needs root (namespaces and TUN devices)";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no usable /dev/net/tun";
    bool can_unshare = false;
    std::thread([&] { can_unshare = ::unshare(CLONE_NEWNET) == 0; }).join();
    if (!can_unshare) return "network namespaces cannot be made here";
    if (testing_support::run("/bin/sh", {"-c", "command -v ip"}).exit.status != 0) return "no ip(8)";
    return "";
}

using Totals = std::map<std::string, double>;  // one direction's key=value pairs

// One linkem between two namespaces named after this process, stopped by
// SIGTERM at the end of the scope.
class Link {
public:
    static constexpr const char* ADDRESS[2] = {"10.77.0.1", "10.77.0.2"};

    explicit Link(const std::vector<std::string>& settings)
        : names_{"ftlk" + std::to_string(::getpid()) + "a", "ftlk" + std::to_string(::getpid()) + "b"} {
        std::vector<std::string> args{"--ns-a", names_[0], "--ns-b", names_[1], "--duration", "60"};
        args.insert(args.end(), settings.begin(), settings.end());
        process_ = std::make_unique<testing_support::Process>(LINKEM_BIN, args);
        if (!process_->wait_for_output("linkem ready ", 10s))
            ADD_FAILURE() << "linkem did not come up: " << process_->err();
    }
    ~Link() {
        if (process_->running()) {
            process_->send_signal(SIGTERM);
            process_->wait(10s);
        }
    }

    // A UDP socket opened in end `end`'s namespace and bound to its address.
    int socket_at(int end) {
        ft::FileDescriptor home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        ft::FileDescriptor there(::open(("/run/netns/" + names_[end]).c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(::setns(there.get(), CLONE_NEWNET), 0) << std::strerror(errno);
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::setns(home.get(), CLONE_NEWNET), 0) << std::strerror(errno);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, ADDRESS[end], &addr.sin_addr);
        EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        // Room for a whole test's datagrams: the test reads them after sending.
        const int room = 8 << 20;
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        const int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        sockets_.emplace_back(s);
        return s;
    }

    // Stops linkem; its totals per direction ("ab", "ba").
    std::map<std::string, Totals> stop() {
        process_->send_signal(SIGTERM);
        const auto exit = process_->wait(10s);
        EXPECT_EQ(exit.status, 0) << process_->err();
        std::map<std::string, Totals> totals;
        for (const auto& line : testing_support::lines(process_->out())) {
            if (line.rfind("linkem dir=", 0) != 0) continue;
            std::istringstream in(line.substr(7));
            Totals t;
            std::string dir;
            for (std::string pair; in >> pair;) {
                const auto eq = pair.find('=');
                if (pair.substr(0, eq) == "dir")
                    dir = pair.substr(eq + 1);
                else
                    t[pair.substr(0, eq)] = std::stod(pair.substr(eq + 1));
            }
            totals[dir] = t;
        }
        EXPECT_EQ(totals.size(), 2u) << process_->out();
        return totals;
    }

private:
    std::array<std::string, 2> names_;
    std::unique_ptr<testing_support::Process> process_;
    std::vector<ft::FileDescriptor> sockets_;
};

sockaddr_in address_of(int s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
}

constexpr std::uint32_t MARKER = 0xFFFFFFFF;
constexpr std::size_t IP_UDP_HEADERS = 28;

struct Arrival {
    std::uint32_t seq;
    std::size_t size;      // the datagram's payload
    Clock::time_point at;  // read by the test
    std::chrono::nanoseconds kernel_at;  // the kernel's receive time stamp
};

// One datagram, or absent when none came within `limit`.
std::optional<Arrival> receive(int s, std::chrono::milliseconds limit) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    std::array<std::byte, 2048> buf;
    alignas(cmsghdr) std::array<char, 256> control;
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(s, &msg, 0);
    if (n < 4) return std::nullopt;
    Arrival a{0, static_cast<std::size_t>(n), Clock::now(), {}};
    std::memcpy(&a.seq, buf.data(), 4);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
            timespec ts;
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            a.kernel_at = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        }
    }
    return a;
}

void send_numbered(int from, int to, std::uint32_t seq, std::size_t size) {
    std::vector<std::byte> payload(size);
    std::memcpy(payload.data(), &seq, 4);
    const sockaddr_in dest = address_of(to);
    ASSERT_EQ(::sendto(from, payload.data(), size, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest),
              static_cast<ssize_t>(size))
        << std::strerror(errno);
}

struct Collected {
    std::vector<Arrival> data;  // the numbered datagrams, in the order they came
    int markers_sent = 0;
};

// Sends `count` numbered datagrams of `size` bytes at once, then a marker
// every 50 ms until one arrives: the link keeps order, so by then every
// datagram it carried has arrived.
Collected send_and_collect(int from, int to, int count, std::size_t size) {
    Collected c;
    for (int i = 0; i < count; ++i) send_numbered(from, to, static_cast<std::uint32_t>(i), size);
    const auto give_up = Clock::now() + 20s;
    while (Clock::now() < give_up) {
        send_numbered(from, to, MARKER, size);
        ++c.markers_sent;
        while (auto a = receive(to, 50ms)) {
            if (a->seq == MARKER) return c;
            c.data.push_back(*a);
        }
    }
    ADD_FAILURE() << "no marker came across in 20 s";
    return c;
}

class LinkemNetns : public testing::Test {
protected:
    void SetUp() override {
        if (const auto why = missing_prerequisite(); !why.empty()) GTEST_SKIP() << why;
    }
};

struct DelayCase {
    const char* name;
    int from;  // 0: A, 1: B
    double expected_ms;
};

void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }

class LinkemDelay : public LinkemNetns, public testing::WithParamInterface<DelayCase> {};

// Each probe is sent once the previous one came: the least one-way time of
// several is the link's delay, whatever else the machine was doing.
TEST_P(LinkemDelay, AProbeTakesTheDelayOfItsDirection) {
    const auto& c = GetParam();
    Link link({"--delay-ms", "20,5", "--rate-mbit", "100", "--queue-bytes", "250000"});
    const int from = link.socket_at(c.from), to = link.socket_at(1 - c.from);
    using Millis = std::chrono::duration<double, std::milli>;
    double least = 1e9;
    for (int i = 0; i < 10; ++i) {
        const auto sent = Clock::now();
        send_numbered(from, to, static_cast<std::uint32_t>(i), 64);
        const auto a = receive(to, 2s);
        ASSERT_TRUE(a) << "probe " << i << " was not delivered";
        const double took = Millis(a->at - sent).count();
        EXPECT_GE(took, c.expected_ms) << "probe " << i << " came early";
        least = std::min(least, took);
    }
    EXPECT_LE(least, c.expected_ms + 1.0);
    const auto totals = link.stop();
    EXPECT_EQ(totals.at(c.from == 0 ? "ab" : "ba").at("carried_packets"), 10);
}

INSTANTIATE_TEST_SUITE_P(Directions, LinkemDelay,
                         testing::Values(DelayCase{"a_to_b", 0, 20}, DelayCase{"b_to_a", 1, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// A flood that keeps the queue full arrives at the bottleneck's rate, as the
// kernel's receive time stamps tell: the first to the last datagram.
TEST_F(LinkemNetns, AFloodArrivesAtTheBottlenecksRate) {
    constexpr double RATE = 16e6;
    constexpr int COUNT = 800;
    constexpr std::size_t IP_SIZE = 1200;
    Link link({"--delay-ms", "2", "--rate-mbit", "16,100", "--queue-bytes", "4000000"});
    const int a = link.socket_at(0), b = link.socket_at(1);
    const auto got = send_and_collect(a, b, COUNT, IP_SIZE - IP_UDP_HEADERS);
    ASSERT_EQ(got.data.size(), static_cast<std::size_t>(COUNT)) << "the queue had room for all";
    const double seconds = std::chrono::duration<double>(got.data.back().kernel_at - got.data.front().kernel_at).count();
    const double bits_after_the_first = (COUNT - 1) * IP_SIZE * 8.0;
    EXPECT_NEAR(bits_after_the_first / seconds, RATE, RATE * 0.05);
    const auto totals = link.stop();
    EXPECT_EQ(totals.at("ab").at("dropped_packets"), 0);
    EXPECT_EQ(totals.at("ab").at("carried_bytes"), (COUNT + got.markers_sent) * static_cast<double>(IP_SIZE));
}

// A burst far beyond a queue of ten datagrams: the tail is dropped, what is
// carried keeps its order, and linkem counts every drop.
TEST_F(LinkemNetns, AFullQueueDropsTheTailAndNeverReorders) {
    constexpr int COUNT = 300;
    constexpr std::size_t IP_SIZE = 1200;
    Link link({"--rate-mbit", "4", "--queue-bytes", std::to_string(10 * IP_SIZE)});
    const int a = link.socket_at(0), b = link.socket_at(1);
    const auto got = send_and_collect(a, b, COUNT, IP_SIZE - IP_UDP_HEADERS);
    ASSERT_GE(got.data.size(), 10u) << "the queue holds ten";
    EXPECT_LT(got.data.size(), static_cast<std::size_t>(COUNT) / 2);
    for (std::size_t i = 1; i < got.data.size(); ++i)
        EXPECT_GT(got.data[i].seq, got.data[i - 1].seq) << "reordered at arrival " << i;
    const auto totals = link.stop();
    const double dropped_data = COUNT - static_cast<double>(got.data.size());
    EXPECT_GE(totals.at("ab").at("dropped_packets"), dropped_data);
    EXPECT_LT(totals.at("ab").at("dropped_packets"), dropped_data + got.markers_sent);
    EXPECT_EQ(totals.at("ab").at("dropped_bytes"), totals.at("ab").at("dropped_packets") * IP_SIZE);
    EXPECT_GT(totals.at("ab").at("queue_p95_us"), 0);
}

struct LossCase {
    const char* name;
    const char* setting;
    int from;
    double probability;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class LinkemLoss : public LinkemNetns, public testing::WithParamInterface<LossCase> {};

// Nothing but the test's datagrams crosses the link (IPv6 is off on its
// devices), so the seed alone says which of them are lost.
TEST_P(LinkemLoss, LosesWhatTheSeedDrawsAndNoMore) {
    const auto& c = GetParam();
    constexpr int COUNT = 2000;
    constexpr std::uint64_t SEED = 42;
    Link link({"--loss", c.setting, "--seed", std::to_string(SEED), "--delay-ms", "1"});
    const int from = link.socket_at(c.from), to = link.socket_at(1 - c.from);
    const auto got = send_and_collect(from, to, COUNT, 100);

    linkem::LossDraw draw(c.probability, linkem::direction_seed(SEED, c.from));
    std::vector<std::uint32_t> expected, arrived;
    for (std::uint32_t i = 0; i < COUNT; ++i)
        if (!draw.lost()) expected.push_back(i);
    for (const auto& a : got.data) arrived.push_back(a.seq);
    EXPECT_EQ(arrived, expected);
    const double spread = 5 * std::sqrt(COUNT * c.probability * (1 - c.probability));
    EXPECT_NEAR(COUNT - static_cast<double>(arrived.size()), COUNT * c.probability, spread);

    const auto totals = link.stop();
    const auto& lossy = totals.at(c.from == 0 ? "ab" : "ba");
    const auto& clean = totals.at(c.from == 0 ? "ba" : "ab");
    EXPECT_GE(lossy.at("lost_packets"), COUNT - static_cast<double>(arrived.size()));
    EXPECT_LT(lossy.at("lost_packets"), COUNT - static_cast<double>(arrived.size()) + got.markers_sent);
    EXPECT_EQ(clean.at("lost_packets"), 0);
}

INSTANTIATE_TEST_SUITE_P(Directions, LinkemLoss,
                         testing::Values(LossCase{"a_to_b", "10,0", 0, 0.10}, LossCase{"b_to_a", "0,25", 1, 0.25}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
