#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "ft/errors.hpp"
#include "ft/net.hpp"
#include "ft/packet.hpp"
#include "ft/protocol.hpp"
#include "ft/selective_repeat.hpp"
#include "ft/stop_and_wait.hpp"
#include "support/peer.hpp"
#include "support/protocol_harness.hpp"
#include "support/send_record.hpp"
#include "support/temp_dir.hpp"

namespace {

using ft::Bytes;

enum class Kind { StopAndWait, SelectiveRepeat };

std::unique_ptr<ft::BaseProtocol> make(Kind kind, ft::ProtocolOptions options = {}) {
    if (kind == Kind::StopAndWait) return std::make_unique<ft::StopAndWait>(std::move(options));
    return std::make_unique<ft::SelectiveRepeat>(std::move(options));
}

const char* kind_name(Kind kind) { return kind == Kind::StopAndWait ? "StopAndWait" : "SelectiveRepeat"; }
void PrintTo(Kind kind, std::ostream* os) { *os << kind_name(kind); }

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------------------
// Selection by name.

TEST(GetProtocol, SelectsByLowerCasedName) {
    struct Case {
        const char* name;
        std::optional<Kind> kind;
        const char* error;  // when no kind
    };
    const Case cases[] = {
        {"sr", Kind::SelectiveRepeat, nullptr},
        {"SR", Kind::SelectiveRepeat, nullptr},
        {"Sr", Kind::SelectiveRepeat, nullptr},
        {"selective_repeat", Kind::SelectiveRepeat, nullptr},
        {"Selective_Repeat", Kind::SelectiveRepeat, nullptr},
        {"stop_and_wait", Kind::StopAndWait, nullptr},
        {"Stop_And_Wait", Kind::StopAndWait, nullptr},
        {"snw", Kind::StopAndWait, nullptr},
        {"SNW", Kind::StopAndWait, nullptr},
        {"s&w", Kind::StopAndWait, nullptr},
        {"S&W", Kind::StopAndWait, nullptr},
        {"TCP", std::nullopt, "Protocolo desconocido: tcp"},
        {" sr", std::nullopt, "Protocolo desconocido:  sr"},
        {"sr ", std::nullopt, "Protocolo desconocido: sr "},
        {"", std::nullopt, "Protocolo desconocido: "},
        {"stop-and-wait", std::nullopt, "Protocolo desconocido: stop-and-wait"},
        {"selective repeat", std::nullopt, "Protocolo desconocido: selective repeat"},
        {"SÑW", std::nullopt, "Protocolo desconocido: sñw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("name '") + c.name + "'");
        if (c.kind) {
            for (bool verbose : {false, true}) {
                auto p = ft::get_protocol(c.name, {.verbose = verbose});
                ASSERT_TRUE(p);
                EXPECT_EQ(p->verbose(), verbose);
                if (*c.kind == Kind::StopAndWait) {
                    EXPECT_NE(dynamic_cast<ft::StopAndWait*>(p.get()), nullptr);
                } else {
                    EXPECT_NE(dynamic_cast<ft::SelectiveRepeat*>(p.get()), nullptr);
                }
            }
        } else {
            try {
                ft::get_protocol(c.name);
                ADD_FAILURE() << "no error raised";
            } catch (const ft::UnknownProtocol& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
    }
    EXPECT_FALSE(ft::get_protocol("sr")->verbose());  // verbose defaults to false
}

// What the object is made with is what it keeps; a silence limit left out is
// the protocol's own.
TEST(GetProtocol, PassesTheOptionsOn) {
    struct Case {
        const char* name;
        ft::ProtocolOptions options;
        bool verbose;
        int unanswered_limit;
        bool fast_retransmit;
        double silence_limit;
    };
    const Case cases[] = {
        {"snw", {}, false, 0, false, ft::StopAndWait::RECEIVE_TIMEOUT},
        {"sr", {}, false, 0, false, ft::SelectiveRepeat::SILENCE_LIMIT},
        {"snw", {.verbose = true, .send_policy = {8, true}, .silence_limit = 2.5}, true, 8, true, 2.5},
        {"sr", {.send_policy = {3, false}, .silence_limit = 0.25}, false, 3, false, 0.25},
        {"sr", {.send_policy = {.fast_retransmit = true}}, false, 0, true, ft::SelectiveRepeat::SILENCE_LIMIT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = ft::get_protocol(c.name, c.options);
        EXPECT_EQ(p->verbose(), c.verbose);
        EXPECT_EQ(p->send_policy().unanswered_limit, c.unanswered_limit);
        EXPECT_EQ(p->send_policy().fast_retransmit, c.fast_retransmit);
        EXPECT_EQ(p->silence_limit(), c.silence_limit);
        EXPECT_EQ(p->timeout(), ft::BaseProtocol::INITIAL_TIMEOUT);
    }
    // The clock given is the one the object reads.
    testing_support::FakeClock clock;
    testing_support::Loopback net;
    testing_support::Script script{&clock};
    script.datagram(ft::create_fin_packet(), net.peer_ep(), 4.0);
    testing_support::TempDir dir;
    auto p = ft::get_protocol("snw", {.clock = clock.fn()});
    p->receive_file(dir.file("out"), net.self, net.peer_addr(), script.hook());
    clock.t += 1.5;
    EXPECT_EQ(p->silent_for(), 1.5);
}

// ---------------------------------------------------------------------------
// The RTO trace line.

class RtoTrace : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_st>(out_);
        sink_->set_pattern("%l|%n|%v");
        for (const char* name : {"STOPANDWAIT", "SELECTIVEREPEAT"}) {
            spdlog::drop(name);
            auto logger = std::make_shared<spdlog::logger>(name, sink_);
            spdlog::register_logger(logger);
        }
    }
    void TearDown() override {
        spdlog::drop("STOPANDWAIT");
        spdlog::drop("SELECTIVEREPEAT");
    }
    void set_level(spdlog::level::level_enum level) {
        spdlog::get("STOPANDWAIT")->set_level(level);
        spdlog::get("SELECTIVEREPEAT")->set_level(level);
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(out_.str());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // The trace lines of the timeout alone.
    std::vector<std::string> rto_lines() {
        std::vector<std::string> out;
        for (auto& line : lines())
            if (line.find("Nuevo RTO") != std::string::npos) out.push_back(std::move(line));
        return out;
    }
    // Sends three one-byte chunks whose ACKs come back after round trips of
    // 0.1, 0.1 and 2.0 s on the hand-moved clock, then the FIN's ACK at once.
    // Stop-and-wait sends one chunk at a time; selective repeat sends all
    // three together, so its clock moves by the differences.
    void send_with_round_trips(Kind kind, ft::BaseProtocol& p) {
        testing_support::Loopback net;
        testing_support::Script script{&clock};
        const bool snw = kind == Kind::StopAndWait;
        const auto ack = [&](std::uint16_t n, double after) {
            script.datagram(ft::create_ack_packet(n), net.peer_ep(), after);
        };
        ack(0, 0.1);
        ack(1, snw ? 0.1 : 0.0);
        ack(snw ? 0 : 2, snw ? 2.0 : 1.9);
        ack(snw ? 0 : 3, 0);
        const ft::ChunkList chunks = {{0, {1}}, {1, {2}}, {2, {3}}};
        p.send(chunks, {net.self, net.peer_addr(), script.hook()});
        EXPECT_TRUE(script.finished());
    }

    testing_support::FakeClock clock;
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_st> sink_;
};

TEST_F(RtoTrace, WrittenAtDebugOnlyWhenVerbose) {
    struct Case {
        Kind kind;
        int verbose;
        spdlog::level::level_enum level;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {Kind::StopAndWait, 2, spdlog::level::debug,
         {"debug|STOPANDWAIT|Nuevo RTO adaptativo: 0.800s (RTT=0.100s)",
          "debug|STOPANDWAIT|Nuevo RTO adaptativo: 0.975s (RTT=0.100s)",
          "debug|STOPANDWAIT|Nuevo RTO adaptativo: 1.000s (RTT=2.000s)"}},
        {Kind::SelectiveRepeat, 2, spdlog::level::debug,
         {"debug|SELECTIVEREPEAT|Nuevo RTO: 0.800s (RTT=0.100s)",
          "debug|SELECTIVEREPEAT|Nuevo RTO: 0.975s (RTT=0.100s)",
          "debug|SELECTIVEREPEAT|Nuevo RTO: 1.000s (RTT=2.000s)"}},
        // -v tells what changes: a sample is a datagram's, for -vv.
        {Kind::StopAndWait, 1, spdlog::level::debug, {}},
        {Kind::SelectiveRepeat, 1, spdlog::level::debug, {}},
        {Kind::StopAndWait, false, spdlog::level::trace, {}},
        {Kind::SelectiveRepeat, false, spdlog::level::debug, {}},
        {Kind::StopAndWait, true, spdlog::level::info, {}},
        {Kind::SelectiveRepeat, true, spdlog::level::warn, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(kind_name(c.kind)) + (c.verbose ? " verbose" : " quiet") + " level " +
                     std::string(spdlog::level::to_string_view(c.level).data()));
        out_.str("");
        set_level(c.level);
        auto p = make(c.kind, {.verbose = c.verbose, .clock = clock.fn()});
        send_with_round_trips(c.kind, *p);
        EXPECT_EQ(rto_lines(), c.want);
    }
}

TEST_F(RtoTrace, VerboseFromGetProtocolReachesTheTrace) {
    set_level(spdlog::level::debug);
    send_with_round_trips(Kind::SelectiveRepeat, *ft::get_protocol("SR", {.verbose = 2, .clock = clock.fn()}));
    send_with_round_trips(Kind::StopAndWait, *ft::get_protocol("snw", {.verbose = false, .clock = clock.fn()}));
    EXPECT_EQ(rto_lines(), (std::vector<std::string>{"debug|SELECTIVEREPEAT|Nuevo RTO: 0.800s (RTT=0.100s)",
                                                     "debug|SELECTIVEREPEAT|Nuevo RTO: 0.975s (RTT=0.100s)",
                                                     "debug|SELECTIVEREPEAT|Nuevo RTO: 1.000s (RTT=2.000s)"}));
}

// ---------------------------------------------------------------------------
// Waiting for one datagram.

double receive_timeout_of(const ft::UdpSocket& sock) {
    timeval tv{};
    socklen_t len = sizeof tv;
    if (getsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) throw std::runtime_error("getsockopt");
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

void set_receive_timeout(ft::UdpSocket& sock, double seconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>(std::lround((seconds - static_cast<double>(tv.tv_sec)) * 1e6));
    if (setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) throw std::runtime_error("setsockopt");
}

// A client socket and a peer socket, both on loopback.
class Loopback : public ::testing::Test {
protected:
    Loopback() {
        local.bind(ft::Endpoint::from_ipv4("127.0.0.1", 0));
        peer.bind(ft::Endpoint::from_ipv4("127.0.0.1", 0));
        local_ep = local.local_endpoint();
        peer_ep = peer.local_endpoint();
    }

    // The next datagram from `from` waiting on `sock`, cut to 1409 bytes like
    // the library's; other programs on the host may send to any port.
    static Bytes take(ft::UdpSocket& sock, const ft::Endpoint& from) {
        Bytes buf(ft::MAX_PACKET_SIZE);
        auto r = testing_support::receive_from(sock, from, buf, 2.0);
        buf.resize(r.size);
        return buf;
    }

    ft::UdpSocket local, peer;
    ft::Endpoint local_ep, peer_ep;
};

TEST_F(Loopback, RecvWithHookLeavesTheSocketAlone) {
    peer.send_to(ft::as_bytes("pending"), local_ep);
    set_receive_timeout(local, 7.0);

    ft::Inbox probe;
    const auto hook_from = ft::Endpoint::from_ipv4("10.1.2.3", 4242);
    std::vector<double> asked;
    ft::RecvFn hook = [&](double timeout) {
        asked.push_back(timeout);
        return ft::Datagram{text_bytes("from the hook"), hook_from};
    };
    auto r = probe.receive_one(local, 3.25, hook);
    EXPECT_EQ(Bytes(r.data.begin(), r.data.end()), text_bytes("from the hook"));
    EXPECT_EQ(r.from, hook_from);
    EXPECT_EQ(asked, std::vector<double>{3.25});

    // The hook's failures pass through unchanged.
    ft::RecvFn silent = [](double) -> ft::Datagram { throw ft::ReceiveTimeout(); };
    EXPECT_THROW(probe.receive_one(local, 0.5, silent), ft::ReceiveTimeout);
    ft::RecvFn broken = [](double) -> ft::Datagram { throw std::logic_error("hook broke"); };
    EXPECT_THROW(probe.receive_one(local, 0.5, broken), std::logic_error);

    EXPECT_DOUBLE_EQ(receive_timeout_of(local), 7.0);
    EXPECT_EQ(take(local, peer_ep), text_bytes("pending"));  // never read by the protocol
}

TEST_F(Loopback, RecvFromSocketCutsLongDatagramsTo1409Bytes) {
    // A DATA datagram of 2000 bytes whose header announces 1991 bytes of
    // payload and whose checksum covers only the first 1400 of them: it parses
    // only if the receive kept exactly 1409 bytes.
    Bytes long_datagram = testing_support::random_bytes(2000, 5);
    const Bytes header = {0x00, 0x00, 0x00, 0x00, 0x07, 0xC7, ft::FLAG_DATA, 0x00, 0x00};
    std::copy(header.begin(), header.end(), long_datagram.begin());
    const std::uint16_t c = ft::checksum(ft::ByteView(long_datagram.data(), ft::MAX_PACKET_SIZE));
    long_datagram[7] = static_cast<std::uint8_t>(c >> 8);
    long_datagram[8] = static_cast<std::uint8_t>(c);
    ASSERT_FALSE(ft::parse_packet(long_datagram));

    peer.send_to(ft::as_bytes("short"), local_ep);
    peer.send_to(long_datagram, local_ep);

    ft::Inbox probe;
    auto first = probe.receive_one(local, 1.5, {});
    EXPECT_EQ(Bytes(first.data.begin(), first.data.end()), text_bytes("short"));
    EXPECT_EQ(first.from, peer_ep);
    EXPECT_DOUBLE_EQ(receive_timeout_of(local), 1.5);  // set, and left set

    auto second = probe.receive_one(local, 1.5, {});
    ASSERT_EQ(second.data.size(), ft::MAX_PACKET_SIZE);
    EXPECT_TRUE(std::equal(second.data.begin(), second.data.end(), long_datagram.begin()));
    auto p = ft::parse_packet(second.data);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->length, 1991);
    EXPECT_EQ(p->payload.size(), ft::MAX_PAYLOAD);

    // Nothing left: the socket's own timeout surfaces as ReceiveTimeout.
    EXPECT_THROW(probe.receive_one(local, 0.05, {}), ft::ReceiveTimeout);
}

// Batches: one receive takes what is queued, in arrival order, up to the
// room given, and cuts long datagrams like the single receive; a batch sent
// in one call arrives whole and in order, past the per-call limit too.
TEST_F(Loopback, ReceiveManyTakesWhatIsQueuedInOrder) {
    std::vector<Bytes> sent;
    for (int i = 0; i < 5; ++i) sent.push_back(testing_support::random_bytes(i == 3 ? 2000 : 10 + i, i));
    for (const Bytes& d : sent) peer.send_to(d, local_ep);

    std::vector<Bytes> storage(8, Bytes(ft::MAX_PACKET_SIZE));
    std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<ft::ReceivedFrom> got(8);
    auto check = [&](std::size_t n, std::size_t first) {
        for (std::size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(first + i);
            const Bytes& want = sent[first + i];
            ASSERT_EQ(got[i].size, std::min(want.size(), ft::MAX_PACKET_SIZE));
            EXPECT_TRUE(std::equal(bufs[i].begin(), bufs[i].begin() + static_cast<std::ptrdiff_t>(got[i].size),
                                   want.begin()));
            EXPECT_EQ(got[i].from, peer_ep);
        }
    };
    ASSERT_EQ(local.receive_many(std::span(bufs).first(3), got, 1.0), 3U);
    check(3, 0);
    ASSERT_EQ(local.receive_many(bufs, got, 1.0), 2U);
    check(2, 3);
    // A long wait is the socket's own timeout (a short one has a timer of
    // its own, finer than the kernel's ticks).
    EXPECT_THROW(local.receive_many(bufs, got, 0.2), ft::ReceiveTimeout);
    EXPECT_NEAR(receive_timeout_of(local), 0.2, 0.005);  // the kernel keeps it in ticks
    EXPECT_THROW(local.receive_many(bufs, got, 0.01), ft::ReceiveTimeout);
}

TEST_F(Loopback, SendManyDeliversEveryDatagramInOrder) {
    local.set_receive_buffer(1 << 20);
    std::vector<Bytes> sent;
    std::vector<ft::ByteView> views;
    const std::size_t count = ft::UdpSocket::MAX_BATCH + 6;
    for (std::size_t i = 0; i < count; ++i) sent.push_back(testing_support::random_bytes(1 + i * 7, i));
    for (const Bytes& d : sent) views.push_back(d);
    peer.send_many(views, local_ep);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(take(local, peer_ep), sent[i]) << i;
    EXPECT_THROW(local.receive(std::span(sent[0]), 0.05), ft::ReceiveTimeout);
}

// A batch hook fills the protocol's own buffers; it is offered the whole
// batch's room, and a count beyond that room is not believed. A hook of the
// older kind gives one datagram per call.
TEST_F(Loopback, RecvBatchThroughHooks) {
    peer.send_to(ft::as_bytes("pending"), local_ep);
    ft::Inbox probe;
    const auto from = ft::Endpoint::from_ipv4("10.1.2.3", 4242);
    std::size_t offered = 0;
    std::size_t claim = 3;
    ft::ReceiveHook batch = [&](std::span<const std::span<std::uint8_t>> bufs, std::span<ft::ReceivedFrom> got,
                                double) -> std::size_t {
        offered = bufs.size();
        for (std::size_t i = 0; i < std::min(claim, bufs.size()); ++i) {
            bufs[i][0] = static_cast<std::uint8_t>('a' + i);
            got[i] = {1, from};
        }
        return claim;
    };
    ASSERT_EQ(probe.receive(local, 1.0, batch), 3U);
    EXPECT_EQ(offered, ft::Inbox::CAPACITY);
    for (std::size_t i = 0; i < 3; ++i) {
        auto r = probe[i];
        EXPECT_EQ(Bytes(r.data.begin(), r.data.end()), Bytes{static_cast<std::uint8_t>('a' + i)});
        EXPECT_EQ(r.from, from);
    }
    claim = 100;
    EXPECT_EQ(probe.receive(local, 1.0, batch, 4), 4U);
    EXPECT_EQ(offered, 4U);

    ft::RecvFn single = [&](double) { return ft::Datagram{text_bytes("one"), from}; };
    ASSERT_EQ(probe.receive(local, 1.0, single), 1U);
    EXPECT_EQ(Bytes(probe[0].data.begin(), probe[0].data.end()), text_bytes("one"));
    EXPECT_EQ(take(local, peer_ep), text_bytes("pending"));  // never read by the protocol
}

// With a hook, a whole reception never reads the socket nor touches its
// timeout, but still answers through it; the hook is asked with the
// receiver's wait (a fixed 10 s for stop-and-wait, the initial RTO for
// selective repeat).
TEST_F(Loopback, ReceiveFileWithHookUsesTheSocketOnlyToSend) {
    struct Case {
        Kind kind;
        double wait;
    };
    for (const Case c : {Case{Kind::StopAndWait, 10.0}, Case{Kind::SelectiveRepeat, 0.5}}) {
        SCOPED_TRACE(kind_name(c.kind));
        testing_support::TempDir dir;
        peer.send_to(ft::as_bytes("pending"), local_ep);
        set_receive_timeout(local, 7.0);

        std::vector<Bytes> script = {ft::create_data_packet(0, ft::as_bytes("hi")), ft::create_fin_packet()};
        std::size_t next = 0;
        std::vector<double> asked;
        ft::RecvFn hook = [&](double timeout) {
            asked.push_back(timeout);
            if (next == script.size()) throw std::logic_error("script ended");
            return ft::Datagram{script[next++], peer_ep};
        };
        auto p = make(c.kind);
        p->receive_file(dir.file("out"), local, ft::PeerAddress(peer_ep), hook);

        EXPECT_EQ(testing_support::read_file(dir.file("out")), text_bytes("hi"));
        EXPECT_EQ(asked, std::vector<double>(2, c.wait));
        EXPECT_DOUBLE_EQ(receive_timeout_of(local), 7.0);
        EXPECT_EQ(take(local, peer_ep), text_bytes("pending"));
        for (int i = 0; i < 2; ++i) {  // the ACKs of the DATA and of the FIN
            auto ack = ft::parse_packet(take(peer, local_ep));
            ASSERT_TRUE(ack);
            EXPECT_TRUE(ft::is_ack(*ack));
            EXPECT_EQ(ack->ack, 0);
        }
    }
}

// ---------------------------------------------------------------------------
// An ERROR from the sender ends a reception.

// Who sends a datagram: the address that agreed to send (`sender_addr`), the
// address the DATA comes from (which locks the receiver onto it), a third
// port of their host, or another host.
enum class From { acceptor, data_source, stranger, other_host };

struct ErrorCase {
    const char* name;
    std::vector<std::pair<From, Bytes>> datagrams;  // then FIN from the data source
    std::optional<std::string> error;               // the text of the PeerError; absent: completes
    std::string file;
    friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

class ErrorFromSender : public ::testing::TestWithParam<std::tuple<Kind, ErrorCase>> {};

TEST_P(ErrorFromSender, EndsTheReceptionKeepingThePrefix) {
    const auto& [kind, c] = GetParam();
    testing_support::Loopback net;
    ft::UdpSocket data_source = testing_support::loopback_socket();
    ft::UdpSocket stranger = testing_support::loopback_socket();
    ft::UdpSocket other_host;
    other_host.bind(ft::Endpoint::from_ipv4("127.0.0.2", 0));
    const auto endpoint = [&](From f) {
        switch (f) {
            case From::acceptor: return net.peer_ep();
            case From::data_source: return data_source.local_endpoint();
            case From::stranger: return stranger.local_endpoint();
            case From::other_host: break;
        }
        return other_host.local_endpoint();
    };
    testing_support::Script script;
    for (const auto& [from, datagram] : c.datagrams) script.datagram(datagram, endpoint(from));
    script.datagram(ft::create_fin_packet(), data_source.local_endpoint());
    testing_support::TempDir dir;
    const std::string out = dir.file("out");

    auto p = make(kind);
    const auto run = [&] { p->receive_file(out, net.self, net.peer_addr(), script.hook()); };
    if (c.error) {
        try {
            run();
            FAIL() << "the ERROR must end the reception";
        } catch (const ft::PeerError& e) {
            EXPECT_EQ(e.text(), *c.error);
        }
        EXPECT_FALSE(script.finished()) << "nothing is read after the ERROR";
    } else {
        ASSERT_NO_THROW(run());
        EXPECT_TRUE(script.finished());
    }
    EXPECT_EQ(testing_support::read_file(out), text_bytes(c.file));
    EXPECT_TRUE(testing_support::drain_raw(other_host, net.self_ep()).empty()) << "another host was answered";
}

const Bytes kData0 = ft::create_data_packet(0, ft::as_bytes("a"));
Bytes error_packet(std::string_view text) { return ft::build_packet(0, 0, ft::FLAG_ERROR, ft::as_bytes(text)); }

INSTANTIATE_TEST_SUITE_P(
    BothProtocols, ErrorFromSender,
    ::testing::Combine(
        ::testing::Values(Kind::StopAndWait, Kind::SelectiveRepeat),
        ::testing::Values(
            ErrorCase{"from_the_acceptor_before_any_data",
                      {{From::acceptor, error_packet("Servidor detenido")}},
                      "Servidor detenido",
                      ""},
            ErrorCase{"from_the_data_source_after_data",
                      {{From::data_source, kData0}, {From::data_source, error_packet("disco\nroto\xFF")}},
                      "disco\nroto\xFF",
                      "a"},
            ErrorCase{"with_other_bits_it_is_still_an_error",
                      {{From::data_source, kData0},
                       {From::data_source, ft::build_packet(0, 0, ft::FLAG_ERROR | ft::FLAG_FIN, ft::as_bytes("x"))}},
                      "x",
                      "a"},
            // Before the first DATA only the sender's host is heard: another
            // host's DATA, FIN and ERROR neither lock, end nor answer.
            ErrorCase{"another_host_is_not_heard_before_data",
                      {{From::other_host, ft::create_data_packet(0, ft::as_bytes("X"))},
                       {From::other_host, ft::create_fin_packet()},
                       {From::other_host, error_packet("falso")},
                       {From::data_source, kData0}},
                      std::nullopt,
                      "a"},
            ErrorCase{"from_a_stranger_before_data_is_ignored",
                      {{From::stranger, error_packet("falso")}, {From::data_source, kData0}},
                      std::nullopt,
                      "a"},
            // Once DATA came from elsewhere, the acceptor is a stranger too.
            ErrorCase{"from_the_acceptor_after_data_from_another_source_is_ignored",
                      {{From::data_source, kData0}, {From::acceptor, error_packet("falso")}},
                      std::nullopt,
                      "a"},
            ErrorCase{"corrupt_is_ignored",
                      {{From::data_source, kData0}, {From::data_source, [] {
                            Bytes d = error_packet("roto");
                            d.back() ^= 1;
                            return d;
                        }()}},
                      std::nullopt,
                      "a"})),
    [](const auto& info) {
        return std::string(kind_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    });

// ---------------------------------------------------------------------------
// A receive that fails with an OS error ends the reception with that very
// error; only a wait that runs out is the sender's silence. Either way the
// file keeps what arrived in order.

struct ReceiveFailureCase {
    const char* name;
    std::vector<Bytes> before;       // from the sender, ahead of the failure
    std::optional<std::errc> error;  // absent: every later wait runs out
    std::string file;
    friend void PrintTo(const ReceiveFailureCase& c, std::ostream* os) { *os << c.name; }
};

class ReceiveFailure : public ::testing::TestWithParam<std::tuple<Kind, ReceiveFailureCase>> {};

TEST_P(ReceiveFailure, OsErrorsReachTheCallerAndSilenceEndsIncomplete) {
    const auto& [kind, c] = GetParam();
    testing_support::Loopback net;
    testing_support::FakeClock clock;
    testing_support::Script script{&clock};
    for (const Bytes& d : c.before) script.datagram(d, net.peer_ep());
    if (c.error) script.fail(std::system_error(std::make_error_code(*c.error), "recvfrom"));
    testing_support::TempDir dir;
    const std::string out = dir.file("out");

    auto p = make(kind, {.silence_limit = 2.0, .clock = clock.fn()});
    try {
        p->receive_file(out, net.self, net.peer_addr(), script.hook());
        FAIL() << "the reception cannot complete";
    } catch (const ft::IncompleteTransfer& e) {
        EXPECT_FALSE(c.error) << "an OS error passed for the sender's silence";
        EXPECT_EQ(e.bytes_stored(), c.file.size());
    } catch (const std::system_error& e) {
        ASSERT_TRUE(c.error) << "silence passed for an OS error: " << e.what();
        EXPECT_EQ(e.code(), std::make_error_code(*c.error));
    }
    EXPECT_EQ(testing_support::read_file(out), text_bytes(c.file));
}

INSTANTIATE_TEST_SUITE_P(
    BothProtocols, ReceiveFailure,
    ::testing::Combine(::testing::Values(Kind::StopAndWait, Kind::SelectiveRepeat),
                       ::testing::Values(ReceiveFailureCase{"refused_before_data", {}, std::errc::connection_refused, ""},
                                         ReceiveFailureCase{"io_error_after_data",
                                                            {ft::create_data_packet(0, ft::as_bytes("abc"))},
                                                            std::errc::io_error,
                                                            "abc"},
                                         ReceiveFailureCase{"silence_after_data",
                                                            {ft::create_data_packet(0, ft::as_bytes("abc"))},
                                                            std::nullopt,
                                                            "abc"})),
    [](const auto& info) {
        return std::string(kind_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    });

}  // namespace

// ---------------------------------------------------------------------------
// What both senders share: a cautious policy towards a peer that has not
// answered, and a file read as it is sent.

namespace {


class Sender : public ::testing::TestWithParam<Kind> {
protected:
    testing_support::Loopback net;
    testing_support::FakeClock clock;
    testing_support::TempDir dir;
    std::unique_ptr<ft::BaseProtocol> proto = make(GetParam(), {.clock = clock.fn()});

    std::string file_of(std::size_t size) {
        const std::string path = dir.file("file");
        testing_support::write_file(path, testing_support::random_bytes(size, 7));
        return path;
    }
};

// A forged HANDSHAKE makes a server send to a victim that never answers: it
// must get one datagram, a few times, and not a window or twenty retries.
TEST_P(Sender, UnansweredPeerGetsTheFirstDatagramAtMostEightTimes) {
    proto = make(GetParam(), {.send_policy = {8, false}, .clock = clock.fn()});
    testing_support::Script silence{&clock};
    ft::InputFile file;
    file.open(file_of(100 * ft::MAX_PAYLOAD));

    try {
        proto->send(file, {net.self, net.peer_addr(), silence.hook()});
        FAIL() << "expected DeliveryFailed";
    } catch (const ft::DeliveryFailed& e) {
        EXPECT_STREQ(e.what(), "No se pudo entregar el paquete seq: 0 tras 8 intentos");
    }
    const auto sent = testing_support::drain_raw(net.peer, net.self_ep());
    ASSERT_EQ(sent.size(), 8u);
    std::size_t bytes = 0;
    for (const auto& d : sent) {
        EXPECT_EQ(d, sent.front()) << "only the first DATA, the same each time";
        bytes += d.size();
    }
    EXPECT_EQ(ft::parse_packet(sent.front())->flags, ft::FLAG_DATA);
    EXPECT_LE(bytes, 12u * 1024);
}

TEST_P(Sender, UnansweredPeerOfAnEmptyFileGetsAtMostEightFins) {
    proto = make(GetParam(), {.send_policy = {8, false}, .clock = clock.fn()});
    testing_support::Script silence{&clock};

    ft::InputFile file;
    file.open(file_of(0));

    proto->send(file, {net.self, net.peer_addr(), silence.hook()});

    EXPECT_EQ(testing_support::drain_raw(net.peer, net.self_ep()).size(), 8u);
}

// The file is read while it is sent, not before: a file cut short meanwhile
// fails the send with its own error instead of sending what it once held.
TEST_P(Sender, FileCutShortDuringTheTransferFailsTheSend) {
    const std::string path = file_of(300 * 1024);
    ft::InputFile file;
    file.open(path);
    std::size_t acks = 0;
    auto peer = [&](double) {
        if (acks == 1) std::filesystem::resize_file(path, 70 * 1024);
        const auto n = GetParam() == Kind::StopAndWait ? acks % 2 : acks;
        ++acks;
        return ft::Datagram{ft::create_ack_packet(n), net.peer_ep()};
    };

    try {
        proto->send(file, {net.self, net.peer_addr(), peer});
        FAIL() << "the send of a shortened file succeeded";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("se acortó"), std::string::npos) << e.what();
    }
    for (const auto& p : testing_support::drain(net.peer, net.self_ep()))
        EXPECT_FALSE(ft::is_fin(p)) << "no FIN after a failure";
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, Sender, ::testing::Values(Kind::StopAndWait, Kind::SelectiveRepeat),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

}  // namespace

// ---------------------------------------------------------------------------
// Only the destination acknowledges. Anyone else's ACKs, whatever their
// number, are heard like garbage: they deliver no chunk, end no FIN phase and
// do not open the window of a peer that has not answered.

namespace {

enum class Source { another_port, another_host, destination_mapped, garbage };

const char* source_name(Source s) {
    switch (s) {
        case Source::another_port: return "another_port";
        case Source::another_host: return "another_host";
        case Source::destination_mapped: return "destination_mapped";
        case Source::garbage: break;
    }
    return "garbage";
}
void PrintTo(Source s, std::ostream* os) { *os << source_name(s); }

struct StrangerCase {
    const char* name;
    int unanswered_limit;
    std::size_t chunks;
    bool destination_acks_data;  // the destination acknowledges each DATA, so the FIN phase is reached
    const char* failure;         // DeliveryFailed's message; nullptr: the send returns
    std::size_t snw_data_sends;
    std::size_t sr_data_sends;
    std::size_t fin_sends;
    friend void PrintTo(const StrangerCase& c, std::ostream* os) { *os << c.name; }
};

const StrangerCase kStrangerCases[] = {
    // Every position is resent until the first one runs out of tries:
    // stop-and-wait sends its first DATA 20 times, selective repeat its
    // three 21 times but the last round's first resend.
    {"data_phase", 0, 3, false, "No se pudo entregar el paquete seq: 0 tras 20 intentos", 20, 3 + 20 * 3, 0},
    {"fin_phase", 0, 3, true, nullptr, 3, 3, 20},
    {"cautious_window_stays_shut", 8, 20, false, "No se pudo entregar el paquete seq: 0 tras 8 intentos", 8, 8, 0},
    {"cautious_fin_of_an_empty_file", 8, 0, false, nullptr, 0, 0, 8},
};

struct Outcome {
    std::string failure;  // empty: the send returned
    std::vector<Bytes> sent;
    std::vector<double> waits;
    std::vector<std::string> trace;
    std::size_t fins_acked = 0;
};

std::size_t count_flags(const std::vector<Bytes>& sent, std::uint8_t flags) {
    return std::count_if(sent.begin(), sent.end(), [&](const Bytes& d) {
        const auto p = ft::parse_packet(d);
        return p && p->flags == flags;
    });
}

// Sends c.chunks one-byte chunks through a hook that, whenever the
// destination has nothing to say, reports an ACK from `source` 10 ms later,
// its number running through 0..20 (every DATA's and the FIN's of these
// transfers, several times over within each wait).
Outcome send_among(Kind kind, const StrangerCase& c, Source source) {
    testing_support::LogCapture log{kind == Kind::StopAndWait ? "STOPANDWAIT" : "SELECTIVEREPEAT"};
    testing_support::Loopback net;
    testing_support::FakeClock clock;
    ft::UdpSocket stranger = testing_support::loopback_socket();
    const std::uint16_t peer_port = net.peer_ep().port();
    const ft::Endpoint from = source == Source::another_port   ? stranger.local_endpoint()
                              : source == Source::another_host ? ft::Endpoint::from_ipv4("127.0.0.2", peer_port)
                              : source == Source::destination_mapped
                                  ? ft::Endpoint::from_ip("::ffff:127.0.0.1", peer_port)
                                  : net.peer_ep();
    ft::ChunkList chunks;
    for (std::size_t i = 0; i < c.chunks; ++i) chunks.push_back({i, {static_cast<std::uint8_t>(i)}});

    Outcome out;
    std::deque<Bytes> replies;
    std::size_t calls = 0;
    ft::RecvFn hook = [&](double timeout) {
        out.waits.push_back(timeout);
        if (++calls > 100000) throw std::runtime_error("the sender never stopped");
        for (Bytes& d : testing_support::drain_raw(net.peer, net.self_ep())) {
            const auto p = ft::parse_packet(d);
            if (c.destination_acks_data && p && ft::is_data(*p)) replies.push_back(ft::create_ack_packet(p->seq));
            out.sent.push_back(std::move(d));
        }
        if (!replies.empty()) {
            ft::Datagram d{std::move(replies.front()), net.peer_ep()};
            replies.pop_front();
            return d;
        }
        clock.t += 0.01;
        Bytes ack = ft::create_ack_packet(static_cast<std::uint16_t>((calls - 1) % 21));
        if (source == Source::garbage) ack.back() ^= 0x40;
        return ft::Datagram{std::move(ack), from};
    };

    testing_support::SendRecord events;
    auto p = make(kind, {.verbose = true,
                         .send_policy = {c.unanswered_limit, false},
                         .clock = clock.fn(),
                         .observer = &events});
    try {
        p->send(chunks, {net.self, net.peer_addr(), hook});
    } catch (const ft::DeliveryFailed& e) {
        out.failure = e.what();
    }
    for (Bytes& d : testing_support::drain_raw(net.peer, net.self_ep())) out.sent.push_back(std::move(d));
    out.trace = log.lines();
    out.fins_acked = events.fins_acked;
    return out;
}

bool fin_acknowledged(const Outcome& o) { return o.fins_acked > 0; }

class OnlyTheDestinationAcknowledges
    : public ::testing::TestWithParam<std::tuple<Kind, Source, StrangerCase>> {};

TEST_P(OnlyTheDestinationAcknowledges, StrangersAcksAreHeardAsGarbage) {
    const auto& [kind, source, c] = GetParam();
    const Outcome got = send_among(kind, c, source);

    EXPECT_EQ(got.failure, c.failure ? c.failure : "");
    EXPECT_EQ(count_flags(got.sent, ft::FLAG_DATA), kind == Kind::StopAndWait ? c.snw_data_sends : c.sr_data_sends);
    EXPECT_EQ(count_flags(got.sent, ft::FLAG_FIN), c.fin_sends);
    EXPECT_FALSE(fin_acknowledged(got));
    // Neither a sign of life nor anything else: the same datagrams, waits
    // and traces as garbage in their place.
    const Outcome garbage = send_among(kind, c, Source::garbage);
    EXPECT_EQ(got.sent, garbage.sent);
    EXPECT_EQ(got.waits, garbage.waits);
    EXPECT_EQ(got.trace, garbage.trace);
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, OnlyTheDestinationAcknowledges,
                         ::testing::Combine(::testing::Values(Kind::StopAndWait, Kind::SelectiveRepeat),
                                            ::testing::Values(Source::another_port, Source::another_host),
                                            ::testing::ValuesIn(kStrangerCases)),
                         [](const auto& info) {
                             return std::string(kind_name(std::get<0>(info.param))) + "_" +
                                    source_name(std::get<1>(info.param)) + "_" + std::get<2>(info.param).name;
                         });

// The same ACKs from the destination, reported in the mapped IPv6 form of its
// IPv4 address, are the destination's: each transfer above completes.
class DestinationInMappedForm : public ::testing::TestWithParam<std::tuple<Kind, StrangerCase>> {};

TEST_P(DestinationInMappedForm, CompletesTheTransfer) {
    const auto& [kind, c] = GetParam();
    const Outcome got = send_among(kind, c, Source::destination_mapped);
    EXPECT_EQ(got.failure, "");
    EXPECT_TRUE(fin_acknowledged(got));
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, DestinationInMappedForm,
                         ::testing::Combine(::testing::Values(Kind::StopAndWait, Kind::SelectiveRepeat),
                                            ::testing::ValuesIn(kStrangerCases)),
                         [](const auto& info) {
                             return std::string(kind_name(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

// The same on an unconnected socket without a hook: the stranger's ACKs wait
// on the socket itself. A clock that moves a second at every reading makes
// each wait end at the first datagram, so no real timer runs out.
struct SocketStrangerCase {
    const char* name;
    int unanswered_limit;
    std::size_t chunks;
    const char* failure;
    std::size_t data_sends;
    std::size_t fin_sends;
    friend void PrintTo(const SocketStrangerCase& c, std::ostream* os) { *os << c.name; }
};

class StrangersOnTheSocket
    : public ::testing::TestWithParam<std::tuple<Kind, const char*, SocketStrangerCase>> {};

TEST_P(StrangersOnTheSocket, AreNotHeard) {
    const auto& [kind, stranger_host, c] = GetParam();
    testing_support::LogCapture log{kind == Kind::StopAndWait ? "STOPANDWAIT" : "SELECTIVEREPEAT"};
    testing_support::Loopback net;
    ft::UdpSocket stranger;
    stranger.bind(ft::Endpoint::from_ipv4(stranger_host, 0));
    for (int i = 0; i < 40; ++i)
        stranger.send_to(ft::create_ack_packet(static_cast<std::uint16_t>(i % 17)), net.self_ep());
    double t = 1000;
    const ft::Clock ticking = [&t] { return t += 1.0; };
    testing_support::SendRecord events;
    auto p = make(kind, {.verbose = true,
                         .send_policy = {c.unanswered_limit, false},
                         .clock = ticking,
                         .observer = &events});
    ft::ChunkList chunks;
    for (std::size_t i = 0; i < c.chunks; ++i) chunks.push_back({i, {static_cast<std::uint8_t>(i)}});

    std::string failure;
    try {
        p->send(chunks, {net.self, net.peer_addr()});
    } catch (const ft::DeliveryFailed& e) {
        failure = e.what();
    }

    EXPECT_EQ(failure, c.failure ? c.failure : "");
    const auto sent = testing_support::drain_raw(net.peer, net.self_ep());
    EXPECT_EQ(count_flags(sent, ft::FLAG_DATA), c.data_sends);
    EXPECT_EQ(count_flags(sent, ft::FLAG_FIN), c.fin_sends);
    EXPECT_EQ(events.fins_acked, 0u);
    EXPECT_TRUE(testing_support::drain_raw(stranger, net.self_ep()).empty()) << "the stranger was answered";
}

INSTANTIATE_TEST_SUITE_P(
    BothProtocols, StrangersOnTheSocket,
    ::testing::Combine(::testing::Values(Kind::StopAndWait, Kind::SelectiveRepeat),
                       ::testing::Values("127.0.0.1", "127.0.0.2"),
                       ::testing::Values(SocketStrangerCase{"cautious_window_stays_shut", 1, 3,
                                                            "No se pudo entregar el paquete seq: 0 tras 1 intentos",
                                                            1, 0},
                                         SocketStrangerCase{"fin_phase_of_an_empty_file", 0, 0, nullptr, 0, 20})),
    [](const auto& info) {
        std::string host = std::get<1>(info.param) == std::string("127.0.0.1") ? "another_port" : "another_host";
        return std::string(kind_name(std::get<0>(info.param))) + "_" + host + "_" + std::get<2>(info.param).name;
    });

}  // namespace
