// The real programs end to end: serve on a scratch directory, download from it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ft/digest.hpp"
#include "ft/errors.hpp"
#include "ft/net.hpp"
#include "ft/packet.hpp"
#include "ft/protocol.hpp"
#include "server.hpp"
#include "support/extra_address.hpp"
#include "support/ipv6.hpp"
#include "support/peer.hpp"
#include "support/process.hpp"
#include "support/relay.hpp"
#include "support/serve_process.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using testing_support::lines;
using testing_support::Process;
using testing_support::random_bytes;
using testing_support::read_file;
using testing_support::receive_from;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

using Server = testing_support::ServeProcess;

testing_support::Result download(std::uint16_t port, const std::string& dst, const std::string& name,
                                 const std::string& protocol, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-p", std::to_string(port), "-d", dst, "-n", name, "-r", protocol};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing_support::run(DOWNLOAD_BIN, args, 60s);
}

// A download tried again, as a user would, until it succeeds or `limit`
// has passed since the first try; the last try's result.
testing_support::Result download_until_in(std::uint16_t port, const std::string& dst, const std::string& name,
                                          const std::string& protocol, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    testing_support::Result r;
    do {
        r = download(port, dst, name, protocol);
    } while (r.exit.status != 0 && std::chrono::steady_clock::now() < deadline);
    return r;
}

// serve on 127.0.0.1 at `port`: where its answers come from too, its
// transfers' sockets sharing the port it listens on.
ft::Endpoint loopback(std::uint16_t port) { return ft::Endpoint::from_ipv4("127.0.0.1", port); }

// Sends one raw HANDSHAKE (to 127.0.0.1:port unless `to` is given) and
// returns the parsed reply: the first datagram from where it went.
std::optional<ft::Packet> ask(ft::UdpSocket& sock, std::uint16_t port, const std::string& text,
                              std::optional<ft::Endpoint> to = std::nullopt, double timeout = 5.0) {
    const ft::Endpoint server = to.value_or(loopback(port));
    sock.send_to(ft::build_packet(0, 0, ft::FLAG_HANDSHAKE, ft::as_bytes(text)), server);
    std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf{};
    auto r = receive_from(sock, server, buf, timeout);
    return ft::parse_packet(ft::ByteView(buf.data(), r.size));
}

class ServeTest : public ::testing::Test {
protected:
    TempDir served;
    TempDir client;
};

// How a client reaches serve on a wildcard: IPv4 on 0.0.0.0, IPv4 on ::
// (as a mapped address), IPv6 on ::.
enum class Reach { ipv4, mapped, ipv6 };

// Addresses of this host for a client that asks serve on a wildcard at
// another address than the one routing would answer it from.
struct HostAddresses {
    std::string client;         // a client's own address, where routing answers from: 127.0.0.1, ::1
    std::string asked, other;   // two other addresses of this host
    std::string why_not;        // not empty: this host has none (the test skips)
    std::vector<std::unique_ptr<testing_support::ExtraIpv6Address>> added;  // removed with the rest
};

HostAddresses host_addresses(Reach reach) {
    HostAddresses a;
    if (reach != Reach::ipv4 && !testing_support::has_ipv6_loopback()) {
        a.why_not = testing_support::NO_IPV6_LOOPBACK;
        return a;
    }
    if (reach != Reach::ipv6) {
        // The loopback's whole /8 is this host's, and 127.0.0.1 its source.
        a.client = "127.0.0.1";
        a.asked = "127.0.0.2";
        a.other = "127.0.0.3";
        return a;
    }
    a.client = "::1";
    for (int n : {1, 2}) {
        a.added.push_back(std::make_unique<testing_support::ExtraIpv6Address>(n));
        if (!a.added.back()->why_not().empty()) {
            a.why_not = a.added.back()->why_not();
            return a;
        }
    }
    a.asked = a.added[0]->address();
    a.other = a.added[1]->address();
    return a;
}

void PrintTo(Reach reach, std::ostream* os) {
    *os << (reach == Reach::ipv4 ? "ipv4" : reach == Reach::mapped ? "mapped" : "ipv6");
}

const char* wildcard_of(Reach reach) { return reach == Reach::ipv4 ? "0.0.0.0" : "::"; }
int family_of(Reach reach) { return reach == Reach::ipv6 ? AF_INET6 : AF_INET; }

struct Size {
    const char* protocol;
    std::size_t bytes;
    bool ipv6 = false;  // serve on ::1 and download from there
};

std::string size_name(const Size& s) {
    return std::string(s.protocol == std::string("sr") ? "sr" : "snw") + "_" + std::to_string(s.bytes);
}

class Sizes : public ServeTest, public ::testing::WithParamInterface<Size> {};

TEST_P(Sizes, FileArrivesByteForByte) {
    const auto [protocol, size, ipv6] = GetParam();
    if (ipv6 && !testing_support::has_ipv6_loopback()) GTEST_SKIP() << testing_support::NO_IPV6_LOOPBACK;
    const ft::Bytes content = random_bytes(size, static_cast<unsigned>(size) + 7);
    write_file(served.file("f.bin"), content);
    const std::vector<std::string> host = ipv6 ? std::vector<std::string>{"-H", "::1"} : std::vector<std::string>{};
    Server server(served.path().string(), host);

    auto r = download(server.port(), client.path().string(), "f.bin", protocol, host);
    ASSERT_EQ(r.exit.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(client.file("f.bin")), content);
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 4u) << r.out;
    EXPECT_EQ(out[0], fmt::format("[INFO] DOWNLOAD - Iniciando download 'f.bin' <- {}:{}", ipv6 ? "[::1]" : "127.0.0.1",
                                  server.port()));
    EXPECT_EQ(out[2], "[INFO] DOWNLOAD - Archivo recibido: " + client.file("f.bin") + " (" + std::to_string(size) + " bytes)");
    EXPECT_TRUE(std::regex_match(out[3], std::regex(R"(\[INFO\] DOWNLOAD - Tiempo: \d+\.\d\d segundos)")));
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, Sizes,
                         ::testing::Values(Size{"stop_and_wait", 0}, Size{"stop_and_wait", 1}, Size{"stop_and_wait", 1400},
                                           Size{"stop_and_wait", 1401}, Size{"stop_and_wait", 3'000'000},
                                           Size{"sr", 0}, Size{"sr", 1}, Size{"sr", 1400}, Size{"sr", 1401},
                                           Size{"sr", 3'000'000}),
                         [](const auto& info) { return size_name(info.param); });

INSTANTIATE_TEST_SUITE_P(OverIpv6, Sizes,
                         ::testing::Values(Size{"stop_and_wait", 0, true}, Size{"stop_and_wait", 1401, true},
                                           Size{"sr", 1400, true}, Size{"sr", 3'000'000, true}),
                         [](const auto& info) { return size_name(info.param); });

// serve -H :: takes both families: an IPv4 client is logged as itself, and
// as itself it counts against the per-client limit, apart from ::1.
TEST_F(ServeTest, DualStackServesBothFamiliesAndCountsIpv4ClientsAsThemselves) {
    if (!testing_support::has_ipv6_loopback()) GTEST_SKIP() << testing_support::NO_IPV6_LOOPBACK;
    const ft::Bytes content = random_bytes(200'000, 9);
    write_file(served.file("f"), content);
    Server server(served.path().string(), {"-H", "::"});
    EXPECT_NE(server.process().out().find("Escuchando en [::]:" + std::to_string(server.port()) + " "),
              std::string::npos)
        << server.process().out();

    TempDir v4, v6;
    auto a = download(server.port(), v4.path().string(), "f", "sr", {"-H", "127.0.0.1"});
    auto b = download(server.port(), v6.path().string(), "f", "snw", {"-H", "::1"});
    ASSERT_EQ(a.exit.status, 0) << a.out;
    ASSERT_EQ(b.exit.status, 0) << b.out;
    EXPECT_EQ(read_file(v4.file("f")), content);
    EXPECT_EQ(read_file(v6.file("f")), content);
    // serve logs a transfer's end only after its client has the last byte.
    for (const char* end : {"(sr), 200000 bytes en", "(snw), 200000 bytes en"})
        EXPECT_TRUE(server.process().wait_for_output(end)) << end;
    const std::string log = server.process().out();
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(Transferencia completada: 'f' -> 127\.0\.0\.1:\d+ \(sr\))"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(Transferencia completada: 'f' -> \[::1\]:\d+ \(snw\))"))) << log;
    EXPECT_EQ(log.find("::ffff:"), std::string::npos) << log;

    // Two silent IPv4 transfers fill that address's quota; ::1 still gets in.
    Server limited(served.path().string(), {"-H", "::", "--max-per-client", "2"});
    ft::UdpSocket hog1, hog2, third;
    for (ft::UdpSocket* s : {&hog1, &hog2}) {
        auto reply = ask(*s, limited.port(), "DOWNLOAD|f|snw");
        ASSERT_TRUE(reply && ft::is_ack(*reply));
    }
    auto refused = ask(third, limited.port(), "DOWNLOAD|f|snw");
    ASSERT_TRUE(refused && ft::is_error(*refused));
    EXPECT_EQ(ft::as_text(refused->payload), "Servidor ocupado");
    ft::UdpSocket v6_client(AF_INET6);
    auto accepted = ask(v6_client, limited.port(), "DOWNLOAD|f|snw", ft::Endpoint::from_ip("::1", limited.port()));
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(ft::is_ack(*accepted));
}

// serve on a wildcard answers from the address each client asked, not from
// the one routing picks toward the client (127.0.0.1 for 127.0.0.2, a
// client's own address for another of the same host): download hears the
// address it asked alone.
struct AskedAtCase {
    const char* label;
    Reach reach;
    const char* protocol;
};

void PrintTo(const AskedAtCase& c, std::ostream* os) { *os << c.label; }

class AskedAt : public ServeTest, public ::testing::WithParamInterface<AskedAtCase> {
protected:
    void SetUp() override {
        if (!addresses.why_not.empty()) GTEST_SKIP() << addresses.why_not;
    }

    HostAddresses addresses = host_addresses(GetParam().reach);
};

