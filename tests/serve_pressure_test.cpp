// serve under pressure, end to end: floods of requests, clients that hold
// slots without taking what is sent, forged and replayed words, a forged
// address asking again and again. Each attack runs against the real serve,
// with the real download as the client that must still get its file.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ft/errors.hpp"
#include "ft/net.hpp"
#include "ft/packet.hpp"
#include "ft/protocol_options.hpp"
#include "support/peer.hpp"
#include "support/process.hpp"
#include "support/serve_process.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using testing_support::random_bytes;
using testing_support::read_file;
using testing_support::receive_from;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

using Serve = testing_support::ServeProcess;
using Sockets = std::vector<std::unique_ptr<ft::UdpSocket>>;

// One try of download, as a user who does not try again.
testing_support::Result download_once(const std::string& host, std::uint16_t port, const std::string& dst,
                                      const std::string& name, const std::string& protocol) {
    return testing_support::run(DOWNLOAD_BIN,
                                {"-H", host, "-p", std::to_string(port), "-d", dst, "-n", name, "-r", protocol}, 60s);
}

// One real download of "f" from serve at `host`: its file, identical.
void expect_download(const std::string& host, std::uint16_t port, const std::string& protocol,
                     const ft::Bytes& content) {
    TempDir dst;
    const auto r = download_once(host, port, dst.path().string(), "f", protocol);
    ASSERT_EQ(r.exit.status, 0) << protocol << ": " << r.out << r.err;
    EXPECT_EQ(read_file(dst.file("f")), content);
}

// Sockets on `count` networks of their own: addresses of 127.0.0.0/8, which
// Linux delivers on the loopback, away from 127.0.0.1.
Sockets sockets_on_networks(int count) {
    Sockets socks;
    for (int i = 0; i < count; ++i) {
        socks.push_back(std::make_unique<ft::UdpSocket>());
        socks.back()->bind(ft::Endpoint::from_ipv4(fmt::format("127.78.{}.{}", i / 200, 1 + i % 200), 0));
    }
    return socks;
}

// The first reply from `server` to a HANDSHAKE of `text`, or absent.
std::optional<ft::Packet> ask(ft::UdpSocket& sock, const ft::Endpoint& server, const std::string& text,
                              double wait = 5.0) {
    sock.send_to(ft::build_packet(0, 0, ft::FLAG_HANDSHAKE, ft::as_bytes(text)), server);
    std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf{};
    try {
        const auto r = receive_from(sock, server, buf, wait);
        return ft::parse_packet(ft::ByteView(buf.data(), r.size));
    } catch (const ft::ReceiveTimeout&) {
        return std::nullopt;
    }
}

// Bytes that reach `sock` from anyone within `wait` seconds.
std::size_t bytes_within(ft::UdpSocket& sock, double wait) {
    std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf{};
    std::size_t bytes = 0;
    const double end = ft::monotonic_seconds() + wait;
    for (double left = wait; left > 0; left = end - ft::monotonic_seconds()) {
        try {
            bytes += sock.receive(buf, left).size;
        } catch (const ft::ReceiveTimeout&) {
            break;
        }
    }
    return bytes;
}

// A stream of HANDSHAKEs for `name` from every socket in turn, at `rate`
// requests a second in all (0: as fast as one thread can send), that never
// answers what comes back. It counts the acceptances it is sent.
class Flood {
public:
    Flood(Sockets socks, const ft::Endpoint& server, const std::string& name, double rate)
        : socks_(std::move(socks)) {
        thread_ = std::jthread([this, server, name, rate](const std::stop_token& stop) {
            const ft::Bytes request = ft::create_handshake_packet("DOWNLOAD", name, "snw");
            std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf{};
            const double start = ft::monotonic_seconds();
            std::uint64_t sent = 0;
            while (!stop.stop_requested()) {
                for (auto& sock : socks_) {
                    try {
                        sock->send_to(request, server);
                    } catch (const std::system_error&) {
                    }
                    ++sent;
                    while (const auto r = sock->try_receive(buf)) {
                        const auto p = ft::parse_packet_view(ft::ByteView(buf.data(), r->size));
                        accepted_ += p && ft::is_ack(*p) && !ft::is_error(*p);
                    }
                    if (rate > 0) {
                        const double due = start + static_cast<double>(sent) / rate;
                        if (const double wait = due - ft::monotonic_seconds(); wait > 0)
                            std::this_thread::sleep_for(std::chrono::duration<double>(wait));
                    }
                }
            }
            sent_ = sent;
        });
    }
    // Waits until `n` acceptances have come back, 10 s at most.
    bool accepted_at_least(int n) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (accepted_ < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        return accepted_ >= n;
    }
    std::uint64_t stop() {
        thread_.request_stop();
        thread_.join();
        return sent_;
    }

private:
    Sockets socks_;
    std::atomic<int> accepted_{0};
    std::atomic<std::uint64_t> sent_{0};
    std::jthread thread_;
};

// A field of /proc/PID/status ("Threads", "VmHWM"), or -1.
long status_field(pid_t pid, const std::string& field) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

int open_descriptors(pid_t pid) {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) ++n;
    return n;
}

class Pressure : public ::testing::Test {
protected:
    TempDir served;
    TempDir client;
};

// ---------------------------------------------------------------------------
// Silent requests: every slot is taken by transfers whose client never
// answers, each younger than half a second, so none could be evicted for a
// newcomer that shows nothing. A download that reads the offer proves it is
// at its address, and a silent holder gives it its slot: every download that
// starts during the flood gets its file at its first try, where most were
// refused "Servidor ocupado".
struct FloodCase {
    const char* label;
    int networks;
    double rate;  // requests a second, all networks together
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.label; }

class SilentFlood : public Pressure, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(SilentFlood, EveryDownloadThatStartsDuringItGetsItsFile) {
    const auto& c = GetParam();
    const ft::Bytes content = random_bytes(150'000, 51);
    write_file(served.file("f"), content);
    Serve server(served.path().string());
    const auto to = ft::Endpoint::from_ipv4("127.0.0.1", server.port());
    Flood flood(sockets_on_networks(c.networks), to, "f", c.rate);
    ASSERT_TRUE(flood.accepted_at_least(32)) << "the flood never filled the slots";

    constexpr int DOWNLOADS = 6;
    for (int i = 0; i < DOWNLOADS; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(expect_download("127.0.0.1", server.port(), i % 2 ? "sr" : "snw", content));
    }
    flood.stop();
}

INSTANTIATE_TEST_SUITE_P(Attack, SilentFlood,
                         ::testing::Values(FloodCase{"networks_64_at_500", 64, 500},
                                           FloodCase{"networks_64_at_1280", 64, 1280},
                                           FloodCase{"networks_256_at_5000", 256, 5000}),
                         [](const auto& info) { return std::string(info.param.label); });

// Requests for a real file from 256 networks, as fast as the test can send
// them: downloads get their files, and serve stays within its bounds of
// threads (one per slot, a few ending), descriptors (two per slot and a
// few), memory and log (lines grow with the networks, not the requests).
TEST_F(Pressure, AFloodAtTheHighestRateKeepsServeBoundedAndLetsDownloadsIn) {
    const ft::Bytes content = random_bytes(150'000, 52);
    write_file(served.file("f"), content);
    Serve server(served.path().string());
    const pid_t pid = server.process().pid();
    const int descriptors = open_descriptors(pid) + 2 * (32 + 4) + 4;
    const auto to = ft::Endpoint::from_ipv4("127.0.0.1", server.port());
    constexpr int NETWORKS = 256;
    Flood flood(sockets_on_networks(NETWORKS), to, "f", 0);
    std::atomic<long> threads{0}, fds{0};
    std::jthread watch([&](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            threads = std::max(threads.load(), status_field(pid, "Threads"));
            fds = std::max<long>(fds.load(), open_descriptors(pid));
            std::this_thread::sleep_for(5ms);
        }
    });
    ASSERT_TRUE(flood.accepted_at_least(32)) << "the flood never filled the slots";

    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(expect_download("127.0.0.1", server.port(), i % 2 ? "sr" : "snw", content));
    }
    const std::uint64_t sent = flood.stop();
    watch.request_stop();
    watch.join();
    EXPECT_LE(threads.load(), 1 + 32 + 4 + 1) << "threads at once";
    EXPECT_LE(fds.load(), descriptors) << "descriptors at once";
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // A sanitizer's shadow memory would be measured; the plain build checks serve's own.
    EXPECT_LT(status_field(pid, "VmHWM"), 64 * 1024) << "peak resident memory in KiB";
#endif
    server.process().send_signal(SIGTERM);
    ASSERT_EQ(server.process().wait(20s).status, 0);
    const auto log = testing_support::lines(server.process().out());
    EXPECT_LE(log.size(), 8u * NETWORKS) << sent << " requests";
}