TEST_P(AskedAt, DownloadGetsTheFileFromTheAddressItAsked) {
    const auto& c = GetParam();
    const ft::Bytes content = random_bytes(300'000, 11);
    write_file(served.file("f"), content);
    Server server(served.path().string(), {"-H", wildcard_of(c.reach)});

    auto r = download(server.port(), client.path().string(), "f", c.protocol, {"-H", addresses.asked});
    ASSERT_EQ(r.exit.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(client.file("f")), content);
}

// A raw client on the address routing answers from: the refusal and a
// repeated acceptance come from the dispatcher, the acceptance from the
// transfer's socket, each from the address that request went to.
TEST_P(AskedAt, EveryReplyComesFromTheAddressAsked) {
    const auto& c = GetParam();
    write_file(served.file("f"), random_bytes(100'000, 12));
    Server server(served.path().string(), {"-H", wildcard_of(c.reach)});
    const ft::Endpoint asked = ft::Endpoint::from_ip(addresses.asked, server.port());
    const ft::Endpoint other = ft::Endpoint::from_ip(addresses.other, server.port());
    ft::UdpSocket sock(family_of(c.reach));
    sock.bind(ft::Endpoint::from_ip(addresses.client, 0));
    const std::string protocol = c.protocol;

    auto refused = ask(sock, server.port(), "DOWNLOAD|missing|" + protocol, asked);
    ASSERT_TRUE(refused && ft::is_error(*refused));
    EXPECT_EQ(ft::as_text(refused->payload), "Archivo no encontrado: missing");

    auto accepted = ask(sock, server.port(), "DOWNLOAD|f|" + protocol, asked);
    ASSERT_TRUE(accepted && ft::is_ack(*accepted));
    // The same request at another address, the transfer still unanswered,
    // reaches the dispatcher: the acceptance again, from that address.
    auto again = ask(sock, server.port(), "DOWNLOAD|f|" + protocol, other);
    ASSERT_TRUE(again && ft::is_ack(*again));
    EXPECT_EQ(again->payload, accepted->payload);
}

INSTANTIATE_TEST_SUITE_P(Wildcard, AskedAt,
                         ::testing::Values(AskedAtCase{"ipv4_snw", Reach::ipv4, "snw"},
                                           AskedAtCase{"ipv4_sr", Reach::ipv4, "sr"},
                                           AskedAtCase{"mapped_snw", Reach::mapped, "snw"},
                                           AskedAtCase{"mapped_sr", Reach::mapped, "sr"},
                                           AskedAtCase{"ipv6_snw", Reach::ipv6, "snw"},
                                           AskedAtCase{"ipv6_sr", Reach::ipv6, "sr"}),
                         [](const auto& info) { return std::string(info.param.label); });

// A request sent to a broadcast address asked no address of serve's, and
// anyone on the network may have sent it: serve on a wildcard leaves it
// unanswered, rather than start a transfer toward its source.
class BroadcastRequest : public ServeTest, public ::testing::WithParamInterface<Reach> {};

TEST_P(BroadcastRequest, GetsNoAnswer) {
    if (GetParam() == Reach::mapped && !testing_support::has_ipv6_loopback())
        GTEST_SKIP() << testing_support::NO_IPV6_LOOPBACK;
    write_file(served.file("f"), random_bytes(100'000, 13));
    Server server(served.path().string(), {"-H", wildcard_of(GetParam())});
    ft::UdpSocket sock;
    sock.bind(loopback(0));
    const int on = 1;
    ASSERT_EQ(::setsockopt(sock.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
    sock.send_to(ft::create_handshake_packet("DOWNLOAD", "f", "snw"),
                 ft::Endpoint::from_ipv4("127.255.255.255", server.port()));
    // serve takes this socket's datagrams in order: had it accepted the
    // broadcast request, this one would be its repeat, and get the acceptance.
    auto reply = ask(sock, server.port(), "DOWNLOAD|missing|snw");
    ASSERT_TRUE(reply && ft::is_error(*reply));
    EXPECT_EQ(ft::as_text(reply->payload), "Archivo no encontrado: missing");
}

INSTANTIATE_TEST_SUITE_P(Wildcard, BroadcastRequest, ::testing::Values(Reach::ipv4, Reach::mapped),
                         [](const auto& info) { return std::string(info.param == Reach::ipv4 ? "ipv4" : "mapped"); });

TEST_F(ServeTest, TwoDownloadsAtOnceWithDifferentProtocols) {
    const ft::Bytes a = random_bytes(2'000'000, 1), b = random_bytes(1'500'000, 2);
    write_file(served.file("a"), a);
    write_file(served.file("b"), b);
    Server server(served.path().string());
    TempDir other;
    testing_support::Result ra, rb;
    std::thread t([&] { ra = download(server.port(), client.path().string(), "a", "snw"); });
    rb = download(server.port(), other.path().string(), "b", "sr");
    t.join();
    ASSERT_EQ(ra.exit.status, 0) << ra.out;
    ASSERT_EQ(rb.exit.status, 0) << rb.out;
    EXPECT_EQ(read_file(client.file("a")), a);
    EXPECT_EQ(read_file(other.file("b")), b);
}

TEST_F(ServeTest, RefusesWhatIsNotARegularFileInsideTheDirectory) {
    TempDir outside;
    write_file(outside.file("secret"), ft::as_bytes("secret"));
    write_file(served.file("ok"), ft::as_bytes("fine"));
    std::filesystem::create_directory(served.path() / "sub");
    std::filesystem::create_symlink(outside.file("secret"), served.path() / "link");
    Server server(served.path().string());

    struct Case {
        std::string name;
        std::string expected_error;
    };
    const Case cases[] = {
        {"missing", "Archivo no encontrado: missing"},
        {"../" + outside.path().filename().string() + "/secret", ""},
        {outside.file("secret"), ""},
        {"link", "Archivo no encontrado: link"},
        {"sub", "Archivo no encontrado: sub"},
        {"sub/../ok", ""},
    };
    // Raw requests: download itself refuses to ask for names it could not
    // store beneath its destination, and a hostile client would not.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ft::UdpSocket sock;
        auto reply = ask(sock, server.port(), "DOWNLOAD|" + c.name + "|sr");
        ASSERT_TRUE(reply && ft::is_error(*reply));
        const std::string text(ft::as_text(reply->payload));
        const std::string prefix = "Archivo no encontrado: ";
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
        if (!c.expected_error.empty()) {
            EXPECT_EQ(text, c.expected_error);
        }
        EXPECT_EQ(text.find(outside.path().string() + "/secret", prefix.size() + c.name.size()), std::string::npos);
    }
    // Still serving afterwards.
    auto r = download(server.port(), client.path().string(), "ok", "snw");
    ASSERT_EQ(r.exit.status, 0) << r.out;
    EXPECT_EQ(read_file(client.file("ok")), ft::Bytes(ft::as_bytes("fine").begin(), ft::as_bytes("fine").end()));
}

TEST_F(ServeTest, RefusesMalformedRequestsWithAnError) {
    write_file(served.file("ok"), ft::as_bytes("fine"));
    Server server(served.path().string());
    struct Case {
        std::string request;
        std::string error;
    };
    const Case cases[] = {
        {"DOWNLOAD|ok|tcp", "Protocolo desconocido: tcp"},
        {"UPLOAD|ok|sr", "Operación no soportada: UPLOAD"},
        {"DOWNLOAD||sr", "Archivo no encontrado: "},
        {std::string("DOWNLOAD|o\0k|sr", 15), "Archivo no encontrado: o"},
        {"DOWNLOAD|\xff|sr", "Solicitud no válida: el texto no es UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        ft::UdpSocket sock;
        auto reply = ask(sock, server.port(), c.request);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(ft::is_error(*reply));
        EXPECT_EQ(std::string(ft::as_text(reply->payload)).substr(0, c.error.size()), c.error);
    }
}

// Other programs on the host may send to a test's port: a transfer of
// another run's serve that still sends to a port the kernel has since given
// to this test's socket, say. The helpers that wait for serve take serve's
// answer, whatever reached the socket before it: a stranger's acceptance
// used to be taken for serve's and fail the tests that expected a refusal.
TEST_F(ServeTest, AskTakesTheServersAnswerOverAStrangersAcceptance) {
    Server server(served.path().string());
    ft::UdpSocket sock, stranger;
    sock.bind(loopback(0));
    stranger.bind(loopback(0));
    for (int i = 0; i < 8; ++i)
        stranger.send_to(ft::create_acceptance_packet({.same_port = true}), sock.local_endpoint());
    auto reply = ask(sock, server.port(), "DOWNLOAD|missing|sr");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(ft::is_error(*reply)) << "flags " << int{reply->flags};
    EXPECT_EQ(ft::as_text(reply->payload), "Archivo no encontrado: missing");
}

TEST_F(ServeTest, RepeatedHandshakeGetsTheSameAckAndBusyServerRefuses) {
    write_file(served.file("f"), random_bytes(100'000));
    Server server(served.path().string(), {"--max-transfers", "1"});
    ft::UdpSocket first, second;
    auto a = ask(first, server.port(), "DOWNLOAD|f|sr");
    ASSERT_TRUE(a && ft::is_ack(*a));
    // The transfer is running now: its DATA and our repeated ACK arrive in
    // some order; the ACK must be there and no second transfer started.
    first.send_to(ft::create_handshake_packet("DOWNLOAD", "f", "sr"), ft::Endpoint::from_ipv4("127.0.0.1", server.port()));
    bool acked_again = false;
    std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf{};
    for (int i = 0; i < 100 && !acked_again; ++i) {
        auto r = receive_from(first, loopback(server.port()), buf, 5.0);
        auto p = ft::parse_packet(ft::ByteView(buf.data(), r.size));
        acked_again = p && ft::is_ack(*p) && !ft::is_data(*p);
    }
    EXPECT_TRUE(acked_again);
    // The client answers, so its transfer keeps the only slot: once the
    // window opens (DATA beyond the first), a second request is refused.
    first.send_to(ft::ack_datagram(0), ft::Endpoint::from_ipv4("127.0.0.1", server.port()));
    bool window_open = false;
    for (int i = 0; i < 100 && !window_open; ++i) {
        auto r = receive_from(first, loopback(server.port()), buf, 5.0);
        auto p = ft::parse_packet_view(ft::ByteView(buf.data(), r.size));
        window_open = p && ft::is_data(*p) && p->seq > 0;
    }
    ASSERT_TRUE(window_open);
    auto busy = ask(second, server.port(), "DOWNLOAD|f|sr");
    ASSERT_TRUE(busy);
    EXPECT_TRUE(ft::is_error(*busy));
    EXPECT_EQ(ft::as_text(busy->payload), "Servidor ocupado");
    EXPECT_EQ(server.process().out().find("Transferencia iniciada"), server.process().out().rfind("Transferencia iniciada"));
}

// Forwards one client's datagrams to the server and back, dropping the
// server's first reply (the acceptance of the handshake). The client is
// whoever sent the first HANDSHAKE, and only what comes from the server's
// port goes back to it.
class DropFirstReply {
public:
    DropFirstReply(std::uint16_t server_port)
        : server_(ft::Endpoint::from_ipv4("127.0.0.1", server_port)) {
        front_.bind(ft::Endpoint::from_ipv4("127.0.0.1", 0));
        thread_ = std::thread([this] { run(); });
    }
    ~DropFirstReply() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return front_.local_endpoint().port(); }

private:
    void run() {
        std::array<std::uint8_t, 2048> buf{};
        std::optional<ft::Endpoint> client;
        bool dropped = false;
        while (!stop_) {
            try {
                auto r = front_.receive(buf, 0.01);
                const ft::ByteView got(buf.data(), r.size);
                const auto p = ft::parse_packet_view(got);
                if (!client && p && ft::is_handshake(*p)) client = r.from;
                if (client && r.from == *client) back_.send_to(got, server_);
            } catch (const ft::ReceiveTimeout&) {
            }
            if (!client) continue;
            try {
                for (;;) {
                    auto r = receive_from(back_, server_, buf, 0.001);
                    if (!dropped) {
                        dropped = true;
                        continue;
                    }
                    front_.send_to(ft::ByteView(buf.data(), r.size), *client);
                }
            } catch (const ft::ReceiveTimeout&) {
            }
        }
    }

    ft::Endpoint server_;
    ft::UdpSocket front_, back_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(ServeTest, LostHandshakeAckStillEndsInACompleteDownload) {
    const ft::Bytes content = random_bytes(300'000, 5);
    write_file(served.file("f"), content);
    Server server(served.path().string());
    for (const char* protocol : {"snw", "sr"}) {
        SCOPED_TRACE(protocol);
        DropFirstReply relay(server.port());
        TempDir dst;
        auto r = download(relay.port(), dst.path().string(), "f", protocol);
        ASSERT_EQ(r.exit.status, 0) << r.out;
        EXPECT_EQ(read_file(dst.file("f")), content);
    }
}

// Seen as a person sees it: inside a pseudo-terminal (script) the progress
// line updates on standard error and is wiped before the report; with
// standard error sent to a file nothing of it appears anywhere.
TEST_F(ServeTest, ProgressLineShowsOnlyOnATerminalAndIsClearedAtTheEnd) {
    write_file(served.file("f"), random_bytes(1'000'000, 9));
    Server server(served.path().string());
    testing_support::RelayConfig slow;  // about a millisecond per exchange: a second or two in all
    slow.server_port = server.port();
    slow.to_client.delay_ms = 1;
    testing_support::Relay relay(slow);
    const std::string command = fmt::format("{} -p {} -r snw -d {} -n f", DOWNLOAD_BIN, relay.port(), client.path().string());

    auto shown = testing_support::run("/usr/bin/script", {"-qfec", command, "/dev/null"}, 60s);
    ASSERT_EQ(shown.exit.status, 0) << shown.out;
    const auto last_update = shown.out.rfind("Recibidos ");
    ASSERT_NE(last_update, std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("Recibidos "), last_update) << "the line never updated";
    const auto cleared = shown.out.find("\r\033[K", last_update);
    const auto report = shown.out.find("Archivo recibido");
    EXPECT_LT(cleared, report) << shown.out;

    TempDir dst;
    const std::string err_file = dst.file("stderr.txt");
    auto redirected = testing_support::run(
        "/usr/bin/script",
        {"-qfec", fmt::format("{} -p {} -r snw -d {} -n f 2>{}", DOWNLOAD_BIN, relay.port(), dst.path().string(), err_file),
         "/dev/null"},
        60s);
    ASSERT_EQ(redirected.exit.status, 0) << redirected.out;
    EXPECT_EQ(redirected.out.find("Recibidos"), std::string::npos);
    EXPECT_TRUE(read_file(err_file).empty());
}

TEST_F(ServeTest, StopsCleanlyOnSigterm) {
    Server server(served.path().string());
    server.process().send_signal(SIGTERM);
    auto e = server.process().wait(10s);
    EXPECT_EQ(e.status, 0);
    EXPECT_NE(server.process().out().find("Deteniendo el servidor"), std::string::npos);
}

// Under systemd, each log line starts with the priority the journal reads
// from it, so that a search by priority finds serve's errors; the text after
// it is as ever. The journal is told by its stream, not by the variable
// alone, which anything started from a journaled service inherits.
struct JournalCase {
    const char* label;
    // JOURNAL_STREAM's value, given the device and inode of serve's standard
    // output; absent: not set.
    std::function<std::optional<std::string>(dev_t, ino_t)> named;
    bool prefixed;
};

class Journal : public ServeTest, public ::testing::WithParamInterface<JournalCase> {};

// serve's environment for the case: JOURNAL_STREAM as it names the stream.
testing_support::ExtraEnvironment journal_environment(const JournalCase& c) {
    return [&c](int out) {
        struct stat st {};
        if (::fstat(out, &st) != 0) throw std::runtime_error("fstat");
        const auto value = c.named(st.st_dev, st.st_ino);
        return std::vector<std::string>{value ? "JOURNAL_STREAM=" + *value : "JOURNAL_STREAM"};
    };
}

TEST_P(Journal, LinesCarryTheirPriorityOnlyWhenStandardOutputIsTheJournal) {
    const auto& c = GetParam();
    write_file(served.file("f"), random_bytes(100'000, 3));
    write_file(served.file("shrinks"), random_bytes(200'000, 4));
    const auto environment = journal_environment(c);
    Server server(served.path().string(), {"-v"}, {}, environment);
    {
        // A client that goes at once: its transfer meets the port it left,
        // which is the client's doing (a warning).
        ft::UdpSocket gone;
        auto accepted = ask(gone, server.port(), "DOWNLOAD|f|snw");
        ASSERT_TRUE(accepted && ft::is_ack(*accepted));
    }
    ASSERT_TRUE(server.process().wait_for_output("[WARNING] SERVER - Transferencia interrumpida por el cliente"))
        << server.process().out();
    {
        // A file cut to nothing while it is sent: serve's failure (an error).
        ft::UdpSocket sock;
        auto accepted = ask(sock, server.port(), "DOWNLOAD|shrinks|snw");
        ASSERT_TRUE(accepted && ft::is_ack(*accepted));
        std::filesystem::resize_file(served.file("shrinks"), 0);
        std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf{};
        for (int i = 0; i < 200; ++i) {
            const auto r = receive_from(sock, loopback(server.port()), buf, 5.0);
            const auto p = ft::parse_packet_view(ft::ByteView(buf.data(), r.size));
            ASSERT_TRUE(p);
            if (ft::is_error(*p)) break;
            if (ft::is_data(*p)) sock.send_to(ft::ack_datagram(p->seq), r.from);
        }
    }
    ASSERT_TRUE(server.process().wait_for_output("[ERROR] SERVER - Transferencia fallida")) << server.process().out();
    server.process().send_signal(SIGTERM);
    ASSERT_EQ(server.process().wait(10s).status, 0);

    static const std::map<std::string, std::string> priority = {
        {"[DEBUG]", "<7>"}, {"[INFO]", "<6>"}, {"[WARNING]", "<4>"}, {"[ERROR]", "<3>"}};
    std::set<std::string> levels;
    for (std::string line : lines(server.process().out())) {
        std::string want;
        if (c.prefixed) {
            want = line.substr(0, 3);
            line.erase(0, 3);
        }
        const std::string level = line.substr(0, line.find(' '));
        ASSERT_TRUE(priority.count(level)) << line;
        EXPECT_EQ(want, c.prefixed ? priority.at(level) : "") << line;
        levels.insert(level);
    }
    EXPECT_EQ(levels, (std::set<std::string>{"[DEBUG]", "[INFO]", "[WARNING]", "[ERROR]"}));
}

INSTANTIATE_TEST_SUITE_P(
    Serve, Journal,
    testing::Values(
        JournalCase{"StandardOutputIsTheJournal",
                    [](dev_t dev, ino_t ino) { return fmt::format("{}:{}", dev, ino); }, true},
        JournalCase{"NotSet", [](dev_t, ino_t) { return std::nullopt; }, false},
        JournalCase{"AnotherStream", [](dev_t dev, ino_t ino) { return fmt::format("{}:{}", dev, ino + 1); }, false},
        JournalCase{"Empty", [](dev_t, ino_t) { return ""; }, false}),
    [](const auto& info) { return std::string(info.param.label); });

// The line that says why serve could not start is written before the log
// exists, on standard error, which systemd sends to the journal along with
// standard output: it must carry the error priority there too.
TEST_P(Journal, TheLineThatEndsAFailedStartCarriesTheErrorPriority) {
    const auto& c = GetParam();
    const auto environment = journal_environment(c);
    // Standard error joins standard output, as under systemd.
    Process serve("/bin/sh",
                                   {"-c", "exec \"$0\" \"$@\" 2>&1", SERVE_BIN, "-d",
                                    (served.path() / "missing").string(), "-p", "0"},
                                   environment);
    ASSERT_EQ(serve.wait(10s).status, 1);
    const auto out = lines(serve.out());
    ASSERT_EQ(out.size(), 1u) << serve.out();
    EXPECT_EQ(out[0].rfind(c.prefixed ? "<3>serve: " : "serve: ", 0), 0u) << out[0];
}

// ---------------------------------------------------------------------------
// serve attacked: by another local user, by forged requests, by a client that
// hogs slots, by hostile names.

constexpr uid_t NOBODY = 65534;

// Every datagram from `server` that reaches `sock` until an ERROR arrives or
// `limit` passes.
std::vector<ft::Packet> collect_until_error(ft::UdpSocket& sock, const ft::Endpoint& server, double limit,
                                            std::size_t* bytes = nullptr) {
    std::vector<ft::Packet> got;
    std::array<std::uint8_t, 2048> buf{};
    const double end = ft::monotonic_seconds() + limit;
    for (double left = limit; left > 0; left = end - ft::monotonic_seconds()) {
        ft::ReceivedFrom r;
        try {
            r = receive_from(sock, server, buf, left);
        } catch (const ft::ReceiveTimeout&) {
            break;
        }
        if (bytes) *bytes += r.size;
        auto p = ft::parse_packet(ft::ByteView(buf.data(), r.size));
        if (!p) continue;
        got.push_back(*p);
        if (ft::is_error(*p)) break;
    }
    return got;
}

// Returns once the transfer of `sock`, which acknowledges nothing, is past
// its first timeout, so that it may be evicted: `server` has sent DATA 0 a
// second time, or has already evicted it and said so with an ERROR.
void past_first_timeout(ft::UdpSocket& sock, const ft::Endpoint& server) {
    std::array<std::uint8_t, 2048> buf{};
    for (int data0 = 0; data0 < 2;) {
        auto r = receive_from(sock, server, buf, 5.0);
        auto p = ft::parse_packet_view(ft::ByteView(buf.data(), r.size));
        if (p && ft::is_error(*p)) return;
        data0 += p && ft::is_data(*p) && p->seq == 0;
    }
}

TEST_F(ServeTest, AnotherUserCannotBindThePortWhileServeRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Server server(served.path().string());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls here: the parent has threads.
        if (::setresgid(NOBODY, NOBODY, NOBODY) != 0 || ::setresuid(NOBODY, NOBODY, NOBODY) != 0) ::_exit(3);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(server.port());
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int option : {SO_REUSEPORT, SO_REUSEADDR}) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            int on = 1;
            ::setsockopt(fd, SOL_SOCKET, option, &on, sizeof on);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) ::_exit(1);
            if (errno != EADDRINUSE) ::_exit(2);
            ::close(fd);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the other user bound the port; 2: another error; 3: setuid failed";

    // The server's own transfers still reach their sockets.
    write_file(served.file("f"), random_bytes(200'000, 4));
    auto r = download(server.port(), client.path().string(), "f", "sr");
    ASSERT_EQ(r.exit.status, 0) << r.out;
    EXPECT_EQ(read_file(client.file("f")), random_bytes(200'000, 4));
}

// A HANDSHAKE with a forged source address turns the server against the
// victim whose address it names; the victim never answers. Whatever the
// file and protocol, it must cost the victim a few kilobytes at most.
TEST_F(ServeTest, AClientThatNeverAnswersCostsAtMostAFewKilobytes) {
    write_file(served.file("big"), random_bytes(3'000'000, 6));
    Server server(served.path().string());
    struct Victim {
        ft::UdpSocket sock;
        std::size_t bytes = 0;
        std::vector<ft::Packet> got;
    };
    Victim snw, sr;
    auto attack = [&](Victim& v, const char* protocol) {
        const auto request = ft::create_handshake_packet("DOWNLOAD", "big", protocol);
        v.sock.send_to(request, ft::Endpoint::from_ipv4("127.0.0.1", server.port()));
        v.got = collect_until_error(v.sock, loopback(server.port()), 30.0, &v.bytes);
    };
    std::thread t([&] { attack(snw, "snw"); });
    attack(sr, "sr");
    t.join();
    for (const Victim* v : {&snw, &sr}) {
        SCOPED_TRACE(v == &snw ? "snw" : "sr");
        ASSERT_FALSE(v->got.empty());
        EXPECT_TRUE(ft::is_error(v->got.back())) << "the transfer never gave up";
        std::size_t data = 0;
        for (const auto& p : v->got) {
            if (!ft::is_data(p)) continue;
            ++data;
            EXPECT_EQ(p.seq, 0) << "more than the first datagram before any answer";
        }
        EXPECT_LE(data, 8u);
        EXPECT_LE(v->bytes, 12u * 1024);
    }
}

TEST_F(ServeTest, OneAddressCannotTakeEverySlot) {
    write_file(served.file("f"), random_bytes(1'000'000, 3));
    Server server(served.path().string(), {"--max-transfers", "8"});
    std::vector<std::unique_ptr<ft::UdpSocket>> hogs;
    for (int i = 0; i < 4; ++i) {
        hogs.push_back(std::make_unique<ft::UdpSocket>());
        auto reply = ask(*hogs.back(), server.port(), "DOWNLOAD|f|snw");
        ASSERT_TRUE(reply && ft::is_ack(*reply)) << "transfer " << i;
    }
    ft::UdpSocket fifth;
    auto refused = ask(fifth, server.port(), "DOWNLOAD|f|snw");
    ASSERT_TRUE(refused && ft::is_error(*refused));
    EXPECT_EQ(ft::as_text(refused->payload), "Servidor ocupado");

    // Another address is still served while the first holds its quota.
    ft::UdpSocket other;
    other.bind(ft::Endpoint::from_ipv4("127.0.0.2", 0));
    auto accepted = ask(other, server.port(), "DOWNLOAD|f|snw");
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(ft::is_ack(*accepted));
}

// Run as an unprivileged user allowed no more threads than it has, serve
// cannot start a worker: the request is refused and the server goes on.
TEST_F(ServeTest, AWorkerThatCannotStartRefusesThatRequestOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run serve as another user";
    write_file(served.file("f"), random_bytes(10'000, 2));
    std::filesystem::permissions(served.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_read |
                                                    std::filesystem::perms::others_exec);
    std::filesystem::permissions(served.file("f"), std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
    Server server(served.path().string(), {},
                  {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/prlimit",
                   "--nproc=1", "--"});
    ft::UdpSocket a, b;
    auto busy = ask(a, server.port(), "DOWNLOAD|f|sr");
    ASSERT_TRUE(busy && ft::is_error(*busy));
    EXPECT_EQ(ft::as_text(busy->payload), "Servidor ocupado");
    auto missing = ask(b, server.port(), "DOWNLOAD|missing|sr");
    ASSERT_TRUE(missing && ft::is_error(*missing));
    EXPECT_EQ(ft::as_text(missing->payload), "Archivo no encontrado: missing");
    EXPECT_TRUE(server.process().running());
    // The log reaches us through a pipe and a reader thread: wait for the line.
    EXPECT_TRUE(server.process().wait_for_output("[ERROR] SERVER - No se pudo atender a ")) << server.process().out();
}

TEST_F(ServeTest, HostileNamesCannotForgeLogLinesOrOverflowTheRefusal) {
    Server server(served.path().string());
    ft::UdpSocket sock;
    auto forged = ask(sock, server.port(), "DOWNLOAD|x\n[INFO] SERVER - Transferencia completada\r|sr");
    ASSERT_TRUE(forged && ft::is_error(*forged));
    EXPECT_EQ(ft::as_text(forged->payload),
              "Archivo no encontrado: x\\n[INFO] SERVER - Transferencia completada\\r");
    for (const auto& line : lines(server.process().out()))
        EXPECT_NE(line.rfind("[INFO] SERVER - Transferencia completada", 0), 0u) << "forged line: " << line;

    // The longest names that fit a HANDSHAKE, in two-byte letters, shifted
    // by one byte so that one of the two refusals must be cut inside a
    // letter: each still fits one datagram and is valid UTF-8 ending in "…".
    for (const std::string shift : {"", "a"}) {
        SCOPED_TRACE("shift '" + shift + "'");
        std::string name = shift;
        while (name.size() + 3 <= ft::MAX_PAYLOAD - std::string("DOWNLOAD||sr").size()) name += "ñ";
        sock.send_to(ft::create_handshake_packet("DOWNLOAD", name, "sr"),
                     ft::Endpoint::from_ipv4("127.0.0.1", server.port()));
        std::array<std::uint8_t, 2048> buf{};
        auto r = receive_from(sock, loopback(server.port()), buf, 5.0);
        EXPECT_LE(r.size, ft::MAX_PACKET_SIZE);
        auto refusal = ft::parse_packet(ft::ByteView(buf.data(), r.size));
        ASSERT_TRUE(refusal && ft::is_error(*refusal));
        const std::string text(ft::as_text(refusal->payload));
        EXPECT_NO_THROW(ft::check_utf8(text));
        ASSERT_GT(text.size(), 3u);
        EXPECT_EQ(text.substr(text.size() - 3), "…");
        const std::string whole = "Archivo no encontrado: " + name;
        EXPECT_EQ(whole.substr(0, text.size() - 3), text.substr(0, text.size() - 3)) << "not a prefix of the refusal";
        EXPECT_GE(text.size(), ft::MAX_PAYLOAD - 4) << "cut further than a letter";
    }
}

// A name that reads otherwise than it is (an override turns "txt.exe"
// around) or ends a line in some viewers (a line separator) reaches
// neither serve's log nor download's output raw: not where serve
// transfers the file, not where it refuses one, not in the refusal that
// download shows.
TEST_F(ServeTest, NamesReachNoLogWithOverridesOrSeparatorsRaw) {
    const std::string served_name = "informe\u202Etxt.exe", missing = "falta\u2028[INFO] SERVER - forjado";
    const std::string served_shown = "informe\\u202Etxt.exe", missing_shown = "falta\\u2028[INFO] SERVER - forjado";
    const ft::Bytes content = random_bytes(3'000, 9);
    write_file(served.file(served_name), content);
    Server server(served.path().string(), {"-v"});

    const auto got = download(server.port(), client.path().string(), served_name, "sr");
    ASSERT_EQ(got.exit.status, 0) << got.out << got.err;
    EXPECT_EQ(read_file(client.file(served_name)), content);
    const auto refused = download(server.port(), client.path().string(), missing, "sr");
    EXPECT_EQ(refused.exit.status, 1) << refused.out << refused.err;
    EXPECT_NE(refused.out.find("Error del servidor: Archivo no encontrado: " + missing_shown), std::string::npos)
        << refused.out;

    EXPECT_TRUE(server.process().wait_for_output("Transferencia completada: '" + served_shown + "' -> "))
        << server.process().out();
    EXPECT_TRUE(server.process().wait_for_output("'" + missing_shown + "' rechazado: ")) << server.process().out();
    EXPECT_TRUE(server.process().wait_for_output("rechazada ('" + missing_shown + "'): Archivo no encontrado: " +
                                                 missing_shown))
        << server.process().out();
    const std::pair<const char*, std::string> outputs[] = {{"serve", server.process().out()},
                                                          {"download", got.out + got.err},
                                                          {"download refused", refused.out + refused.err}};
    for (const auto& [who, out] : outputs) {
        EXPECT_EQ(out.find("\u202E"), std::string::npos) << who << ": " << out;
        EXPECT_EQ(out.find("\u2028"), std::string::npos) << who << ": " << out;
    }
    EXPECT_NE(got.out.find("Archivo recibido: " + client.file(served_shown)), std::string::npos) << got.out;
}

// serve's acceptance offers that every datagram of the transfer comes from
// where it accepted, and keeps to it, bound to one address or to a wildcard,
// and a value of the transfer's own. A client that reads nothing in the
// acceptance's payload (the HANDSHAKE sent by hand, the library's receiver
// listening to the server's host as before) shows no proof, and gets
// today's transfer: every datagram as the format has it, no tag, no key.
struct OfferCase {
    const char* label;
    const char* protocol;
    const char* bound_to;  // "::" takes IPv4 clients too
};

void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.label; }

class Offer : public ServeTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(Offer, AcceptanceOffersTheSamePortAndAClientThatIgnoresItGetsTheFile) {
    const auto& c = GetParam();
    if (c.bound_to == std::string("::") && !testing_support::has_ipv6_loopback())
        GTEST_SKIP() << testing_support::NO_IPV6_LOOPBACK;
    const ft::Bytes content = random_bytes(100'000, 31);
    write_file(served.file("f"), content);
    Server server(served.path().string(), {"-H", c.bound_to});
    const ft::Endpoint asked = ft::Endpoint::from_ipv4("127.0.0.1", server.port());
    ft::UdpSocket sock;
    auto accepted = ask(sock, server.port(), std::string("DOWNLOAD|f|") + c.protocol);
    ASSERT_TRUE(accepted && ft::is_ack(*accepted) && accepted->seq == 0 && accepted->ack == 0);
    const auto offer = ft::parse_offer(accepted->payload);
    ASSERT_TRUE(offer);
    EXPECT_TRUE(offer->same_port);
    ASSERT_TRUE(offer->proof);

    // Only `asked` is heard: anything from elsewhere is another program on
    // the host, unless it carries this file's bytes, and then it is serve's.
    std::size_t file_from_elsewhere = 0;
    const auto from_elsewhere = [&](ft::ByteView datagram, const ft::Endpoint&) {
        const auto p = ft::parse_packet_view(datagram);
        if (!p || !ft::is_data(*p)) return;
        const ft::ByteView rest = ft::ByteView(content).subspan(std::min(p->seq * ft::MAX_PAYLOAD, content.size()));
        const ft::ByteView chunk = rest.first(std::min(rest.size(), ft::MAX_PAYLOAD));
        file_from_elsewhere += !chunk.empty() && std::ranges::equal(p->payload, chunk);
    };
    std::size_t without_format = 0;
    auto recording = [&](std::span<const std::span<std::uint8_t>> bufs, std::span<ft::ReceivedFrom> got,
                         double timeout) {
        const std::size_t n = testing_support::receive_many_from(sock, asked, bufs, got, timeout, from_elsewhere);
        for (std::size_t i = 0; i < n; ++i) {
            const auto p = ft::parse_packet_view(bufs[i].first(got[i].size));
            without_format += !p || p->ack != 0 || (ft::is_fin(*p) && c.protocol == std::string("snw") && p->seq != 0);
        }
        return n;
    };
    EXPECT_NO_THROW(
        ft::get_protocol(c.protocol)->receive_file(client.file("f"), sock, ft::PeerAddress(asked), recording));
    EXPECT_EQ(read_file(client.file("f")), content);
    EXPECT_EQ(file_from_elsewhere, 0u) << "DATA of the file from another port than the one asked";
    EXPECT_EQ(without_format, 0u) << "datagrams with a tag or a key";

    // Each transfer has a value of its own.
    ft::UdpSocket again;
    auto second = ask(again, server.port(), std::string("DOWNLOAD|f|") + c.protocol);
    ASSERT_TRUE(second);
    const auto second_offer = ft::parse_offer(second->payload);
    ASSERT_TRUE(second_offer && second_offer->proof);
    EXPECT_NE(*second_offer->proof, *offer->proof);
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, Offer,
                         ::testing::Values(OfferCase{"StopAndWaitOneAddress", "snw", "127.0.0.1"},
                                           OfferCase{"SelectiveRepeatOneAddress", "sr", "127.0.0.1"},
                                           OfferCase{"StopAndWaitWildcard", "snw", "::"},
                                           OfferCase{"SelectiveRepeatWildcard", "sr", "::"}),
                         [](const auto& info) { return std::string(info.param.label); });

// serve offers the file's size, the digest and a start too. A client that
// takes the proof up and asks for nothing in its word gets today's empty
// FIN; one that asks for a digest gets the file's SHA-256 or XXH3-128 in it,
// and only in a FIN that shows the proof.
struct DigestCase {
    const char* label;
    const char* protocol;
    std::optional<ft::DigestKind> asks;
};

void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.label; }

class DigestInTheFin : public ServeTest, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(DigestInTheFin, OnlyForAClientThatAsked) {
    const auto& c = GetParam();
    const ft::Bytes content = random_bytes(30'000, 37);
    write_file(served.file("f"), content);
    Server server(served.path().string());
    ft::UdpSocket sock;
    auto accepted = ask(sock, server.port(), std::string("DOWNLOAD|f|") + c.protocol);
    ASSERT_TRUE(accepted && ft::is_ack(*accepted));
    const auto offer = ft::parse_offer(accepted->payload);
    ASSERT_TRUE(offer && offer->proof);
    EXPECT_EQ(offer->size, content.size());
    EXPECT_TRUE(offer->digest);
    EXPECT_TRUE(offer->xxh3);
    EXPECT_TRUE(offer->resume);

    std::vector<ft::Bytes> fins;
    auto recording = [&](std::span<const std::span<std::uint8_t>> bufs, std::span<ft::ReceivedFrom> got,
                         double timeout) {
        const std::size_t n = sock.receive_many(bufs, got, timeout);
        for (std::size_t i = 0; i < n; ++i) {
            const auto p = ft::parse_proven(bufs[i].first(got[i].size), ft::Proof::of(*offer->proof), ft::Side::sender);
            if (p && ft::is_fin(*p)) fins.emplace_back(p->payload.begin(), p->payload.end());
        }
        return n;
    };
    const ft::Endpoint asked = ft::Endpoint::from_ipv4("127.0.0.1", server.port());
    const ft::WordRequest request{.digest = c.asks == ft::DigestKind::sha256,
                                  .xxh3 = c.asks == ft::DigestKind::xxh3_128};
    const auto digest = ft::get_protocol(c.protocol)->receive_file(client.file("f"), sock, ft::PeerAddress(asked),
                                                                   recording, *offer, request);
    EXPECT_EQ(read_file(client.file("f")), content);
    std::optional<ft::Digest> expected;
    if (c.asks) {
        ft::Hasher hash(*c.asks);
        hash.update(content);
        expected = hash.finish();
    }
    ASSERT_FALSE(fins.empty());
    for (const auto& fin : fins)
        EXPECT_EQ(fin, expected ? ft::Bytes(expected->bytes().begin(), expected->bytes().end()) : ft::Bytes{});
    EXPECT_EQ(digest, expected);
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, DigestInTheFin,
                         ::testing::Values(DigestCase{"StopAndWaitAsksNothing", "snw", {}},
                                           DigestCase{"SelectiveRepeatAsksNothing", "sr", {}},
                                           DigestCase{"StopAndWaitAsksForTheSha256", "snw", ft::DigestKind::sha256},
                                           DigestCase{"SelectiveRepeatAsksForTheSha256", "sr", ft::DigestKind::sha256},
                                           DigestCase{"StopAndWaitAsksForTheXxh3", "snw", ft::DigestKind::xxh3_128},
                                           DigestCase{"SelectiveRepeatAsksForTheXxh3", "sr", ft::DigestKind::xxh3_128}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ServeTest, StoppingTellsEveryRunningClient) {
    write_file(served.file("f"), random_bytes(500'000, 8));
    Server server(served.path().string());
    ft::UdpSocket sock;
    auto accepted = ask(sock, server.port(), "DOWNLOAD|f|sr");
    ASSERT_TRUE(accepted && ft::is_ack(*accepted));
    std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf{};
    receive_from(sock, loopback(server.port()), buf, 5.0);  // the transfer runs: its first DATA is here

    server.process().send_signal(SIGTERM);
    auto got = collect_until_error(sock, loopback(server.port()), 10.0);
    ASSERT_FALSE(got.empty());
    ASSERT_TRUE(ft::is_error(got.back()));
    EXPECT_EQ(ft::as_text(got.back().payload), "Servidor detenido");
    EXPECT_EQ(server.process().wait(10s).status, 0);
}

// A file far bigger than the server should ever hold in memory: the first
// DATA leaves at once and the server's peak memory does not follow the size.
// A process's peak resident memory in KiB, or -1.
long peak_resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST_F(ServeTest, AHugeFileCostsTheServerNoMoreMemoryThanItsWindow) {
    write_file(served.file("huge"), {});
    std::filesystem::resize_file(served.file("huge"), std::uintmax_t{2} << 30);  // sparse: no disk used
    Server server(served.path().string());
    ft::UdpSocket sock;
    auto accepted = ask(sock, server.port(), "DOWNLOAD|huge|sr");
    ASSERT_TRUE(accepted && ft::is_ack(*accepted));
    std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf{};
    for (int i = 0; i < 2000; ++i) {  // acknowledge what arrives, so the window moves
        auto r = receive_from(sock, loopback(server.port()), buf, 5.0);
        auto p = ft::parse_packet_view(ft::ByteView(buf.data(), r.size));
        ASSERT_TRUE(p && ft::is_data(*p));
        sock.send_to(ft::ack_datagram(p->seq), r.from);
    }
    const long peak_kib = peak_resident_kib(server.process().pid());
    ASSERT_GT(peak_kib, 0);
    EXPECT_LT(peak_kib, 64 * 1024) << "peak resident memory in KiB";
}

// Every slot taken by a client that shows the proof, asks for the widest
// window serve offers and acknowledges all it gets: serve keeps records and
// one batch of datagrams per transfer, and reads a resend's chunk again,
// instead of holding each transfer's window of datagrams.
TEST_F(ServeTest, ThirtyTwoWideWindowsCostTheServerNoMoreThanTheirRecords) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // A sanitizer's shadow memory and per-thread state grow with 32 busy
    // threads, whatever serve itself holds.
    GTEST_SKIP() << "a sanitizer's own memory would be measured; the plain build runs this test";
#endif
    write_file(served.file("huge"), {});
    std::filesystem::resize_file(served.file("huge"), std::uintmax_t{2} << 30);  // sparse: no disk used
    constexpr int TRANSFERS = 32;
    Server server(served.path().string(),
                  {"--max-transfers", std::to_string(TRANSFERS), "--max-per-client", std::to_string(TRANSFERS)});
    const ft::Endpoint to = ft::Endpoint::from_ipv4("127.0.0.1", server.port());
    std::atomic<int> widest{0};
    const auto take_a_wide_window = [&] {
        ft::UdpSocket sock;
        sock.set_receive_buffer(4 << 20);
        const std::optional<ft::Packet> accepted = ask(sock, server.port(), "DOWNLOAD|huge|sr");
        const auto offer = accepted ? ft::parse_offer(accepted->payload) : std::nullopt;
        if (!offer || !offer->proof || !offer->window) return ADD_FAILURE() << "no window offered";
        widest = std::max<int>(widest, *offer->window);
        const ft::Proof proof = ft::Proof::of(*offer->proof);
        sock.send_to(ft::proof_datagram(proof, *offer->window), to);
        std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf{};
        for (int got = 0; got < 6000;) {
            const auto r = receive_from(sock, to, buf, 5.0);
            const auto p = ft::parse_proven(ft::ByteView(buf.data(), r.size), proof, ft::Side::sender);
            if (!p || !ft::is_data(*p)) continue;  // DATA 0 before the word: it comes again
            sock.send_to(ft::ack_datagram(p->seq, proof), r.from);
            ++got;
        }
    };
    {
        std::vector<std::jthread> clients;
        for (int i = 0; i < TRANSFERS; ++i)
            clients.emplace_back([&] {
                // A failure here is the test's, not a terminated process.
                try {
                    take_a_wide_window();
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                }
            });
    }
    EXPECT_GE(widest, 4096) << "the test needs a wide window";
    const long peak_kib = peak_resident_kib(server.process().pid());
    ASSERT_GT(peak_kib, 0);
    EXPECT_LT(peak_kib, 64 * 1024) << "peak resident memory in KiB";
}

// Requests that come while new transfers start, each asked once: every one
// is answered. A new transfer's socket joins serve's address before it
// connects to its client, and a request the kernel steered to it in that
// moment must still reach the dispatcher, not wait unread in another
// transfer's socket. Transfers already connected make the kernel weigh
// every socket of the address, which is when that happens.
TEST_F(ServeTest, RequestsThatComeWhileTransfersStartAreAllAnswered) {
    write_file(served.file("one"), ft::as_bytes(std::string("a single chunk")));
    constexpr int HOLDERS = 4;
    constexpr int CLIENTS = 32;
    constexpr int ROUNDS = 30;
    Server server(served.path().string(),
                  {"--max-transfers", "256", "--max-per-client", "256", "--request-rate", "100000", "--request-burst",
                   "100000", "--total-request-rate", "100000", "--total-request-burst", "100000"});
    const ft::Endpoint to = ft::Endpoint::from_ipv4("127.0.0.1", server.port());
    const auto request = ft::build_packet(0, 0, ft::FLAG_HANDSHAKE, ft::as_bytes(std::string("DOWNLOAD|one|sr")));
    std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf{};
    // Accepted and then silent: their transfers stay, connected, for seconds.
    std::vector<ft::UdpSocket> holders(HOLDERS);
    for (auto& h : holders) {
        h.send_to(request, to);
        (void)receive_from(h, to, buf, 5.0);
    }
    std::atomic<int> unanswered{0};
    // Takes the file as a plain client does, so that its transfer ends at once.
    const auto fetch = [&] {
        ft::UdpSocket sock;
        sock.send_to(request, to);
        std::array<std::uint8_t, ft::MAX_PACKET_SIZE> got{};
        try {
            // Answered at once, or within the dispatcher's next turn when it was
            // handed over; a machine under load gets seconds.
            (void)receive_from(sock, to, got, 3.0);
        } catch (const ft::ReceiveTimeout&) {
            ++unanswered;
            return;
        }
        for (bool fin = false; !fin;) {
            const auto r = receive_from(sock, to, got, 5.0);
            const auto p = ft::parse_packet(ft::ByteView(got.data(), r.size));
            if (!p || !(ft::is_data(*p) || ft::is_fin(*p))) continue;
            sock.send_to(ft::ack_datagram(p->seq, ft::Proof{}), to);
            fin = ft::is_fin(*p);
        }
    };
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<std::jthread> clients;
        for (int i = 0; i < CLIENTS; ++i)
            clients.emplace_back([&] {
                try {
                    fetch();
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                }
            });
    }
    EXPECT_EQ(unanswered, 0) << "of " << CLIENTS * ROUNDS << " requests";
}

// ---------------------------------------------------------------------------
// serve under pressure: descriptors, networks, floods, silent slots, rate.

// Lowers serve's soft descriptor limit so that `room` more descriptors fit
// (the limit bounds their numbers, and a new one takes the lowest free
// number); returns the limits it had.
rlimit leave_descriptors(pid_t pid, int room) {
    rlimit old{};
    EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0) << std::strerror(errno);
    std::set<int> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        open.insert(std::stoi(entry.path().filename().string()));
    int limit = 0;
    for (int free = 0; free < room; ++limit) free += !open.count(limit);
    const rlimit lim{static_cast<rlim_t>(limit), old.rlim_max};
    EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);
    return old;
}

// The 40-requests-at-64-descriptors attack: once serve runs out of
// descriptors every further request is refused, the running transfer ends
// well and serve goes on.
TEST_F(ServeTest, RunningOutOfDescriptorsRefusesRequestsOnly) {
#if defined(__SANITIZE_ADDRESS__)
    // UndefinedBehaviorSanitizer checks an object's type by writing its
    // memory into a pipe; with no descriptor left it cannot, and reports the
    // exception serve is handling as a bad object.
    GTEST_SKIP() << "the sanitizers need free descriptors of their own; the plain build runs this test";
#endif
    const ft::Bytes content = random_bytes(3'000'000, 11);
    write_file(served.file("f"), content);
    Server server(served.path().string(), {"--max-transfers", "100", "--max-per-client", "100"});
    // A real download runs while the limit drops under it.
    testing_support::Result running;
    std::jthread downloading([&] { running = download(server.port(), client.path().string(), "f", "sr"); });
    ASSERT_TRUE(server.process().wait_for_output("Transferencia iniciada"));
    const rlimit before = leave_descriptors(server.process().pid(), 4);  // room for two transfers at most

    std::vector<std::unique_ptr<ft::UdpSocket>> clients;
    int accepted = 0, busy = 0;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<ft::UdpSocket>());
        auto reply = ask(*clients.back(), server.port(), "DOWNLOAD|f|snw");
        ASSERT_TRUE(reply) << "request " << i;
        if (ft::is_ack(*reply)) {
            ++accepted;
        } else {
            ASSERT_TRUE(ft::is_error(*reply));
            EXPECT_EQ(ft::as_text(reply->payload), "Servidor ocupado");
            ++busy;
        }
    }
    // Two fit; a third once the running transfer has ended and freed its two.
    EXPECT_LE(accepted, 3);
    EXPECT_GE(busy, 37);
    downloading.join();
    ASSERT_EQ(running.exit.status, 0) << running.out;
    EXPECT_EQ(read_file(client.file("f")), content);
    ASSERT_TRUE(server.process().running());

    // With descriptors back, a real download is served.
    ASSERT_EQ(::prlimit(server.process().pid(), RLIMIT_NOFILE, &before, nullptr), 0) << std::strerror(errno);
    TempDir again;
    auto r = download(server.port(), again.path().string(), "f", "snw");
    ASSERT_EQ(r.exit.status, 0) << r.out;
    EXPECT_EQ(read_file(again.file("f")), content);
}

// A transfer's socket joins the dispatcher's address, then connects to its
// client. In between it is an unconnected member of the address like the
// dispatcher, and the kernel used to spread new clients' requests over both
// by their source: the new socket read some as its own client's and they
// were lost (seen as a download that waited a whole handshake timeout).
class BindDispatcher : public ::testing::TestWithParam<const char*> {};

TEST_P(BindDispatcher, RequestsReachTheDispatcherWhileATransferSocketIsUnconnected) {
    const auto where = ft::Endpoint::from_ip(GetParam(), 0);
    if (where.family() == AF_INET6 && !testing_support::has_ipv6_loopback())
        GTEST_SKIP() << testing_support::NO_IPV6_LOOPBACK;
    ft::UdpSocket dispatcher = app::bind_dispatcher(where, false);
    ft::UdpSocket joining(dispatcher.family(), dispatcher.dual_stack());
    joining.set_reuse_port();
    joining.bind(dispatcher.local_endpoint());

    constexpr int CLIENTS = 64;  // from as many ports: a hash would send about half to `joining`
    std::vector<std::unique_ptr<ft::UdpSocket>> clients;
    std::set<ft::Endpoint> asking;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.push_back(std::make_unique<ft::UdpSocket>(where.family()));
        clients.back()->bind(ft::Endpoint::from_ip(GetParam(), 0));
        clients.back()->send_to(ft::create_handshake_packet("DOWNLOAD", "f", "sr"), dispatcher.local_endpoint());
        asking.insert(clients.back()->local_endpoint());
    }
    // Only these clients' requests count: other programs on the host may
    // send to any port.
    std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf{};
    std::set<ft::Endpoint> heard;
    try {
        while (heard.size() < asking.size()) {
            const auto r = dispatcher.receive(buf, 1.0);
            if (asking.count(r.from)) heard.insert(r.from);
        }
    } catch (const ft::ReceiveTimeout&) {
    }
    EXPECT_EQ(heard.size(), asking.size());
    bool joined = false;
    while (const auto r = joining.try_receive(buf)) joined |= asking.count(r->from) > 0;
    EXPECT_FALSE(joined) << "a request went to the transfer's socket";
}

INSTANTIATE_TEST_SUITE_P(Loopback, BindDispatcher, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return std::string(info.index == 0 ? "ipv4" : "ipv6"); });

// Beside a wildcard dispatcher a transfer's socket is bound to the address
// its client asked. The kernel groups sockets of one address only, so it is
// no member of the group the dispatcher leads, and it wins over the
// wildcard for its address: until connected it takes every request sent
// there. Connected, it takes its client's datagrams alone, and the requests
// it took before reach the dispatcher's hands after all.
class TransferBesideAWildcard : public ::testing::TestWithParam<Reach> {};

TEST_P(TransferBesideAWildcard, TakesItsClientAloneAndHandsBackWhatCameBeforeTheConnect) {
    const HostAddresses addresses = host_addresses(GetParam());
    if (!addresses.why_not.empty()) GTEST_SKIP() << addresses.why_not;
    const int family = family_of(GetParam());
    ft::UdpSocket dispatcher =
        app::bind_dispatcher(ft::Endpoint::from_ip(wildcard_of(GetParam()), 0), GetParam() == Reach::mapped);
    const ft::Endpoint asked = ft::Endpoint::from_ip(addresses.asked, dispatcher.local_endpoint().port());
    const auto peer = [&] {
        auto s = std::make_unique<ft::UdpSocket>(family);
        s->bind(ft::Endpoint::from_ip(addresses.client, 0));
        return s;
    };
    const ft::Bytes request = ft::create_handshake_packet("DOWNLOAD", "f", "sr");
    std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf{};

    // The client's request, as the dispatcher sees it.
    auto client = peer();
    client->send_to(request, asked);
    ft::ReceivedAt first;
    do {
        first = dispatcher.receive_at(buf, 5.0);
    } while (first.from != client->local_endpoint());
    ASSERT_TRUE(first.to);
    EXPECT_EQ(*first.to, asked);

    ft::UdpSocket own = app::bind_transfer(dispatcher, *first.to);
    EXPECT_EQ(own.local_endpoint(), asked);
    auto stranger = peer();
    stranger->send_to(request, asked);
    ASSERT_TRUE(own.wait_ready(5.0).datagram) << "the socket of the address no longer takes its requests first";
    std::vector<ft::Endpoint> strays;
    app::connect_transfer(own, first.from, [&](ft::ByteView datagram, const ft::Endpoint& from) {
        EXPECT_EQ(ft::Bytes(datagram.begin(), datagram.end()), request);
        strays.push_back(from);
    });
    EXPECT_EQ(strays, std::vector<ft::Endpoint>{stranger->local_endpoint()});

    // New requests to the address reach the dispatcher, told where they went.
    constexpr int CLIENTS = 64;
    std::vector<std::unique_ptr<ft::UdpSocket>> clients;
    std::set<ft::Endpoint> asking, heard;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.push_back(peer());
        clients.back()->send_to(request, asked);
        asking.insert(clients.back()->local_endpoint());
    }
    try {
        while (heard.size() < asking.size()) {
            const auto r = dispatcher.receive_at(buf, 1.0);
            if (!asking.count(r.from)) continue;
            heard.insert(r.from);
            EXPECT_EQ(r.to, asked) << r.from.to_string();
        }
    } catch (const ft::ReceiveTimeout&) {
    }
    EXPECT_EQ(heard.size(), asking.size());
    // The client's next datagram reaches its transfer, and nothing of theirs did.
    client->send_to(request, asked);
    EXPECT_NO_THROW(receive_from(own, first.from, buf, 5.0));
    bool took = false;
    while (const auto r = own.try_receive(buf)) took |= asking.count(r->from) > 0;
    EXPECT_FALSE(took) << "a new request went to the transfer's socket";
}

INSTANTIATE_TEST_SUITE_P(Wildcard, TransferBesideAWildcard, ::testing::Values(Reach::ipv4, Reach::mapped, Reach::ipv6),
                         [](const auto& info) {
                             return std::string(info.param == Reach::ipv4     ? "ipv4"
                                                : info.param == Reach::mapped ? "mapped"
                                                                              : "ipv6");
                         });

TEST(ServeOptions, MaxTransfersThatCannotFitTheDescriptorLimitStopsAtStart) {
    TempDir served;
    auto r = testing_support::run("/usr/bin/prlimit", {"--nofile=64", "--", SERVE_BIN, "-d", served.path().string(),
                                                       "-p", "0", "--max-transfers", "40"},
                                  10s);
    EXPECT_EQ(r.exit.status, 1) << r.out << r.err;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(R"(serve: --max-transfers 40 necesita \d+ descriptores de archivo )"
                                                   R"(y el límite es 64: súbalo \(ulimit -n, LimitNOFILE=\) o baje )"
                                                   R"(--max-transfers\n)")))
        << r.err;
    EXPECT_EQ(r.out, "");
    // A soft limit below the hard one is raised first.
    auto raised = std::make_unique<Process>(
        "/usr/bin/prlimit", std::vector<std::string>{"--nofile=64:1024", "--", SERVE_BIN, "-d", served.path().string(),
                                                     "-p", "0", "--max-transfers", "40"});
    EXPECT_TRUE(raised->wait_for_output(")\n")) << raised->err();
}

// Requests from `addresses` (bound before sending) to `port` of `server_host`;
// returns how many were accepted.
int accepted_from(const std::vector<std::string>& addresses, std::uint16_t port, const std::string& server_host,
                  std::vector<std::unique_ptr<ft::UdpSocket>>& keep) {
    int accepted = 0;
    for (const auto& a : addresses) {
        const auto local = ft::Endpoint::from_ip(a, 0);
        keep.push_back(std::make_unique<ft::UdpSocket>(local.family()));
        keep.back()->bind(local);
        auto reply = ask(*keep.back(), port, "DOWNLOAD|f|snw", ft::Endpoint::from_ip(server_host, port));
        EXPECT_TRUE(reply) << a;
        accepted += reply && ft::is_ack(*reply);
        if (reply && ft::is_error(*reply)) {
            EXPECT_EQ(ft::as_text(reply->payload), "Servidor ocupado") << a;
        }
    }
    return accepted;
}

TEST_F(ServeTest, AddressesOfOneNetworkShareOneQuota) {
    write_file(served.file("f"), random_bytes(100'000, 3));
    Server server(served.path().string(), {"--ipv4-prefix", "24", "--max-per-client", "2"});
    std::vector<std::unique_ptr<ft::UdpSocket>> keep;
    EXPECT_EQ(accepted_from({"127.0.0.1", "127.0.0.2", "127.0.0.3"}, server.port(), "127.0.0.1", keep), 2);
    EXPECT_EQ(accepted_from({"127.0.1.1"}, server.port(), "127.0.0.1", keep), 1) << "another /24";

    // By default an IPv4 address is a network of its own.
    Server plain(served.path().string(), {"--max-per-client", "1"});
    EXPECT_EQ(accepted_from({"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.3"}, plain.port(), "127.0.0.1", keep), 3);
}

// An IPv6 host holds a whole /64: its addresses share one quota. Needs a
// network namespace of its own with addresses on its loopback.
TEST_F(ServeTest, AddressesOfOneIpv6SlashSixtyFourShareOneQuota) {
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);
    for (const char* address : {"fd00:0:0:1::1", "fd00:0:0:1::2", "fd00:0:0:1:ffff::3", "fd00:0:0:2::1"}) {
        auto r = testing_support::run("/usr/sbin/ip", {"-6", "addr", "add", std::string(address) + "/128", "dev", "lo",
                                                       "nodad"},
                                      10s);
        if (r.exit.status != 0) GTEST_SKIP() << "cannot add " << address << ": " << r.err;
    }
    auto up = testing_support::run("/usr/sbin/ip", {"link", "set", "lo", "up"}, 10s);
    if (up.exit.status != 0) GTEST_SKIP() << "cannot bring lo up: " << up.err;
    write_file(served.file("f"), random_bytes(100'000, 3));
    Server server(served.path().string(), {"-H", "fd00:0:0:1::1", "--max-per-client", "2"});
    std::vector<std::unique_ptr<ft::UdpSocket>> keep;
    EXPECT_EQ(accepted_from({"fd00:0:0:1::1", "fd00:0:0:1::2", "fd00:0:0:1:ffff::3"}, server.port(), "fd00:0:0:1::1",
                            keep),
              2);
    EXPECT_EQ(accepted_from({"fd00:0:0:2::1"}, server.port(), "fd00:0:0:1::1", keep), 1) << "another /64";
}

// A flood of HANDSHAKEs from one network: beyond the burst nothing answers
// and the log holds one line for the drops; another network is served at once.
TEST_F(ServeTest, AFloodFromOneNetworkGetsNoAnswerBeyondItsBurst) {
    write_file(served.file("f"), random_bytes(10'000, 3));
    Server server(served.path().string(), {"--request-rate", "5", "--request-burst", "10"});
    ft::UdpSocket flood;
    const auto to = ft::Endpoint::from_ipv4("127.0.0.1", server.port());
    constexpr int SENT = 300;
    for (int i = 0; i < SENT; ++i) flood.send_to(ft::create_handshake_packet("DOWNLOAD", "missing", "snw"), to);
    // Served at once although the flood is queued before it.
    ft::UdpSocket other;
    other.bind(ft::Endpoint::from_ipv4("127.0.0.2", 0));
    auto accepted = ask(other, server.port(), "DOWNLOAD|f|snw");
    ASSERT_TRUE(accepted && ft::is_ack(*accepted));

    // The flood's answers are all queued by now: what came back is the burst
    // and what the rate refilled meanwhile.
    int answers = 0;
    std::array<std::uint8_t, 2048> buf{};
    try {
        for (;;) {
            receive_from(flood, to, buf, 0.2);
            ++answers;
        }
    } catch (const ft::ReceiveTimeout&) {
    }
    EXPECT_GE(answers, 10);
    EXPECT_LT(answers, 20);

    server.process().send_signal(SIGTERM);
    EXPECT_EQ(server.process().wait(10s).status, 0);
    const std::string log = server.process().out();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(\[INFO\] SERVER - (\d+) solicitudes de 127\.0\.0\.1 )"
                                                      R"(descartadas sin respuesta en \d+\.\d s \(límite de admisión\))")))
        << log;
    EXPECT_EQ(std::stoi(m[1]), SENT - answers);
    EXPECT_LT(lines(log).size(), 40u) << "one line per request";
}

// Sockets on `count` networks of their own: addresses of 127.0.0.0/8, which
// Linux delivers on the loopback, away from 127.0.0.1.
std::vector<std::unique_ptr<ft::UdpSocket>> sockets_on_networks(int count) {
    std::vector<std::unique_ptr<ft::UdpSocket>> socks;
    for (int i = 0; i < count; ++i) {
        socks.push_back(std::make_unique<ft::UdpSocket>());
        socks.back()->bind(ft::Endpoint::from_ipv4(fmt::format("127.77.{}.{}", i / 200, 1 + i % 200), 0));
    }
    return socks;
}

// Descriptors `pid` holds now.
int open_descriptors(pid_t pid) {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) ++n;
    return n;
}

constexpr int FLOOD_NETWORKS = 256;

// Refused requests from many networks: each network's first is logged as it
// is, the rest in one line with their count once the interval ends (here,
// when serve stops). The total bucket is opened wide: refusals alone are
// under test.
TEST_F(ServeTest, RefusalsFromManyNetworksAreLoggedOncePerNetworkAndInterval) {
    Server server(served.path().string(), {"--total-request-rate", "1000000", "--total-request-burst", "1000000"});
    const auto to = ft::Endpoint::from_ipv4("127.0.0.1", server.port());
    constexpr int EACH = 20;  // within a network's burst: every request is answered
    auto socks = sockets_on_networks(FLOOD_NETWORKS);
    std::array<std::uint8_t, 2048> buf{};
    for (auto& sock : socks) {
        for (int i = 0; i < EACH; ++i) sock->send_to(ft::create_handshake_packet("DOWNLOAD", "missing", "snw"), to);
        for (int i = 0; i < EACH; ++i) {
            auto r = receive_from(*sock, to, buf, 5.0);
            auto p = ft::parse_packet(ft::ByteView(buf.data(), r.size));
            ASSERT_TRUE(p && ft::is_error(*p)) << sock->local_endpoint().to_string();
        }
    }
    server.process().send_signal(SIGTERM);
    ASSERT_EQ(server.process().wait(10s).status, 0);

    const std::string log = server.process().out();
    const std::regex full(R"(\[INFO\] SERVER - Solicitud de (127\.77\.\d+\.\d+):\d+ rechazada \('missing'\): )"
                          R"(Archivo no encontrado: missing)");
    const std::regex summed(R"(\[INFO\] SERVER - (\d+) solicitudes más de (127\.77\.\d+\.\d+) rechazadas en )"
                            R"(\d+\.\d s \(solo se anotó la primera\))");
    std::map<std::string, int> logged, summed_up;
    std::smatch m;
    for (const auto& line : lines(log)) {
        if (std::regex_match(line, m, full)) ++logged[m[1]];
        if (std::regex_match(line, m, summed)) summed_up[m[2]] += std::stoi(m[1]);
    }
    EXPECT_EQ(logged.size(), static_cast<std::size_t>(FLOOD_NETWORKS));
    EXPECT_EQ(summed_up.size(), static_cast<std::size_t>(FLOOD_NETWORKS));
    for (const auto& [net, n] : logged) EXPECT_EQ(n, 1) << net;
    for (const auto& [net, n] : summed_up) EXPECT_EQ(n, EACH - 1) << net;
    EXPECT_LE(lines(log).size(), 2u * FLOOD_NETWORKS + 4) << "more than two lines per network";
}

// Requests for a real file from many networks, each at twice its rate: the
// evicted transfers must not take serve past the descriptors it checked at
// start (two for each of --max-transfers and 16 more), the log grows with
// the networks, not with the requests, and a real download gets in.
TEST_F(ServeTest, AFloodFromManyNetworksKeepsServeWithinItsDescriptorsAndLetsADownloadIn) {
    const ft::Bytes content = random_bytes(100'000, 21);
    write_file(served.file("f"), content);
    Server server(served.path().string());
    const pid_t pid = server.process().pid();
    const int budget = open_descriptors(pid) + 2 * 32 + 16;
    const auto to = ft::Endpoint::from_ipv4("127.0.0.1", server.port());
    auto socks = sockets_on_networks(FLOOD_NETWORKS);
    // A silent request just before the flood's tells when the flood's first
    // transfers are old enough to give up their slot.
    ft::UdpSocket first;
    first.bind(ft::Endpoint::from_ipv4("127.0.0.2", 0));
    ASSERT_TRUE(ask(first, server.port(), "DOWNLOAD|f|snw").has_value());

    // Both threads end when the test does, whichever way it ends.
    std::atomic<int> sent{0}, most{0};
    std::jthread flood([&](const std::stop_token& stop) {
        const ft::Bytes request = ft::create_handshake_packet("DOWNLOAD", "f", "snw");
        while (!stop.stop_requested()) {
            for (auto& sock : socks) sock->send_to(request, to);
            sent += FLOOD_NETWORKS;
            std::this_thread::sleep_for(25ms);  // 40 a second from each network, twice its rate
        }
    });
    std::jthread watch([&](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            most = std::max(most.load(), open_descriptors(pid));
            std::this_thread::sleep_for(2ms);
        }
    });
    // The flood fills every slot meanwhile, with transfers too young to be
    // evicted until then. It keeps evicting its own older transfers, so one
    // request may still find every slot too young and be refused: the
    // download is tried again, as a user would.
    past_first_timeout(first, to);
    auto r = download_until_in(server.port(), client.path().string(), "f", "snw", 10s);
    std::this_thread::sleep_for(1s);
    flood.request_stop();
    watch.request_stop();
    flood.join();
    watch.join();
    ASSERT_EQ(r.exit.status, 0) << r.out;
    EXPECT_EQ(read_file(client.file("f")), content);
    EXPECT_LE(most.load(), budget) << "descriptors at once";

    server.process().send_signal(SIGTERM);
    ASSERT_EQ(server.process().wait(20s).status, 0);
    const auto log = lines(server.process().out());
    EXPECT_LE(log.size(), 8u * FLOOD_NETWORKS) << sent << " requests";
}

// When every slot is taken, a new request takes the slot of the client
// silent longest of those that showed no proof; a client that showed it
// keeps its own, silent or not.
TEST_F(ServeTest, SilentRequestsCannotHoldEverySlot) {
    write_file(served.file("f"), random_bytes(1'000'000, 3));
    Server server(served.path().string(), {"--max-transfers", "3"});
    const auto to = ft::Endpoint::from_ipv4("127.0.0.1", server.port());
    std::array<std::uint8_t, 2048> buf{};
    // The oldest transfer's client shows the proof once, then falls silent;
    // two silent ones from other addresses follow.
    ft::UdpSocket answering;
    const auto accepted = ask(answering, server.port(), "DOWNLOAD|f|sr");
    ASSERT_TRUE(accepted.has_value());
    const auto offer = ft::parse_offer(accepted->payload);
    ASSERT_TRUE(offer && offer->proof);
    const ft::Proof proof = ft::Proof::of(*offer->proof);
    for (bool window_open = false; !window_open;) {
        auto r = receive_from(answering, to, buf, 5.0);
        const ft::ByteView got(buf.data(), r.size);
        if (auto p = ft::parse_packet_view(got); p && ft::is_data(*p) && p->seq == 0)
            answering.send_to(ft::ack_datagram(0, proof), to);
        const auto p = ft::parse_proven(got, proof, ft::Side::sender);
        window_open = p && ft::is_data(*p) && p->seq > 0;
    }
    std::vector<std::unique_ptr<ft::UdpSocket>> silent;
    for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
        silent.push_back(std::make_unique<ft::UdpSocket>());
        silent.back()->bind(ft::Endpoint::from_ipv4(address, 0));
        auto reply = ask(*silent.back(), server.port(), "DOWNLOAD|f|snw");
        ASSERT_TRUE(reply && ft::is_ack(*reply)) << address;
    }
    // A silent transfer keeps its slot until it could have been answered.
    past_first_timeout(*silent[0], to);
    // A fourth client gets in: the oldest silent transfer ends with an ERROR.
    ft::UdpSocket newcomer;
    newcomer.bind(ft::Endpoint::from_ipv4("127.0.0.4", 0));
    auto reply = ask(newcomer, server.port(), "DOWNLOAD|f|snw");
    ASSERT_TRUE(reply && ft::is_ack(*reply));
    auto first_silent = collect_until_error(*silent[0], to, 5.0);
    ASSERT_FALSE(first_silent.empty());
    ASSERT_TRUE(ft::is_error(first_silent.back()));
    EXPECT_EQ(ft::as_text(first_silent.back().payload), "Servidor ocupado");
    EXPECT_TRUE(server.process().wait_for_output("Transferencia desalojada por una solicitud nueva: 'f' -> 127.0.0.2:"));
    EXPECT_EQ(server.process().out().find("desalojada por una solicitud nueva: 'f' -> 127.0.0.1:"), std::string::npos)
        << "the proven client lost its slot";
}

// A blind sender can follow each HANDSHAKE with an ACK 0 without having
// seen anything: 32 such requests from 8 addresses take every default slot
// and fall silent. Without the proof their ACK protects nothing: a real
// download gets in once they have been silent for a first timeout, where it
// used to wait until each of them had used up its retries.
TEST_F(ServeTest, ForgedAcksWithoutProofDoNotKeepADownloadOut) {
    const ft::Bytes content = random_bytes(1'000'000, 41);
    write_file(served.file("f"), content);
    Server server(served.path().string());
    const auto to = ft::Endpoint::from_ipv4("127.0.0.1", server.port());
    std::vector<std::unique_ptr<ft::UdpSocket>> forged;
    for (int host = 2; host < 10; ++host) {
        for (int i = 0; i < 4; ++i) {
            forged.push_back(std::make_unique<ft::UdpSocket>());
            forged.back()->bind(ft::Endpoint::from_ipv4(fmt::format("127.0.0.{}", host), 0));
            auto reply = ask(*forged.back(), server.port(), "DOWNLOAD|f|snw");
            ASSERT_TRUE(reply && ft::is_ack(*reply)) << "request " << forged.size();
            forged.back()->send_to(ft::ack_datagram(0), to);
        }
    }
    // A user would try again; the 32 hold their slots for 10 s or more
    // when their ACK 0 counts.
    const auto r = download_until_in(server.port(), client.path().string(), "f", "snw", 6s);
    ASSERT_EQ(r.exit.status, 0) << r.out;
    EXPECT_EQ(read_file(client.file("f")), content);
    EXPECT_TRUE(server.process().wait_for_output("Transferencia desalojada por una solicitud nueva: 'f' -> 127.0.0."));
}

// A UDP datagram from `from`'s port to `to`, sent through a raw socket, so
// that it seems to come from a port this process does not hold. False when
// this process may not open a raw socket.
bool forge_udp(const ft::Endpoint& from, const ft::Endpoint& to, ft::ByteView payload) {
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return false;
    ft::FileDescriptor raw(fd);
    ft::Bytes udp(8 + payload.size());
    const auto put16 = [&](std::size_t at, std::uint16_t v) {
        udp[at] = static_cast<std::uint8_t>(v >> 8);
        udp[at + 1] = static_cast<std::uint8_t>(v);
    };
    put16(0, from.port());
    put16(2, to.port());
    put16(4, static_cast<std::uint16_t>(udp.size()));
    // A checksum of 0: none, which IPv4 allows.
    std::copy(payload.begin(), payload.end(), udp.begin() + 8);
    const ft::Endpoint address = ft::Endpoint::from_ipv4(to.host(), 0);
    if (::sendto(fd, udp.data(), udp.size(), 0, address.sockaddr(), address.length()) < 0)
        throw ft::os_error(errno, "sendto");
    return true;
}

class ForgedFin : public ServeTest, public ::testing::WithParamInterface<const char*> {};

// Someone who can send from serve's own address and port (root on either
// host, or a path that lets spoofed sources through) but has seen nothing of
// the transfer: a FIN of every count up to the file's, without the
// transfer's proof, sent again and again during it, ends nothing. Without
// the proof, one FIN used to end the download with status 0 and a prefix.
TEST_P(ForgedFin, DoesNotEndARecognisedDownload) {
    const char* protocol = GetParam();
    const ft::Bytes content = random_bytes(1'000'000, 43);
    write_file(served.file("f"), content);
    Server server(served.path().string(), {"--max-rate", "1000000"});
    Process dl(DOWNLOAD_BIN, {"-p", std::to_string(server.port()), "-d", client.path().string(), "-n", "f", "-r",
                              protocol});
    ASSERT_TRUE(server.process().wait_for_output("Transferencia iniciada: 'f' -> 127.0.0.1:"));
    std::smatch m;
    const std::string log = server.process().out();
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(Transferencia iniciada: 'f' -> 127\.0\.0\.1:(\d+))")));
    const auto to = ft::Endpoint::from_ipv4("127.0.0.1", static_cast<std::uint16_t>(std::stoi(m[1])));
    const auto from = ft::Endpoint::from_ipv4("127.0.0.1", server.port());
    const std::size_t chunks = content.size() / ft::MAX_PAYLOAD + 1;
    std::size_t forged = 0;
    while (dl.running()) {
        for (std::size_t count = 0; count <= chunks; count += 7) {
            if (!forge_udp(from, to, ft::create_fin_packet(count))) GTEST_SKIP() << "a raw socket needs CAP_NET_RAW";
            ++forged;
        }
    }
    const auto exit = dl.wait();
    EXPECT_EQ(exit.status, 0) << dl.out();
    EXPECT_EQ(read_file(client.file("f")), content) << forged << " FINs forged";
    EXPECT_TRUE(server.process().wait_for_output("Transferencia completada: 'f'")) << server.process().out();
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, ForgedFin, ::testing::Values("snw", "sr"),
                         [](const auto& info) { return std::string(info.param); });

// The bytes and seconds of the last completed download of 'f' in serve's
// own log.
struct Logged {
    double bytes = 0;
    double seconds = 0;
};

Logged logged_transfer(Process& serve) {
    const std::regex done(R"(Transferencia completada: 'f' -> 127\.0\.0\.1:\d+ \(sr\), (\d+) bytes en (\d+\.\d+) s)");
    std::smatch m;
    const std::string log = serve.out();
    for (auto it = std::sregex_iterator(log.begin(), log.end(), done); it != std::sregex_iterator(); ++it) m = *it;
    if (m.empty()) {
        ADD_FAILURE() << "no completed transfer in " << log;
        return {};
    }
    return {std::stod(m[1]), std::stod(m[2])};
}

// A cap is an upper bound: at the cap, the file's bytes take at least their
// size over the rate, less what the cap lets out at once on top (the first
// burst): at most 5 % more than the cap. serve times the transfer itself, and
// a busy machine only makes it longer, so only a cap that does not hold fails
// here; how fast a transfer can go is a benchmark's question.
TEST_F(ServeTest, MaxRateCapsEachTransfer) {
    const ft::Bytes content = random_bytes(400'000, 12);
    write_file(served.file("f"), content);
    constexpr double CAP = 200'000;
    Server capped(served.path().string(), {"--max-rate", "200000"});
    TempDir dst;
    auto r = download(capped.port(), dst.path().string(), "f", "sr");
    ASSERT_EQ(r.exit.status, 0) << r.out;
    EXPECT_EQ(read_file(dst.file("f")), content);
    ASSERT_TRUE(capped.process().wait_for_output("Transferencia completada"));
    const auto [bytes, seconds] = logged_transfer(capped.process());
    ASSERT_EQ(bytes, static_cast<double>(content.size()));
    // The log rounds the time to a hundredth of a second.
    EXPECT_GE(seconds + 0.005, bytes / (CAP * 1.05)) << "seconds for " << bytes << " bytes at " << CAP << " a second";
}

// A cap below what the path carries must not stall a wide window. With the
// cap in the socket, hidden from congestion control, the window grew to a
// second of the cap's worth queued inside serve, one timeout resent all of
// it, and the client's ACKs waited behind the resends for the next
// timeout: 10 MB at 2 MB/s, 5 s of sending, went on for minutes, two of
// every three datagrams copies the client had. Six times that is no
// measure of speed, only of a transfer that stopped moving.
TEST_F(ServeTest, MaxRateDoesNotStallAWideWindow) {
    const ft::Bytes content = random_bytes(10'000'000, 13);
    write_file(served.file("f"), content);
    Server capped(served.path().string(), {"--max-rate", "2000000"});
    TempDir dst;
    const auto r = testing_support::run(
        DOWNLOAD_BIN, {"-p", std::to_string(capped.port()), "-d", dst.path().string(), "-n", "f", "-r", "sr"}, 30s);
    ASSERT_EQ(r.exit.status, 0) << r.out;
    EXPECT_EQ(read_file(dst.file("f")), content);
}

// A file that exists but serve may not read is logged at INFO with its
// reason; the client learns nothing more than for a missing file.
TEST_F(ServeTest, PermissionDeniedIsLoggedWithItsReason) {
    write_file(served.file("secret"), ft::as_bytes("x"));
    std::filesystem::permissions(served.file("secret"), std::filesystem::perms::none);
    std::vector<std::string> wrapper;
    if (::geteuid() == 0) {  // root reads anything: serve runs as nobody
        std::filesystem::permissions(served.path(), std::filesystem::perms::others_read |
                                                        std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
        wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    Server server(served.path().string(), {}, wrapper);
    ft::UdpSocket sock;
    auto reply = ask(sock, server.port(), "DOWNLOAD|secret|snw");
    ASSERT_TRUE(reply && ft::is_error(*reply));
    EXPECT_EQ(ft::as_text(reply->payload), "Archivo no encontrado: secret");
    EXPECT_TRUE(server.process().wait_for_output("[INFO] SERVER - 'secret' rechazado: " + std::string(std::strerror(EACCES))))
        << server.process().out();
}

// ---------------------------------------------------------------------------
// Faults a worker could hide behind retransmission.

// Stops serve (every thread) until the returned guard goes.
struct Stopped {
    explicit Stopped(pid_t pid) : pid(pid) {
        ::kill(pid, SIGSTOP);
        int status = 0;
        ::waitpid(pid, &status, WUNTRACED);
    }
    ~Stopped() { ::kill(pid, SIGCONT); }
    pid_t pid;
};

// A repeated HANDSHAKE and the client's ACK taken in one batch: the ACK
// counts, so the next DATA is new and the acknowledged one is not sent again.
TEST_F(ServeTest, AnAckBatchedWithARepeatedHandshakeStillCounts) {
    write_file(served.file("f"), random_bytes(50'000, 13));
    Server server(served.path().string());
    const auto to = ft::Endpoint::from_ipv4("127.0.0.1", server.port());
    for (const char* protocol : {"snw", "sr"}) {
        SCOPED_TRACE(protocol);
        ft::UdpSocket sock;
        auto accepted = ask(sock, server.port(), std::string("DOWNLOAD|f|") + protocol);
        ASSERT_TRUE(accepted && ft::is_ack(*accepted));
        std::array<std::uint8_t, 2048> buf{};
        auto r = receive_from(sock, to, buf, 5.0);
        auto first = ft::parse_packet(ft::ByteView(buf.data(), r.size));
        ASSERT_TRUE(first && ft::is_data(*first) && first->seq == 0);
        {
            // Both wait in the worker's socket until serve runs again.
            Stopped stopped(server.process().pid());
            sock.send_to(ft::create_handshake_packet("DOWNLOAD", "f", protocol), to);
            sock.send_to(ft::ack_datagram(0), to);
        }
        bool acked_again = false;
        std::optional<ft::Packet> next;
        while (!next) {
            r = receive_from(sock, to, buf, 5.0);
            auto p = ft::parse_packet(ft::ByteView(buf.data(), r.size));
            ASSERT_TRUE(p);
            if (ft::is_data(*p)) next = p;
            else acked_again |= ft::is_ack(*p);
        }
        EXPECT_TRUE(acked_again) << "the repeated HANDSHAKE went unanswered";
        EXPECT_NE(next->seq, 0) << "DATA 0 sent again: its ACK was lost in the batch";
    }
}

// Asks like download (the HANDSHAKE again every 2 s until an ACK) from
// `sock`, and receives the file into `path` with the library's receiver.
void fetch(ft::UdpSocket& sock, std::uint16_t port, const std::string& path) {
    const auto server = ft::Endpoint::from_ipv4("127.0.0.1", port);
    std::array<std::uint8_t, 2048> buf{};
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 5) << "no answer to the HANDSHAKE";
        sock.send_to(ft::create_handshake_packet("DOWNLOAD", "f", "snw"), server);
        try {
            auto r = receive_from(sock, server, buf, 2.0);
            auto p = ft::parse_packet(ft::ByteView(buf.data(), r.size));
            ASSERT_TRUE(p && ft::is_ack(*p) && !ft::is_data(*p));
            break;
        } catch (const ft::ReceiveTimeout&) {
        }
    }
    ft::get_protocol("snw")->receive_file(path, sock, ft::PeerAddress(server));
}

TEST_F(ServeTest, TheSameAddressAndPortAskingAgainGetsASecondWholeTransfer) {
    const ft::Bytes content = random_bytes(20'000, 14);
    write_file(served.file("f"), content);
    Server server(served.path().string());
    ft::UdpSocket sock;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        fetch(sock, server.port(), client.file("f"));
        EXPECT_EQ(read_file(client.file("f")), content);
        std::filesystem::remove(client.file("f"));
    }
}

// The HANDSHAKE repeated faster than the retransmission timeout must not
// put off the end: after 8 sends of DATA 0 the client gets its ERROR.
TEST_F(ServeTest, ARepeatedHandshakeDoesNotPutOffTheEndOfASilentTransfer) {
    write_file(served.file("f"), random_bytes(50'000, 15));
    Server server(served.path().string());
    const auto to = ft::Endpoint::from_ipv4("127.0.0.1", server.port());
    ft::UdpSocket sock;
    std::array<std::uint8_t, 2048> buf{};
    int data = 0;
    std::optional<ft::Packet> error;
    const double end = ft::monotonic_seconds() + 20;
    while (!error && ft::monotonic_seconds() < end) {
        sock.send_to(ft::create_handshake_packet("DOWNLOAD", "f", "snw"), to);
        try {
            auto r = receive_from(sock, to, buf, 0.1);  // well under the 0.5-s timeout
            auto p = ft::parse_packet(ft::ByteView(buf.data(), r.size));
            if (p && ft::is_data(*p)) ++data;
            if (p && ft::is_error(*p)) error = p;
        } catch (const ft::ReceiveTimeout&) {
        }
    }
    ASSERT_TRUE(error) << "still no ERROR after " << data << " DATA";
    EXPECT_EQ(data, 8);
}

TEST(ServeOptions, HostMayBeANameAsForDownload) {
    TempDir served;
    auto serve = std::make_unique<Process>(SERVE_BIN, std::vector<std::string>{"-d", served.path().string(), "-H",
                                                                                "localhost", "-p", "0"});
    ASSERT_TRUE(serve->wait_for_output(")\n", 10s)) << serve->err();
    EXPECT_NE(serve->out().find("Escuchando en 127.0.0.1:"), std::string::npos) << serve->out();
}

// -4 and -6 restrict the lookup of -H; -6 keeps "::" to IPv6 alone.
TEST(ServeOptions, FamilyOptionsChooseTheAddress) {
    struct Case {
        std::vector<std::string> args;
        const char* listening;  // nullptr: serve cannot start
    };
    const bool v6 = testing_support::has_ipv6_loopback();
    const std::vector<Case> cases = {
        {{"-4", "-H", "localhost"}, "Escuchando en 127.0.0.1:"},
        {{"-4", "-H", "::1"}, nullptr},
        {{"--ipv6", "-H", "127.0.0.1"}, nullptr},
        {{"-H", "[::1]"}, v6 ? "Escuchando en [::1]:" : nullptr},
        {{"-6", "-H", "::"}, v6 ? "Escuchando en [::]:" : nullptr},
    };
    TempDir served;
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-d", served.path().string(), "-p", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.listening == nullptr) {
            auto r = testing_support::run(SERVE_BIN, args, 10s);
            EXPECT_EQ(r.exit.status, 1) << c.args[1] << ": " << r.err;
            EXPECT_NE(r.err.find("no se pudo resolver el host"), std::string::npos) << r.err;
            continue;
        }
        auto serve = std::make_unique<Process>(SERVE_BIN, args);
        ASSERT_TRUE(serve->wait_for_output(")\n", 10s)) << serve->err();
        EXPECT_NE(serve->out().find(c.listening), std::string::npos) << serve->out();
    }
    // With -6, "::" leaves IPv4 to others: serve starts on a port whose IPv4 wildcard this test holds.
    // Holding it first keeps another test's socket from taking the number meanwhile.
    if (!v6) GTEST_SKIP() << testing_support::NO_IPV6_LOOPBACK;
    ft::UdpSocket v4;
    v4.bind(ft::Endpoint::from_ipv4("0.0.0.0", 0));
    const std::string port = std::to_string(v4.local_endpoint().port());
    auto serve = std::make_unique<Process>(
        SERVE_BIN, std::vector<std::string>{"-d", served.path().string(), "-p", port, "-6", "-H", "::"});
    ASSERT_TRUE(serve->wait_for_output(")\n", 10s)) << serve->err();
    EXPECT_NE(serve->out().find("Escuchando en [::]:" + port), std::string::npos) << serve->out();
}

TEST(ServeOptions, VersionAsGnuProgramsAnswerIt) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"--version", "-d", "/nonexistent"}}) {
        auto r = testing_support::run(SERVE_BIN, args, 10s);
        EXPECT_EQ(r.exit.status, 0);
        EXPECT_EQ(r.out, "serve (ostrevan) " FT_PACKAGE_VERSION "\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(ServeOptions, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"-d", "/tmp", "-p", "70000"}, {"-d", "/tmp", "--max-transfers", "0"}, {"-d", "/tmp", "-v", "-q"},
        {"-d", "/tmp", "--bogus"}, {"-d", "/tmp", "extra"}, {"-d", "/tmp", "--max-per-client", "0"},
        {"-d", "/tmp", "--no-fast-retransmit=yes"}, {"-d", "/tmp", "-6", "-4"}, {"-d", "/tmp", "--ipv4=yes"},
        {"-d", "/tmp", "--ipv4-prefix", "33"}, {"-d", "/tmp", "--ipv6-prefix", "129"},
        {"-d", "/tmp", "--request-rate", "0"}, {"-d", "/tmp", "--request-burst", "0"},
        {"-d", "/tmp", "--max-rate", "3999"},
    };
    for (const auto& args : cases) {
        auto r = testing_support::run(SERVE_BIN, args, 10s);
        EXPECT_EQ(r.exit.status, 2) << r.err;
        EXPECT_NE(r.err.find("uso: serve"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    auto help = testing_support::run(SERVE_BIN, {"--help"}, 10s);
    EXPECT_EQ(help.exit.status, 0);
    for (const char* option : {"--max-transfers", "-4, --ipv4", "-6, --ipv6", "--ipv4-prefix N", "--ipv6-prefix N",
                               "--request-rate N", "--request-burst N", "--max-rate BYTES"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// -v tells what changes in a transfer, so a clean one writes a handful of
// lines whatever its size; -vv writes a line for every datagram as well, on
// both sides.
struct TraceLevelCase {
    const char* label;
    const char* protocol;
    std::vector<std::string> flags;
    bool per_datagram;  // -vv: the lines of every datagram appear
    friend void PrintTo(const TraceLevelCase& c, std::ostream* os) { *os << c.label; }
};

class TraceLevel : public ServeTest, public ::testing::WithParamInterface<TraceLevelCase> {};

TEST_P(TraceLevel, CleanTenMegabyteDownload) {
    const auto& c = GetParam();
    const ft::Bytes content = random_bytes(10'000'000, 37);
    write_file(served.file("f.bin"), content);
    Server server(served.path().string(), c.flags);

    auto r = download(server.port(), client.path().string(), "f.bin", c.protocol, c.flags);
    ASSERT_EQ(r.exit.status, 0) << r.err;
    EXPECT_EQ(read_file(client.file("f.bin")), content);
    // The send's summary is serve's last line about it.
    EXPECT_TRUE(server.process().wait_for_output("Envío terminado: ")) << server.process().out();

    const auto client_lines = lines(r.out);
    const auto server_lines = lines(server.process().out());
    const bool sr = c.protocol == std::string("sr");
    const std::string client_datagram = sr ? "Entregando paquete 0 al archivo." : "Datos recibidos seq: 0";
    const std::string server_datagram = sr ? "SR send seq=0 base=0" : "Paquete enviado seq: 0 | chunk 1/";
    const auto has = [](const std::vector<std::string>& all, const std::string& text) {
        return std::any_of(all.begin(), all.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(has(client_lines, client_datagram), c.per_datagram) << r.out.substr(0, 2000);
    EXPECT_EQ(has(server_lines, server_datagram), c.per_datagram) << server.process().out().substr(0, 2000);
    if (!c.per_datagram) {
        // Nothing alarming in a clean transfer either.
        EXPECT_FALSE(has(server_lines, "Timeout") || has(server_lines, "reintentando")) << server.process().out();
        EXPECT_LT(client_lines.size(), 50u) << r.out.substr(0, 4000);
        EXPECT_LT(server_lines.size(), 50u) << server.process().out().substr(0, 4000);
    } else {
        // 10 MB is over 7,000 datagrams.
        EXPECT_GT(client_lines.size(), 7000u);
        EXPECT_GT(server_lines.size(), 7000u);
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, TraceLevel,
                         ::testing::Values(TraceLevelCase{"sr_v", "sr", {"-v"}, false},
                                           TraceLevelCase{"sr_vv", "sr", {"-vv"}, true},
                                           TraceLevelCase{"snw_v", "stop_and_wait", {"--verbose"}, false},
                                           TraceLevelCase{"snw_verbose_twice", "stop_and_wait",
                                                          {"--verbose", "--verbose"}, true}),
                         [](const auto& info) { return std::string(info.param.label); });


}  // namespace