// ---------------------------------------------------------------------------
// Clients that show the proof and then take nothing: 32 of them from 8
// networks, the default share of each, hold every slot. Some fall silent,
// some send now and then a proven ACK of a position never sent; each asks
// again as soon as serve ends its transfer. A transfer that does not move
// holds no slot against a client that waits: a download gets in within a
// few seconds, every time, where it used to be refused as long as they liked.
enum class Holding { silent, acks_for_nothing };

// Takes a slot of serve's at `server` from `sock`, shows the proof, takes
// the first DATA, then holds it as `how` says; asks again whenever serve
// ends the transfer.
void hold(ft::UdpSocket& sock, const ft::Endpoint& server, Holding how, const char* protocol,
          std::atomic<int>& holding, const std::stop_token& stop) {
    std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf{};
    bool counted = false;
    while (!stop.stop_requested()) {
        const auto accepted = ask(sock, server, fmt::format("DOWNLOAD|f|{}", protocol), 0.5);
        const auto offer = accepted && ft::is_ack(*accepted) && !ft::is_error(*accepted)
                               ? ft::parse_offer(accepted->payload)
                               : std::nullopt;
        if (!offer || !offer->proof) {
            std::this_thread::sleep_for(100ms);  // refused: as a script would, not in a spin
            continue;
        }
        const ft::Proof proof = ft::Proof::of(*offer->proof);
        sock.send_to(ft::proof_datagram(proof, offer->window.value_or(0)), server);
        bool acked = false;
        double next_junk = ft::monotonic_seconds() + 1;
        while (!stop.stop_requested()) {
            ft::ReceivedFrom r;
            try {
                r = receive_from(sock, server, buf, 0.2);
            } catch (const ft::ReceiveTimeout&) {
                if (how == Holding::acks_for_nothing && ft::monotonic_seconds() >= next_junk) {
                    sock.send_to(ft::ack_datagram(30'000, proof), server);
                    next_junk += 1;
                }
                continue;
            }
            const ft::ByteView got(buf.data(), r.size);
            if (const auto p = ft::parse_packet_view(got); p && ft::is_error(*p)) break;
            const auto p = ft::parse_proven(got, proof, ft::Side::sender);
            if (!p) continue;
            if (ft::is_error(*p)) break;
            if (ft::is_data(*p) && !acked) {
                sock.send_to(ft::ack_datagram(p->seq, proof), server);
                acked = true;
                if (!std::exchange(counted, true)) ++holding;
            }
        }
    }
}

// Takes a slot from `sock`, shows the proof, acknowledges the first DATA
// and leaves the transfer there: a slot that no request without proof may
// take, and that a proven one gets once it has stood still.
bool prove_and_stall(ft::UdpSocket& sock, const ft::Endpoint& server) {
    const auto accepted = ask(sock, server, "DOWNLOAD|f|snw");
    const auto offer = accepted && ft::is_ack(*accepted) ? ft::parse_offer(accepted->payload) : std::nullopt;
    if (!offer || !offer->proof) return false;
    const ft::Proof proof = ft::Proof::of(*offer->proof);
    sock.send_to(ft::proof_datagram(proof), server);
    std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf{};
    for (;;) {
        const auto r = receive_from(sock, server, buf, 5.0);
        const auto p = ft::parse_proven(ft::ByteView(buf.data(), r.size), proof, ft::Side::sender);
        if (!p || !ft::is_data(*p)) continue;
        sock.send_to(ft::ack_datagram(p->seq, proof), server);
        return true;
    }
}

struct HoldersCase {
    const char* label;
    bool ipv6;
};

void PrintTo(const HoldersCase& c, std::ostream* os) { *os << c.label; }

class ProvenHolders : public Pressure, public ::testing::WithParamInterface<HoldersCase> {};

TEST_P(ProvenHolders, DoNotKeepADownloadOut) {
    const bool ipv6 = GetParam().ipv6;
    std::string host = "127.0.0.1";
    std::vector<std::string> holders_at;
    if (ipv6) {
        // A namespace of our own, with eight /64s of one site and the
        // server's address in another.
        if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);
        std::vector<std::string> addresses = {"fd01:0:0:1::1"};
        for (int n = 0; n < 8; ++n) {
            holders_at.push_back(fmt::format("fd00:0:0:{}::1", 8 + n));
            addresses.push_back(holders_at.back());
        }
        for (const auto& a : addresses) {
            const auto r = testing_support::run("/usr/sbin/ip", {"-6", "addr", "add", a + "/128", "dev", "lo", "nodad"}, 10s);
            if (r.exit.status != 0) GTEST_SKIP() << "cannot add " << a << ": " << r.err;
        }
        const auto up = testing_support::run("/usr/sbin/ip", {"link", "set", "lo", "up"}, 10s);
        if (up.exit.status != 0) GTEST_SKIP() << "cannot bring lo up: " << up.err;
        host = addresses[0];
    } else {
        for (int n = 0; n < 8; ++n) holders_at.push_back(fmt::format("127.0.0.{}", 2 + n));
    }
    const ft::Bytes content = random_bytes(100'000, 53);
    write_file(served.file("f"), content);
    Serve server(served.path().string(), {"-H", host});
    const auto to = ft::Endpoint::from_ip(host, server.port());

    Sockets socks;
    std::atomic<int> holding{0};
    std::vector<std::jthread> holders;
    for (std::size_t i = 0; i < 32; ++i) {
        const auto local = ft::Endpoint::from_ip(holders_at[i / 4], 0);
        socks.push_back(std::make_unique<ft::UdpSocket>(local.family()));
        socks.back()->bind(local);
        ft::UdpSocket& sock = *socks.back();
        const Holding how = i % 2 ? Holding::acks_for_nothing : Holding::silent;
        const char* protocol = i % 4 < 2 ? "sr" : "snw";
        holders.emplace_back([&sock, to, how, protocol, &holding](const std::stop_token& stop) {
            hold(sock, to, how, protocol, holding, stop);
        });
    }
    // Every slot is theirs before the first download; eight /64s of one
    // IPv6 site get no more than the site's quarter of them.
    const int most = ipv6 ? 8 : 32;
    for (const auto end = std::chrono::steady_clock::now() + 10s; holding < most;) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << holding << " holders got in";
        std::this_thread::sleep_for(10ms);
    }

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(expect_download(host, server.port(), i % 2 ? "sr" : "snw", content));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "a few seconds";
    }
    for (auto& h : holders) h.request_stop();
}

INSTANTIATE_TEST_SUITE_P(Attack, ProvenHolders,
                         ::testing::Values(HoldersCase{"EightIpv4Addresses", false},
                                           HoldersCase{"EightIpv6SlashSixtyFours", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Replies to an address that has not shown it is there.

// A HANDSHAKE repeated from one address and port, as a forger naming its
// victim would send it: serve answers no more of them than its admission
// bucket lets through (a burst of 60 and 20 a second), where every repeat
// used to get the acceptance again from the transfer's own socket.
TEST_F(Pressure, RepeatedHandshakesFromOneAddressAreAnsweredWithinTheBucket) {
    write_file(served.file("f"), random_bytes(100'000, 54));
    Serve server(served.path().string());
    const auto to = ft::Endpoint::from_ipv4("127.0.0.1", server.port());
    ft::UdpSocket victim;
    victim.set_receive_buffer(4 << 20);
    const ft::Bytes request = ft::create_handshake_packet("DOWNLOAD", "f", "snw");
    const double start = ft::monotonic_seconds();
    constexpr int SENT = 6000;
    for (int i = 0; i < SENT; ++i) {
        victim.send_to(request, to);
        if (i % 64 == 0) std::this_thread::sleep_for(1ms);  // within the socket's buffers
    }
    int acceptances = 0;
    std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf{};
    try {
        for (;;) {
            const auto r = receive_from(victim, to, buf, 0.5);
            const auto p = ft::parse_packet_view(ft::ByteView(buf.data(), r.size));
            acceptances += p && ft::is_ack(*p) && !ft::is_error(*p);
        }
    } catch (const ft::ReceiveTimeout&) {
    }
    const double seconds = ft::monotonic_seconds() - start;
    EXPECT_GE(acceptances, 1);
    EXPECT_LE(acceptances, 60 + 20 * seconds + 2) << SENT << " requests in " << seconds << " s";
}

// Every slot taken by a silent request: a newcomer's acceptance is one that
// holds no slot, carries the proof, and is no larger than the request it
// answers, whatever the name; the offer gives up what does not fit. A
// download still gets its file through it.
TEST_F(Pressure, UnderPressureAnAcceptanceIsNoLargerThanItsRequest) {
    const ft::Bytes content = random_bytes(20'000, 55);
    write_file(served.file("f"), content);
    write_file(served.file("informe-anual-2026.pdf"), content);
    Serve server(served.path().string(), {"--max-transfers", "1"});
    const auto to = ft::Endpoint::from_ipv4("127.0.0.1", server.port());
    ft::UdpSocket holder;
    holder.bind(ft::Endpoint::from_ipv4("127.0.0.2", 0));
    ASSERT_TRUE(prove_and_stall(holder, to));

    const char* requests[] = {"DOWNLOAD|f", "DOWNLOAD|f|sr", "DOWNLOAD|f|stop_and_wait",
                              "DOWNLOAD|informe-anual-2026.pdf|sr", "DOWNLOAD|informe-anual-2026.pdf|selective_repeat"};
    int n = 0;
    for (const char* text : requests) {
        SCOPED_TRACE(text);
        ft::UdpSocket newcomer;
        newcomer.bind(ft::Endpoint::from_ipv4(fmt::format("127.0.1.{}", ++n), 0));
        newcomer.send_to(ft::build_packet(0, 0, ft::FLAG_HANDSHAKE, ft::as_bytes(text)), to);
        std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf{};
        const auto r = receive_from(newcomer, to, buf, 5.0);
        const auto reply = ft::parse_packet(ft::ByteView(buf.data(), r.size));
        ASSERT_TRUE(reply);
        ASSERT_TRUE(ft::is_ack(*reply) && !ft::is_error(*reply)) << ft::as_text(reply->payload);
        EXPECT_LE(r.size, ft::HEADER_SIZE + std::string_view(text).size());
        const auto offer = ft::parse_offer(reply->payload);
        ASSERT_TRUE(offer && offer->proof);
        EXPECT_EQ(bytes_within(newcomer, 0.3), 0u) << "DATA to a client that has shown nothing";
    }
    for (const char* protocol : {"snw", "sr"}) {
        SCOPED_TRACE(protocol);
        ASSERT_NO_FATAL_FAILURE(expect_download("127.0.0.1", server.port(), protocol, content));
    }
}

// Under pressure a client's word commits a slot only when it shows the value
// its own acceptance carried, from the address and port that acceptance
// went to. Words forged from elsewhere, with another transfer's value or a
// guessed one, or replayed, get neither a slot nor a byte; the real word
// still works after all of them.
TEST_F(Pressure, ForgedAndReplayedWordsGetNothing) {
    const ft::Bytes content = random_bytes(20'000, 56);
    write_file(served.file("f"), content);
    Serve server(served.path().string(), {"--max-transfers", "1"});
    const auto to = ft::Endpoint::from_ipv4("127.0.0.1", server.port());
    ft::UdpSocket holder;
    holder.bind(ft::Endpoint::from_ipv4("127.0.0.2", 0));
    ASSERT_TRUE(ask(holder, to, "DOWNLOAD|f|snw").has_value());

    const auto value_of = [&](ft::UdpSocket& sock) -> std::uint32_t {
        const auto reply = ask(sock, to, "DOWNLOAD|f|snw");
        const auto offer = reply && ft::is_ack(*reply) && !ft::is_error(*reply) ? ft::parse_offer(reply->payload)
                                                                                 : std::nullopt;
        if (!offer || !offer->proof) {
            ADD_FAILURE() << "no acceptance with a proof";
            return 0;
        }
        return *offer->proof;
    };
    ft::UdpSocket a, b;
    a.bind(ft::Endpoint::from_ipv4("127.0.0.3", 0));
    b.bind(ft::Endpoint::from_ipv4("127.0.0.4", 0));
    const std::uint32_t va = value_of(a), vb = value_of(b);
    ASSERT_NE(va, vb);
    std::mt19937 random(57);
    std::uint32_t guessed = static_cast<std::uint32_t>(random());
    while (guessed == va || !ft::Proof::usable(guessed)) guessed = static_cast<std::uint32_t>(random());

    struct Forged {
        const char* label;
        const char* from;  // an address; "a" for a's own socket
        std::uint32_t value;
    };
    const Forged forged[] = {
        {"a's value from another port of a's address", "127.0.0.3", va},
        {"a's value from another address", "127.0.0.5", va},
        {"another transfer's value from a", "a", vb},
        {"a guessed value from a", "a", guessed},
    };
    for (const auto& f : forged) {
        SCOPED_TRACE(f.label);
        ft::UdpSocket other;
        ft::UdpSocket& sock = std::string(f.from) == "a" ? a : other;
        if (&sock == &other) other.bind(ft::Endpoint::from_ipv4(f.from, 0));
        sock.send_to(ft::proof_datagram(ft::Proof::of(f.value)), to);
        EXPECT_EQ(bytes_within(sock, 0.3), 0u);
    }
    // The real word, then the same word replayed from another port.
    a.send_to(ft::proof_datagram(ft::Proof::of(va)), to);
    std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf{};
    std::optional<ft::PacketView> proven;
    while (!proven) {
        const auto r = receive_from(a, to, buf, 5.0);
        proven = ft::parse_proven(ft::ByteView(buf.data(), r.size), ft::Proof::of(va), ft::Side::sender);
        if (proven && !ft::is_data(*proven)) proven.reset();
    }
    ft::UdpSocket replay;
    replay.bind(ft::Endpoint::from_ipv4("127.0.0.3", 0));
    replay.send_to(ft::proof_datagram(ft::Proof::of(va)), to);
    EXPECT_EQ(bytes_within(replay, 0.3), 0u) << "a replayed word";
}

}  // namespace
