// The `download` program end to end against a fake server that answers as
// each case scripts it: the real binary, or its routine in the test's own
// process where a case needs limits shorter than the shipped ones.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ft/digest.hpp"
#include "ft/errors.hpp"
#include "ft/net.hpp"
#include "ft/packet.hpp"
#include "ft/protocol.hpp"
#include "progress.hpp"
#include "support/ipv6.hpp"
#include "support/fake_server.hpp"
#include "support/in_process.hpp"
#include "support/peer.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ft::Bytes;
using testing_support::Exchange;
using testing_support::FakeServer;
using testing_support::Process;
using testing_support::Seen;
using testing_support::TempDir;

// ---------------------------------------------------------------------------
// Helpers.

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes concat(std::initializer_list<const Bytes*> parts) {
    Bytes out;
    for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

// `args`, then the server's port, the destination and the file name.
std::vector<std::string> with_target(std::vector<std::string> args, std::uint16_t port, const std::string& dst,
                                     const std::string& name) {
    args.insert(args.end(), {"-p", std::to_string(port), "-d", dst, "-n", name});
    return args;
}

std::string field(const std::string& payload, int index) {
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) start = payload.find('|', start) + 1;
    return payload.substr(start, payload.find('|', start) - start);
}

// Replaces {P} (the fake server's port), {D} (the destination) and {F} (a
// regular file) in each argument.
std::vector<std::string> expand(std::vector<std::string> args, const std::map<std::string, std::string>& vars) {
    for (auto& a : args)
        for (const auto& [key, value] : vars)
            for (auto at = a.find(key); at != std::string::npos; at = a.find(key, at + value.size()))
                a.replace(at, key.size(), value);
    return args;
}

// An expected line of output: exact text, or a literal prefix followed by a
// regular expression for the rest.
struct Line {
    Line(const char* t) : text(t) {}
    Line(std::string t) : text(std::move(t)) {}
    Line(std::string prefix, std::string pattern) : text(std::move(prefix)), rest(std::move(pattern)) {}
    bool matches(const std::string& got) const {
        if (!rest) return got == text;
        return got.compare(0, text.size(), text) == 0 && std::regex_match(got.substr(text.size()), std::regex(*rest));
    }
    std::string text;
    std::optional<std::string> rest;
};

void expect_lines(const std::string& out, const std::vector<Line>& want) {
    const auto got = testing_support::lines(out);
    ASSERT_EQ(got.size(), want.size()) << "output:\n" << out;
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(want[i].matches(got[i])) << "line " << i << ": " << got[i] << "\nexpected: " << want[i].text
                                             << want[i].rest.value_or("");
}

bool has_line(const std::string& out, const std::string& line) {
    for (const auto& l : testing_support::lines(out))
        if (l == line) return true;
    return false;
}

std::string intro(const std::string& name, const std::string& host, const std::string& port) {
    return "[INFO] DOWNLOAD - Iniciando download '" + name + "' <- " + host + ":" + port;
}
const Line kTiempo("[INFO] DOWNLOAD - Tiempo: ", R"(\d+\.\d\d segundos)");
// The last line of a download that did not complete: what it left, and where.
std::string kept_line(const std::string& part, std::size_t bytes) {
    return "[INFO] DOWNLOAD - Se conservan " + std::to_string(bytes) + " bytes en '" + part +
           "'; con -c se continúa la descarga";
}
const Line kAnyError("[ERROR] DOWNLOAD - Error: ", ".+");

// A socket on a free port of the IPv4 address `host`: a second socket of
// the server's host on 127.0.0.1, another host on 127.0.0.2.
ft::UdpSocket bound_to(const char* host) {
    ft::UdpSocket sock;
    sock.bind(ft::Endpoint::from_ipv4(host, 0));
    return sock;
}

// `content` sent to `client` from `sock` by the library's sender for
// `protocol`, without the fake server's receive hook.
void send_file_from(ft::UdpSocket& sock, std::string_view protocol, const Bytes& content, const ft::Endpoint& client) {
    ft::ChunkList chunks = testing_support::chunks_of(content);
    ft::get_protocol(protocol)->send(chunks, {sock, ft::PeerAddress(client)});
}

// A forger's bytes.
const Bytes evil = text("EVIL");

// The client answered nothing to a forger's socket: no ACK of its DATA or
// FIN. Others on the host may send to that port; they are not the client.
void expect_nothing_reached(ft::UdpSocket& forger, const std::optional<ft::Endpoint>& client) {
    ASSERT_TRUE(client) << "the client never asked";
    std::array<std::uint8_t, 64> buf;
    EXPECT_THROW(testing_support::receive_from(forger, *client, buf, 0.001), ft::ReceiveTimeout);
}

Bytes corrupted(Bytes datagram) {
    datagram.back() ^= 0x01;
    return datagram;
}

// Every case table below has a label; failures name the case by it.
template <typename Case>
    requires requires(const Case& c) { c.label; }
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.label;
}

// ---------------------------------------------------------------------------
// Successful downloads from the library's own senders.

enum class Level { normal, quiet, verbose, every_datagram };

struct DownloadCase {
    const char* label;
    std::vector<std::string> args;
    std::string name;
    std::string handshake;  // the payload the server must see
    std::size_t size;
    Level level = Level::normal;
    Bytes acceptance = ft::create_ack_packet(0);
};

class Download : public testing::TestWithParam<DownloadCase> {};

TEST_P(Download, StoresTheFileAndReports) {
    const auto& c = GetParam();
    TempDir tmp;
    const std::string dst = (tmp.path() / "dl" / "nested").string();  // parents created too
    const std::string filepath = dst + "/" + c.name;
    const Bytes content = testing_support::random_bytes(c.size, 7);

    FakeServer server([&](FakeServer& s) {
        auto hs = s.await_handshake();
        s.send(c.acceptance, hs.from);
        s.serve_file(field(hs.payload, 2), content, hs.from);
        s.idle();
    });
    Process p(DOWNLOAD_BIN, with_target(c.args, server.port(), dst, c.name));
    auto exit = p.wait(15s);
    server.finish();

    EXPECT_EQ(exit.status, 0) << p.out() << p.err();
    EXPECT_EQ(server.handshakes(), std::vector<std::string>{c.handshake});
    EXPECT_EQ(testing_support::read_file(filepath), content);
    EXPECT_EQ(p.err(), "");

    const std::string port = std::to_string(server.port());
    const std::vector<Line> report = {
        intro(c.name, "127.0.0.1", port),
        "[INFO] DOWNLOAD - Destino: " + filepath,
        "[INFO] DOWNLOAD - Archivo recibido: " + filepath + " (" + std::to_string(c.size) + " bytes)",
        kTiempo,
    };
    switch (c.level) {
        case Level::normal:
            expect_lines(p.out(), report);
            break;
        case Level::quiet:
            EXPECT_EQ(p.out(), "");
            break;
        case Level::verbose:
        case Level::every_datagram: {
            for (const auto& line : {report[0].text, report[1].text, report[2].text,
                                     std::string("[DEBUG] DOWNLOAD - HANDSHAKE intento 1/5"),
                                     std::string("[DEBUG] DOWNLOAD - HANDSHAKE exitoso"),
                                     std::string("[DEBUG] STOPANDWAIT - FIN recibido - transferencia completa")})
                EXPECT_TRUE(has_line(p.out(), line)) << line << "\nmissing from:\n" << p.out();
            // A datagram's own line is -vv's.
            const std::string datagram = "[DEBUG] STOPANDWAIT - Datos recibidos seq: 0 | size: 1400 bytes";
            EXPECT_EQ(has_line(p.out(), datagram), c.level == Level::every_datagram) << p.out();
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Client, Download,
    testing::Values(
        DownloadCase{"StopAndWaitDefault", {}, "x", "DOWNLOAD|x|stop_and_wait", 3000},
        DownloadCase{"EmptyFileCapitalsKept", {"-r", "SNW"}, "vacío.bin", "DOWNLOAD|vacío.bin|SNW", 0},
        DownloadCase{"SelectiveRepeatLongOption", {"--protocol=Selective_Repeat"}, "informe ñandú.txt",
                     "DOWNLOAD|informe ñandú.txt|Selective_Repeat", 40000},
        DownloadCase{"SelectiveRepeatQuiet", {"-r", "sr", "-q"}, "x", "DOWNLOAD|x|sr", 2800, Level::quiet},
        // The directories of the name are created beneath the destination.
        DownloadCase{"SubdirectoriesCreated", {"-r", "sr"}, "informes/2026/datos.bin",
                     "DOWNLOAD|informes/2026/datos.bin|sr", 5000},
        // Any ACK is the acceptance, whatever its numbers and payload.
        DownloadCase{"OddAcceptanceVerbose", {"-v"}, "x", "DOWNLOAD|x|stop_and_wait", 1500, Level::verbose,
                     ft::build_packet(7, 9, ft::FLAG_ACK, ft::as_bytes("ok"))}),
    [](const auto& info) { return std::string(info.param.label); });

// The same download from a server on the IPv6 loopback, its address written
// the ways users write it.
struct Ipv6Case {
    const char* label;
    std::vector<std::string> args;
};

class Ipv6Server : public testing::TestWithParam<Ipv6Case> {};

TEST_P(Ipv6Server, StoresTheFileAndShowsTheAddressInBrackets) {
    if (!testing_support::has_ipv6_loopback()) GTEST_SKIP() << testing_support::NO_IPV6_LOOPBACK;
    TempDir tmp;
    const Bytes content = testing_support::random_bytes(20'000, 5);
    std::optional<ft::Endpoint> client;
    FakeServer server(
        [&](FakeServer& s) {
            auto hs = s.await_handshake();
            client = hs.from;
            s.send(ft::create_ack_packet(0), hs.from);
            s.serve_file(field(hs.payload, 2), content, hs.from);
            s.idle();
        },
        "::1");
    Process p(DOWNLOAD_BIN, with_target(GetParam().args, server.port(), tmp.path().string(), "x"));
    auto exit = p.wait(15s);
    server.finish();

    EXPECT_EQ(exit.status, 0) << p.out() << p.err();
    EXPECT_EQ(testing_support::read_file(tmp.file("x")), content);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->family(), AF_INET6);
    EXPECT_EQ(client->host(), "::1");
    const auto out = testing_support::lines(p.out());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), intro("x", "[::1]", std::to_string(server.port())));
}

INSTANTIATE_TEST_SUITE_P(Client, Ipv6Server,
                         testing::Values(Ipv6Case{"Literal", {"-H", "::1"}},
                                         Ipv6Case{"InBracketsSelectiveRepeat", {"-H", "[::1]", "-r", "sr"}},
                                         Ipv6Case{"Forced", {"-6", "--host=::1"}},
                                         Ipv6Case{"ForcedLongInBrackets", {"--ipv6", "-H", "[::1]", "-r", "sr"}}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Hand-written senders that never resend, so a dropped datagram shows.

struct ScriptedCase {
    const char* label;
    std::vector<std::string> args;
    bool accept;  // send the ACK first; otherwise the first DATA/FIN stands for it
    std::vector<Exchange> exchanges;
    Bytes content;
};

const Bytes c0 = testing_support::random_bytes(ft::MAX_PAYLOAD, 1);
const Bytes c1 = testing_support::random_bytes(ft::MAX_PAYLOAD, 2);
const Bytes c2 = testing_support::random_bytes(333, 3);
const Bytes c2_late_copy = testing_support::random_bytes(333, 4);

// A server that accepts, sends DATA 0 (c0), and says nothing more.
void accept_one_chunk_then_fall_silent(FakeServer& s) {
    auto hs = s.await_handshake();
    s.send(ft::create_ack_packet(0), hs.from);
    s.play({{{ft::create_data_packet(0, c0)}, {0}}}, hs.from);
    s.idle();
}

class Scripted : public testing::TestWithParam<ScriptedCase> {};

TEST_P(Scripted, FileArrivesWhole) {
    const auto& c = GetParam();
    TempDir tmp;
    FakeServer server([&](FakeServer& s) {
        auto hs = s.await_handshake();
        if (c.accept) s.send(ft::create_ack_packet(0), hs.from);
        s.play(c.exchanges, hs.from);
        s.idle();
    });
    auto args = c.args;
    args.push_back("-v");
    Process p(DOWNLOAD_BIN, with_target(args, server.port(), tmp.path().string(), "x"));
    auto exit = p.wait(15s);
    server.finish();

    EXPECT_EQ(exit.status, 0) << p.out();
    EXPECT_EQ(server.handshakes().size(), 1u);
    EXPECT_EQ(testing_support::read_file(tmp.file("x")), c.content);
    EXPECT_TRUE(has_line(p.out(), "[DEBUG] DOWNLOAD - HANDSHAKE exitoso")) << p.out();
    EXPECT_FALSE(has_line(p.out(), "[DEBUG] DOWNLOAD - HANDSHAKE intento 2/5")) << p.out();
    EXPECT_TRUE(has_line(p.out(), "[INFO] DOWNLOAD - Archivo recibido: " + tmp.file("x") + " (" +
                                      std::to_string(c.content.size()) + " bytes)"))
        << p.out();
}

INSTANTIATE_TEST_SUITE_P(
    Client, Scripted,
    testing::Values(
        // The server's ACK was lost: DATA 0 is the acceptance and is written.
        ScriptedCase{"StopAndWaitDataInsteadOfAck",
                     {},
                     false,
                     {{{ft::create_data_packet(0, c0)}, {0}},
                      {{ft::create_data_packet(1, c1)}, {1}},
                      {{ft::create_data_packet(0, c2)}, {0}},
                      {{ft::create_fin_packet()}, {0}}},
                     concat({&c0, &c1, &c2})},
        ScriptedCase{"StopAndWaitFinInsteadOfAck", {}, false, {{{ft::create_fin_packet()}, {0}}}, {}},
        ScriptedCase{"SelectiveRepeatWindowInsteadOfAck",
                     {"-r", "sr"},
                     false,
                     {{{ft::create_data_packet(0, c0), ft::create_data_packet(1, c1), ft::create_data_packet(2, c2)},
                       {0, 1, 2}},
                      {{ft::build_packet(3, 0, ft::FLAG_FIN)}, {3}}},
                     concat({&c0, &c1, &c2})},
        // Out of order, a held payload resent with other bytes (the first
        // copy counts), and a stale copy after delivery: each one ACKed.
        ScriptedCase{"SelectiveRepeatReorderedAndDuplicated",
                     {"-r", "SR"},
                     true,
                     {{{ft::create_data_packet(2, c2), ft::create_data_packet(0, c0),
                        ft::create_data_packet(2, c2_late_copy), ft::create_data_packet(1, c1),
                        ft::create_data_packet(0, c0)},
                       {2, 0, 2, 1, 0}},
                      {{ft::build_packet(3, 0, ft::FLAG_FIN)}, {3}}},
                     concat({&c0, &c1, &c2})}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// -o: a local name of the user's choice, or standard output.

struct OutputCase {
    const char* label;
    // {O}: a path in a fresh directory; {D}: a -d that -o must override.
    std::vector<std::string> args;
    std::string protocol;
    bool to_stdout;
    bool quiet = false;
};

class Output : public testing::TestWithParam<OutputCase> {};

TEST_P(Output, StoresTheFileThereAndLogsElsewhere) {
    const auto& c = GetParam();
    TempDir tmp;
    const std::string path = tmp.file("elegido/copia.bin"), ignored_dst = tmp.file("no-usado");
    const Bytes content = testing_support::random_bytes(50'000, 21);
    FakeServer server([&](FakeServer& s) {
        auto hs = s.await_handshake();
        s.send(ft::create_ack_packet(0), hs.from);
        s.serve_file(c.protocol, content, hs.from);
        s.idle();
    });
    auto args = expand(c.args, {{"{O}", path}, {"{D}", ignored_dst}});
    args.insert(args.end(), {"-r", c.protocol, "-p", std::to_string(server.port()), "-n", "remoto.bin"});
    Process p(DOWNLOAD_BIN, args);
    auto exit = p.wait(15s);
    server.finish();

    EXPECT_EQ(exit.status, 0) << p.err();
    EXPECT_EQ(server.handshakes(), std::vector<std::string>{"DOWNLOAD|remoto.bin|" + c.protocol});
    EXPECT_FALSE(fs::exists(ignored_dst)) << "-o wins over -d";
    const std::string shown = c.to_stdout ? "salida estándar" : path;
    const std::vector<Line> report = {
        intro("remoto.bin", "127.0.0.1", std::to_string(server.port())),
        "[INFO] DOWNLOAD - Destino: " + shown,
        "[INFO] DOWNLOAD - Archivo recibido: " + shown + " (50000 bytes)",
        kTiempo,
    };
    if (c.to_stdout) {
        // Nothing but the file's bytes on standard output.
        EXPECT_TRUE(p.out() == std::string(content.begin(), content.end())) << p.out().size() << " bytes";
        if (c.quiet)
            EXPECT_EQ(p.err(), "");
        else
            expect_lines(p.err(), report);
        EXPECT_TRUE(fs::is_empty(tmp.path()));
    } else {
        EXPECT_EQ(testing_support::read_file(path), content);
        expect_lines(p.out(), report);
        EXPECT_EQ(p.err(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Client, Output,
    testing::Values(OutputCase{"FileInANewDirectory", {"-o", "{O}"}, "snw", false},
                    OutputCase{"FileWinsOverDst", {"-d", "{D}", "--output={O}"}, "sr", false},
                    OutputCase{"StdoutStopAndWait", {"-o", "-"}, "snw", true},
                    OutputCase{"StdoutSelectiveRepeatWinsOverDst", {"-d", "{D}", "-o-"}, "sr", true},
                    OutputCase{"StdoutQuiet", {"-q", "--output", "-"}, "sr", true, true}),
    [](const auto& info) { return std::string(info.param.label); });

// A reader of standard output cannot tell a prefix from the file: an
// interrupted download there is a failure, whatever reached the pipe.
TEST(OutputToStdout, InterruptedEndsWithStatusOne) {
    TempDir tmp;
    FakeServer server(accept_one_chunk_then_fall_silent);
    Process p(DOWNLOAD_BIN, {"-p", std::to_string(server.port()), "-n", "x", "-o", "-"});
    ASSERT_TRUE(server.wait_until([](const std::vector<Seen>& seen) {
        return std::any_of(seen.begin(), seen.end(), [](const Seen& s) { return s.packet && ft::is_ack(*s.packet); });
    })) << p.err();
    p.send_signal(SIGINT);
    auto exit = p.wait(5s);
    server.finish();

    EXPECT_EQ(exit.status, 1);
    EXPECT_TRUE(has_line(p.err(), "[INFO] DOWNLOAD - Download interrumpido")) << p.err();
    EXPECT_TRUE(p.out() == std::string(c0.begin(), c0.end())) << p.out().size() << " bytes";
}

// -o names a file: a path whose last component is none is refused before
// anything is created or sent.
class OutputNamesNoFile : public testing::TestWithParam<std::string> {};

TEST_P(OutputNamesNoFile, RefusedBeforeAnyDatagram) {
    TempDir tmp;
    const std::string output = expand({GetParam()}, {{"{T}", tmp.path().string()}})[0];
    FakeServer server([](FakeServer& s) { s.idle(); });
    Process p(DOWNLOAD_BIN, {"-p", std::to_string(server.port()), "-o", output, "-n", "x"});
    auto exit = p.wait(5s);
    server.finish();

    EXPECT_EQ(exit.status, 1);
    EXPECT_TRUE(server.seen().empty());
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(testing_support::lines(p.err()), std::vector<std::string>{"download: '" + output + "' no nombra un archivo"});
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

INSTANTIATE_TEST_SUITE_P(Client, OutputNamesNoFile, testing::Values("{T}/nuevo/", "{T}/.", "{T}/..", "/"));

// ---------------------------------------------------------------------------
// The handshake's refusals, and a handshake that nobody accepts.

// What the server does with each HANDSHAKE in turn; it stays silent after.
struct Reply {
    enum Kind { silent, datagram } kind;
    Bytes bytes;
};
Reply silence() { return {Reply::silent, {}}; }
Reply answer(Bytes b) { return {Reply::datagram, std::move(b)}; }

struct RefusalCase {
    const char* label;
    std::vector<std::string> args;
    std::vector<Reply> replies;
    std::vector<Line> tail;  // the lines after the two INFO lines (all lines with -q)
};

class Refusal : public testing::TestWithParam<RefusalCase> {};

// In the test's process, with attempts of a fifth of a second: a silent
// reply costs that instead of the shipped two seconds.
TEST_P(Refusal, EndsWithStatusOneAndNoFile) {
    const auto& c = GetParam();
    TempDir tmp;
    FakeServer server([&](FakeServer& s) {
        for (const auto& reply : c.replies) {
            auto hs = s.await_handshake();
            if (reply.kind == Reply::datagram) s.send(reply.bytes, hs.from);
        }
        s.idle();
    });
    const std::string port = std::to_string(server.port());
    const auto ran = testing_support::run_download(with_target(c.args, server.port(), tmp.path().string(), "x"),
                                                   testing_support::limits([](auto& l) { l.handshake_timeout = 0.2; }));
    server.finish();

    EXPECT_EQ(ran.status, 1);
    // The refusal ends the handshake: no HANDSHAKE after the one it answered.
    EXPECT_EQ(server.handshakes(), std::vector<std::string>(c.replies.size(), "DOWNLOAD|x|stop_and_wait"));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    std::vector<Line> want;
    if (std::find(c.args.begin(), c.args.end(), "-q") == c.args.end())
        want = {intro("x", "127.0.0.1", port), "[INFO] DOWNLOAD - Destino: " + tmp.file("x")};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    expect_lines(ran.log, want);
}

INSTANTIATE_TEST_SUITE_P(
    Client, Refusal,
    testing::Values(
        // A corrupt reply costs its attempt at once and without a line; a
        // silent one costs the attempt's wait.
        RefusalCase{"OnThirdAttempt",
                    {"-v"},
                    {answer(corrupted(ft::create_error_packet("corrupto"))), silence(),
                     answer(ft::create_error_packet("No existe"))},
                    {"[DEBUG] DOWNLOAD - HANDSHAKE intento 1/5", "[DEBUG] DOWNLOAD - HANDSHAKE intento 2/5",
                     "[DEBUG] DOWNLOAD - HANDSHAKE timeout, reintentando...",
                     "[DEBUG] DOWNLOAD - HANDSHAKE intento 3/5", "[ERROR] DOWNLOAD - Error del servidor: No existe"}},
        RefusalCase{"ErrorAndAckBits",
                    {},
                    {answer(ft::build_packet(0, 0, ft::FLAG_ERROR | ft::FLAG_ACK, ft::as_bytes("Acceso denegado")))},
                    {"[ERROR] DOWNLOAD - Error del servidor: Acceso denegado"}},
        RefusalCase{"EmptyPayloadQuiet",
                    {"-q"},
                    {answer(ft::create_error_packet(""))},
                    {"[ERROR] DOWNLOAD - Error del servidor: "}},
        RefusalCase{"AccentedPayload",
                    {},
                    {answer(ft::create_error_packet("Acceso denegado a 'año.txt'"))},
                    {"[ERROR] DOWNLOAD - Error del servidor: Acceso denegado a 'año.txt'"}},
        // Control characters could rewrite the user's terminal: escaped.
        RefusalCase{"ControlCharactersEscaped",
                    {},
                    {answer(ft::create_error_packet("línea\n\x1b[2Jfin\t"))},
                    {"[ERROR] DOWNLOAD - Error del servidor: línea\\n\\x1B[2Jfin\\t"}},
        // Each corrupt reply costs its attempt at once: no wait, no timeout line.
        RefusalCase{"FiveCorruptRepliesAreNoAnswer",
                    {"-v"},
                    std::vector<Reply>(5, answer(corrupted(ft::create_ack_packet(0)))),
                    {"[DEBUG] DOWNLOAD - HANDSHAKE intento 1/5", "[DEBUG] DOWNLOAD - HANDSHAKE intento 2/5",
                     "[DEBUG] DOWNLOAD - HANDSHAKE intento 3/5", "[DEBUG] DOWNLOAD - HANDSHAKE intento 4/5",
                     "[DEBUG] DOWNLOAD - HANDSHAKE intento 5/5", "[ERROR] DOWNLOAD - No se pudo conectar al servidor"}},
        RefusalCase{"PayloadNotUtf8",
                    {},
                    {answer(ft::build_packet(0, 0, ft::FLAG_ERROR, ft::as_bytes("no\xFF" "existe")))},
                    {Line("[ERROR] DOWNLOAD - Error: ", ".*0xFF.*")}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Replies from another port of the server's host during the handshake: any
// local user of that host can read the client's port and send from one.
// Only the address the HANDSHAKE went to is heard, unless --any-server-port
// admits a server that answers from a socket of its own.

struct ServerPortCase {
    const char* label;
    std::vector<std::string> args;
    std::string protocol;
    // Sent from another port of the server's host once the HANDSHAKE is in.
    std::vector<Bytes> from_other_port;
    enum Server {
        silent,
        accepts,                   // ACK and file from the port it was asked at
        accepts_then_other_sends,  // ACK from there, the file from another port
        all_from_other_port,       // an ACK to each HANDSHAKE and the file, from another port
    } server;
    bool stored;  // otherwise: status 1, no file, the line naming the option
};

class ServerPort : public testing::TestWithParam<ServerPortCase> {};

TEST_P(ServerPort, OnlyTheAddressAskedAnswersUnlessTheOptionSaysOtherwise) {
    const auto& c = GetParam();
    TempDir tmp;
    const Bytes content = testing_support::random_bytes(30'000, 19);
    ft::UdpSocket other_port = bound_to("127.0.0.1");
    FakeServer server([&](FakeServer& s) {
        auto hs = s.await_handshake();
        for (const auto& d : c.from_other_port) other_port.send_to(d, hs.from);
        switch (c.server) {
            case ServerPortCase::silent:
                break;
            case ServerPortCase::accepts:
                s.send(ft::create_ack_packet(0), hs.from);
                s.serve_file(c.protocol, content, hs.from);
                break;
            case ServerPortCase::accepts_then_other_sends:
                s.send(ft::create_ack_packet(0), hs.from);
                send_file_from(other_port, c.protocol, content, hs.from);
                break;
            case ServerPortCase::all_from_other_port:
                other_port.send_to(ft::create_ack_packet(0), hs.from);
                if (c.stored) {
                    send_file_from(other_port, c.protocol, content, hs.from);
                    break;
                }
                for (;;) other_port.send_to(ft::create_ack_packet(0), s.await_handshake(60.0).from);
        }
        s.idle();
    });
    auto args = c.args;
    args.insert(args.end(), {"-r", c.protocol});
    // A case that fails waits out five attempts of a fifth of a second; one
    // that succeeds keeps the shipped two seconds, so that a busy machine
    // never sends a second HANDSHAKE.
    const auto ran = testing_support::run_download(
        with_target(args, server.port(), tmp.path().string(), "x"),
        testing_support::limits([&](auto& l) { l.handshake_timeout = c.stored ? l.handshake_timeout : 0.2; }));
    server.finish();

    const std::string handshake = "DOWNLOAD|x|" + c.protocol;
    const std::vector<Line> start = {intro("x", "127.0.0.1", std::to_string(server.port())),
                                     "[INFO] DOWNLOAD - Destino: " + tmp.file("x")};
    if (c.stored) {
        EXPECT_EQ(ran.status, 0) << ran.log;
        EXPECT_EQ(testing_support::read_file(tmp.file("x")), content);
        EXPECT_EQ(server.handshakes(), std::vector<std::string>{handshake}) << "an attempt spent:\n" << ran.log;
        expect_lines(ran.log, {start[0], start[1],
                               "[INFO] DOWNLOAD - Archivo recibido: " + tmp.file("x") + " (30000 bytes)", kTiempo});
    } else {
        EXPECT_EQ(ran.status, 1);
        EXPECT_TRUE(fs::is_empty(tmp.path()));
        EXPECT_EQ(server.handshakes(), std::vector<std::string>(5, handshake));
        expect_lines(ran.log, {start[0], start[1], "[ERROR] DOWNLOAD - No se pudo conectar al servidor",
                               "[ERROR] DOWNLOAD - Se descartaron respuestas de otros puertos de 127.0.0.1; si el "
                               "servidor responde desde otro puerto, use --any-server-port"});
    }
    // Where the forger is the only one on the other port.
    if (c.server != ServerPortCase::accepts_then_other_sends && c.server != ServerPortCase::all_from_other_port)
        expect_nothing_reached(other_port, server.client());
}

INSTANTIATE_TEST_SUITE_P(
    Client, ServerPort,
    testing::Values(
        // A forged FIN taken as the acceptance ended the download as
        // complete and empty; DATA and FIN stored the forger's bytes; an
        // ERROR ended it as the server's refusal.
        ServerPortCase{"StopAndWaitFinThenServerAccepts", {}, "snw", {ft::create_fin_packet()},
                       ServerPortCase::accepts, true},
        ServerPortCase{"SelectiveRepeatDataAndFinThenServerAccepts", {}, "sr",
                       {ft::create_data_packet(0, evil), ft::build_packet(1, 0, ft::FLAG_FIN)},
                       ServerPortCase::accepts, true},
        ServerPortCase{"StopAndWaitErrorThenServerAccepts", {}, "snw", {ft::create_error_packet("falso")},
                       ServerPortCase::accepts, true},
        ServerPortCase{"StopAndWaitFinServerSilent", {}, "snw", {ft::create_fin_packet()}, ServerPortCase::silent,
                       false},
        ServerPortCase{"SelectiveRepeatDataAndFinServerSilent", {}, "sr",
                       {ft::create_data_packet(0, evil), ft::build_packet(1, 0, ft::FLAG_FIN)},
                       ServerPortCase::silent, false},
        ServerPortCase{"SelectiveRepeatErrorServerSilent", {}, "sr", {ft::create_error_packet("falso")},
                       ServerPortCase::silent, false},
        // After an acceptance from the address asked, the first DATA may
        // still come from another port of the server's host (the
        // selective-repeat receiver answers each DATA where it came from).
        ServerPortCase{"SelectiveRepeatAcceptedThenFileFromAnotherPort", {}, "sr", {},
                       ServerPortCase::accepts_then_other_sends, true},
        // A server that answers the HANDSHAKE itself from another port.
        ServerPortCase{"StopAndWaitServerAnswersFromAnotherPortWithOption", {"--any-server-port"}, "snw", {},
                       ServerPortCase::all_from_other_port, true},
        ServerPortCase{"SelectiveRepeatServerAnswersFromAnotherPortWithOption", {"--any-server-port"}, "sr", {},
                       ServerPortCase::all_from_other_port, true},
        ServerPortCase{"SelectiveRepeatServerAnswersFromAnotherPortWithoutOption", {}, "sr", {},
                       ServerPortCase::all_from_other_port, false}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// After the acceptance, before the first DATA: a server whose acceptance
// offers that everything comes from where it accepted is the only one heard,
// so a forger on another port of its host, which used to win with the first
// DATA or FIN, is dropped. A server that offers nothing may still send the
// file from another port. Either way the client sends what it always has.

struct OfferCase {
    const char* label;
    std::string protocol;
    bool offer;
    // Sent from another port of the server's host right after the acceptance.
    std::vector<Bytes> forged;
    bool file_from_other_port = false;
    // More options; {SHA} stands for the file's SHA-256. With -c the
    // partial name holds a prefix of the file.
    std::vector<std::string> extra = {};
};

class AcceptanceOffer : public testing::TestWithParam<OfferCase> {};

TEST_P(AcceptanceOffer, OnlyWhereTheOfferSaysIsHeardAndTheClientSendsAsBefore) {
    const auto& c = GetParam();
    TempDir tmp;
    const Bytes content = testing_support::random_bytes(30'000, 23);
    ft::UdpSocket other_port = bound_to("127.0.0.1");
    FakeServer server([&](FakeServer& s) {
        auto hs = s.await_handshake();
        s.send(c.offer ? ft::create_acceptance_packet({.same_port = true}) : ft::create_ack_packet(0), hs.from);
        for (const auto& d : c.forged) other_port.send_to(d, hs.from);
        if (c.file_from_other_port)
            send_file_from(other_port, c.protocol, content, hs.from);
        else
            s.serve_file(c.protocol, content, hs.from);
        s.idle();
    });
    std::vector<std::string> args = {"-v", "-r", c.protocol};
    for (const auto& a : c.extra) {
        ft::Hasher sha(ft::DigestKind::sha256);
        sha.update(content);
        args.push_back(a == "{SHA}" ? ft::to_hex(sha.finish()) : a);
        if (a == "-c") testing_support::write_file(tmp.file("x.part"), ft::ByteView(content).first(10'000));
    }
    const auto ran = testing_support::run_download(with_target(args, server.port(), tmp.path().string(), "x"),
                                                   testing_support::limits([](auto&) {}));
    server.finish();

    EXPECT_EQ(ran.status, 0) << ran.log;
    EXPECT_EQ(testing_support::read_file(tmp.file("x")), content);
    EXPECT_EQ(has_line(ran.log, "[DEBUG] DOWNLOAD - El servidor envía todo desde 127.0.0.1:" +
                                    std::to_string(server.port()) + ": solo se escucha esa dirección"),
              c.offer)
        << ran.log;
    if (!c.forged.empty()) expect_nothing_reached(other_port, server.client());
    // The HANDSHAKE as ever, then nothing but bare ACKs.
    const auto seen = server.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].packet, ft::parse_packet(ft::create_handshake_packet("DOWNLOAD", "x", c.protocol)));
    for (std::size_t i = 1; i < seen.size(); ++i) {
        ASSERT_TRUE(seen[i].packet) << "datagram " << i;
        EXPECT_EQ(seen[i].packet, ft::parse_packet(ft::ack_datagram(seen[i].packet->ack))) << "datagram " << i;
    }
    if (!c.file_from_other_port) {
        EXPECT_GT(seen.size(), 1u) << "the file's ACKs went to the server";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Client, AcceptanceOffer,
    testing::Values(
        // Without the offer taken up, the forger's DATA and FIN stored its
        // bytes, and its FIN alone an empty file, both with status 0.
        OfferCase{"StopAndWaitForgedDataAndFin", "snw", true,
                  {ft::create_data_packet(0, evil), ft::build_packet(1, 0, ft::FLAG_FIN)}},
        OfferCase{"StopAndWaitForgedFin", "snw", true, {ft::create_fin_packet()}},
        OfferCase{"SelectiveRepeatForgedDataAndFin", "sr", true,
                  {ft::create_data_packet(0, evil), ft::build_packet(1, 0, ft::FLAG_FIN)}},
        OfferCase{"SelectiveRepeatForgedFin", "sr", true, {ft::create_fin_packet()}},
        // An acceptance with nothing in it, as before: the selective-repeat
        // receiver takes the file from another port too.
        OfferCase{"StopAndWaitNoOffer", "snw", false, {}},
        OfferCase{"SelectiveRepeatNoOffer", "sr", false, {}},
        OfferCase{"SelectiveRepeatNoOfferFileFromAnotherPort", "sr", false, {}, true},
        // Continuing a file and checking it against a digest ask nothing of
        // a server that offers nothing, or no proof.
        OfferCase{"StopAndWaitNoOfferContinueAndDigest", "snw", false, {}, false, {"-c", "--sha256", "{SHA}"}},
        OfferCase{"SelectiveRepeatNoOfferContinueAndDigest", "sr", false, {}, false, {"-c", "--sha256", "{SHA}"}},
        OfferCase{"SelectiveRepeatForgedFinContinueAndDigest", "sr", true, {ft::create_fin_packet()}, false,
                  {"-c", "--sha256", "{SHA}"}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Accepted, but the file cannot be created at the destination: a local user
// who can write there has planted something at the name, or on the way to it.

struct PlantCase {
    const char* label;
    std::string name;
    // Plants in `dst`; `outside` is a directory beside it that holds the
    // victim file "victim" (0600) and must gain nothing.
    std::function<void(const fs::path& dst, const fs::path& outside)> plant;
    bool output = false;  // named as -o dst/name instead of -d dst -n name
    bool resume = false;  // with -c, which opens what is there to continue it
};

class Planted : public testing::TestWithParam<PlantCase> {};

TEST_P(Planted, RefusedWithoutTouchingAnythingOutside) {
    const auto& c = GetParam();
    TempDir tmp;
    const fs::path dst = tmp.path() / "dst", outside = tmp.path() / "outside";
    fs::create_directories(dst);
    fs::create_directories(outside);
    const Bytes secret = text("secreto");
    testing_support::write_file((outside / "victim").string(), secret);
    fs::permissions(outside / "victim", fs::perms::owner_read | fs::perms::owner_write);
    c.plant(dst, outside);

    FakeServer server([](FakeServer& s) {
        auto hs = s.await_handshake();
        s.send(ft::create_ack_packet(0), hs.from);
        s.idle();
    });
    const std::string port = std::to_string(server.port());
    auto args = c.output ? std::vector<std::string>{"-p", port, "-o", (dst / c.name).string(), "-n", c.name}
                         : std::vector<std::string>{"-p", port, "-d", dst.string(), "-n", c.name};
    if (c.resume) args.insert(args.begin(), "-c");
    Process p(DOWNLOAD_BIN, args);
    auto exit = p.wait(5s);  // a FIFO must not hold it
    server.finish();

    EXPECT_EQ(exit.status, 1) << p.out() << p.err();
    expect_lines(p.out(), {intro(c.name, "127.0.0.1", port), "[INFO] DOWNLOAD - Destino: " + (dst / c.name).string(),
                           Line("[ERROR] DOWNLOAD - Error: no se pudo crear '" + (dst / c.name).string() + "': ",
                                ".+")});
    // Nothing outside changed: the victim keeps its bytes and mode, and no
    // file appeared beside it.
    EXPECT_EQ(testing_support::read_file((outside / "victim").string()), secret);
    EXPECT_EQ(fs::status(outside / "victim").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(outside)) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"victim"});
}

INSTANTIATE_TEST_SUITE_P(
    Client, Planted,
    testing::Values(
        PlantCase{"LinkToAVictimFile", "x",
                  [](const fs::path& dst, const fs::path& out) { fs::create_symlink(out / "victim", dst / "x"); }},
        PlantCase{"RelativeLinkToAVictimFile", "x",
                  [](const fs::path& dst, const fs::path&) { fs::create_symlink("../outside/victim", dst / "x"); }},
        PlantCase{"DanglingLink", "x",
                  [](const fs::path& dst, const fs::path& out) { fs::create_symlink(out / "created", dst / "x"); }},
        PlantCase{"Fifo", "x", [](const fs::path& dst, const fs::path&) { ASSERT_EQ(::mkfifo((dst / "x").c_str(), 0666), 0); }},
        PlantCase{"Directory", "x", [](const fs::path& dst, const fs::path&) { fs::create_directory(dst / "x"); }},
        PlantCase{"LinkAsAnIntermediateDirectory", "a/b",
                  [](const fs::path& dst, const fs::path& out) { fs::create_directory_symlink(out, dst / "a"); }},
        PlantCase{"LinkDeeperOnTheWay", "a/b/c",
                  [](const fs::path& dst, const fs::path& out) {
                      fs::create_directory(dst / "a");
                      fs::create_directory_symlink(out, dst / "a" / "b");
                  }},
        PlantCase{"RegularFileAsAnIntermediateDirectory", "a/b",
                  [](const fs::path& dst, const fs::path&) { testing_support::write_file((dst / "a").string(), {}); }},
        // -o FILE keeps the same rules in FILE's directory.
        PlantCase{"OutputLinkToAVictimFile", "x",
                  [](const fs::path& dst, const fs::path& out) { fs::create_symlink(out / "victim", dst / "x"); },
                  true},
        PlantCase{"OutputDanglingLink", "x",
                  [](const fs::path& dst, const fs::path& out) { fs::create_symlink(out / "created", dst / "x"); },
                  true},
        PlantCase{"OutputFifo", "x",
                  [](const fs::path& dst, const fs::path&) { ASSERT_EQ(::mkfifo((dst / "x").c_str(), 0666), 0); },
                  true},
        // -c reads and cuts what it finds: never through a link.
        PlantCase{"ContinueLinkToAVictimFile", "x",
                  [](const fs::path& dst, const fs::path& out) { fs::create_symlink(out / "victim", dst / "x"); },
                  false, true},
        PlantCase{"ContinueLinkAsAnIntermediateDirectory", "a/victim",
                  [](const fs::path& dst, const fs::path& out) { fs::create_directory_symlink(out, dst / "a"); },
                  false, true},
        PlantCase{"ContinueOutputLinkToAVictimFile", "x",
                  [](const fs::path& dst, const fs::path& out) { fs::create_symlink(out / "victim", dst / "x"); },
                  true, true}),
    [](const auto& info) { return std::string(info.param.label); });

// Names that cannot be stored beneath the destination are refused before
// anything is created or sent.
class UnstorableName : public testing::TestWithParam<std::string> {};

TEST_P(UnstorableName, RefusedBeforeAnyDatagram) {
    TempDir tmp;
    const std::string name = expand({GetParam()}, {{"{T}", tmp.path().string()}})[0];
    FakeServer server([](FakeServer& s) { s.idle(); });
    Process p(DOWNLOAD_BIN, {"-p", std::to_string(server.port()), "-d", tmp.file("dst"), "-n", name});
    auto exit = p.wait(5s);
    server.finish();

    EXPECT_EQ(exit.status, 1);
    EXPECT_TRUE(server.seen().empty());
    EXPECT_EQ(p.out(), "");
    const auto err = testing_support::lines(p.err());
    ASSERT_EQ(err.size(), 1u) << p.err();
    EXPECT_NE(err[0].find("no se puede guardar dentro del directorio destino"), std::string::npos) << err[0];
    EXPECT_TRUE(fs::is_empty(tmp.path()));  // not even the destination
}

INSTANTIATE_TEST_SUITE_P(Client, UnstorableName,
                         testing::Values("", "../x", "a/../../x", "a/..", "{T}/absolute", "/x", "a//b", "a/", "//x"));

// ---------------------------------------------------------------------------
// The output attacked in the routine itself: what a local user plants at the
// name beside a file of theirs, a file longer than the download, names that
// would forge log lines, and readers of standard output that go away.

// A server that accepts and sends `content` with the library's sender of
// the client's default protocol.
FakeServer::Script accept_and_serve(Bytes content) {
    return [content = std::move(content)](FakeServer& s) {
        auto hs = s.await_handshake();
        s.send(ft::create_ack_packet(0), hs.from);
        s.serve_file("snw", content, hs.from);
        s.idle();
    };
}

// "-d dst -n name", or "-o dst/name" when `output`.
std::vector<std::string> target_args(std::uint16_t port, const fs::path& dst, const std::string& name, bool output) {
    std::vector<std::string> args = {"-p", std::to_string(port), "-n", name};
    if (output)
        args.insert(args.end(), {"-o", (dst / name).string()});
    else
        args.insert(args.end(), {"-d", dst.string()});
    return args;
}

// Every entry beneath `root` and what it holds (a file's bytes and link
// count, a link's target, or another entry's type): a truncated, rewritten
// or added entry shows.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const fs::file_status st = e.symlink_status();
        std::string& held = entries[fs::relative(e.path(), root).string()];
        if (fs::is_symlink(st)) {
            held = "-> " + fs::read_symlink(e.path()).string();
        } else if (fs::is_regular_file(st)) {
            const Bytes bytes = testing_support::read_file(e.path().string());
            held = std::string(bytes.begin(), bytes.end()) + " (" + std::to_string(fs::hard_link_count(e.path())) + ")";
        } else {
            held = "type " + std::to_string(static_cast<int>(st.type()));
        }
    }
    return entries;
}

struct BesideCase {
    const char* label;
    // Plants at "x" in `dst`, beside the file "y"; returns a descriptor the
    // test holds meanwhile (a FIFO's reader), or -1.
    std::function<int(const fs::path& dst)> plant;
    std::string reason;   // why the refusal says "x" cannot be created
    bool output = false;  // named as -o dst/x instead of -d dst -n x
    bool resume = false;  // with -c, which opens what is there to continue it
};

class PlantedBeside : public testing::TestWithParam<BesideCase> {};

TEST_P(PlantedBeside, RefusedBeforeTouchingAnything) {
    const auto& c = GetParam();
    TempDir tmp;
    const fs::path dst = tmp.path() / "dst";
    fs::create_directories(dst);
    testing_support::write_file((dst / "y").string(), text("suyo"));
    const int held = c.plant(dst);
    const auto before = snapshot(tmp.path());

    FakeServer server(accept_and_serve(text("lo descargado")));
    auto args = target_args(server.port(), dst, "x", c.output);
    if (c.resume) args.insert(args.begin(), "-c");
    const auto ran = testing_support::run_download(args, testing_support::limits([](auto&) {}));
    server.finish();

    EXPECT_EQ(ran.status, 1) << ran.log;
    const std::string path = (dst / "x").string();
    expect_lines(ran.log, {intro("x", "127.0.0.1", std::to_string(server.port())), "[INFO] DOWNLOAD - Destino: " + path,
                           "[ERROR] DOWNLOAD - Error: no se pudo crear '" + path + "': " + c.reason});
    EXPECT_EQ(snapshot(tmp.path()), before);
    if (held >= 0) {
        char byte;
        EXPECT_LE(::read(held, &byte, 1), 0) << "the FIFO's reader got bytes";
        ::close(held);
    }
}

int hard_link_to_y(const fs::path& dst) {
    fs::create_hard_link(dst / "y", dst / "x");
    return -1;
}
int link_to_y(const fs::path& dst) {
    fs::create_symlink("y", dst / "x");
    return -1;
}
int fifo_with_a_reader(const fs::path& dst) {
    if (::mkfifo((dst / "x").c_str(), 0666) != 0) return -1;
    return ::open((dst / "x").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

const char* const MORE_THAN_ONE_LINK = "tiene más de un enlace duro";
const char* const A_LINK_ON_THE_WAY = "hay un enlace simbólico en el camino";
const char* const NOT_REGULAR = "no es un archivo regular";

INSTANTIATE_TEST_SUITE_P(
    Client, PlantedBeside,
    testing::Values(BesideCase{"HardLink", hard_link_to_y, MORE_THAN_ONE_LINK},
                    BesideCase{"OutputHardLink", hard_link_to_y, MORE_THAN_ONE_LINK, true},
                    // Beneath the directory all along: only the refusal of
                    // every link keeps "y" whole.
                    BesideCase{"LinkToAFileBeside", link_to_y, A_LINK_ON_THE_WAY},
                    BesideCase{"OutputLinkToAFileBeside", link_to_y, A_LINK_ON_THE_WAY, true},
                    // With a reader the FIFO opens: its type refuses it.
                    BesideCase{"FifoWithAReader", fifo_with_a_reader, NOT_REGULAR},
                    BesideCase{"OutputFifoWithAReader", fifo_with_a_reader, NOT_REGULAR, true},
                    // -c reads and cuts what it finds: the same refusals.
                    BesideCase{"ContinueHardLink", hard_link_to_y, MORE_THAN_ONE_LINK, false, true},
                    BesideCase{"ContinueLinkToAFileBeside", link_to_y, A_LINK_ON_THE_WAY, false, true},
                    BesideCase{"ContinueFifoWithAReader", fifo_with_a_reader, NOT_REGULAR, false, true}),
    [](const auto& info) { return std::string(info.param.label); });

// What holds the partial name ("x.part") is download's to replace: without
// -c whatever is there loses the name, and with -c it is continued only when
// it is a regular file of the user's own, with no other link, not left
// read-only by a failed check; otherwise the line says why and the file is
// fetched whole. Either way nothing the name led to changes.
struct PartialCase {
    const char* label;
    // Plants at "x.part" in `dst`, beside the file "y"; `outside` holds
    // "victim". Returns a descriptor the test holds meanwhile, or -1.
    std::function<int(const fs::path& dst, const fs::path& outside)> plant;
    bool resume;
    std::optional<std::string> why;  // the reason -c gives, if it gives one
};

class AtThePartialName : public testing::TestWithParam<PartialCase> {};

TEST_P(AtThePartialName, ReplacedWithoutTouchingWhatItLedTo) {
    const auto& c = GetParam();
    TempDir tmp;
    const fs::path dst = tmp.path() / "dst", outside = tmp.path() / "outside";
    fs::create_directories(dst);
    fs::create_directories(outside);
    testing_support::write_file((dst / "y").string(), text("suyo"));
    testing_support::write_file((outside / "victim").string(), text("secreto"));
    const int held = c.plant(dst, outside);
    const auto outside_before = snapshot(outside);
    const Bytes content = testing_support::random_bytes(20'000, 14);

    FakeServer server(accept_and_serve(content));
    auto args = target_args(server.port(), dst, "x", false);
    if (c.resume) args.insert(args.begin(), "-c");
    const auto ran = testing_support::run_download(args, testing_support::limits([](auto&) {}));
    server.finish();
    if (held >= 0) ::close(held);

    EXPECT_EQ(ran.status, 0) << ran.log;
    EXPECT_EQ(testing_support::read_file((dst / "x").string()), content);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "x.part"))) << "left under the partial name";
    EXPECT_EQ(testing_support::read_file((dst / "y").string()), text("suyo"));
    EXPECT_EQ(fs::hard_link_count(dst / "y"), 1u);
    EXPECT_EQ(snapshot(outside), outside_before);
    const std::string refused = "[INFO] DOWNLOAD - No se continúa '" + (dst / "x.part").string() + "': ";
    if (c.why) {
        EXPECT_TRUE(has_line(ran.log, refused + *c.why + "; se descarga entero")) << ran.log;
    } else {
        EXPECT_EQ(ran.log.find(refused), std::string::npos) << ran.log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Client, AtThePartialName,
    testing::Values(
        PartialCase{"LinkToAVictimFile",
                    [](const fs::path& dst, const fs::path& out) {
                        fs::create_symlink(out / "victim", dst / "x.part");
                        return -1;
                    },
                    false, std::nullopt},
        PartialCase{"ContinueLinkToAVictimFile",
                    [](const fs::path& dst, const fs::path& out) {
                        fs::create_symlink(out / "victim", dst / "x.part");
                        return -1;
                    },
                    true, "es un enlace simbólico"},
        PartialCase{"ContinueHardLink",
                    [](const fs::path& dst, const fs::path&) {
                        fs::create_hard_link(dst / "y", dst / "x.part");
                        return -1;
                    },
                    true, "tiene más de un enlace duro"},
        PartialCase{"ContinueFifoWithAReader",
                    [](const fs::path& dst, const fs::path&) {
                        if (::mkfifo((dst / "x.part").c_str(), 0666) != 0) return -1;
                        return ::open((dst / "x.part").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                    },
                    true, "no es un archivo regular"},
        // What a download whose file failed its check leaves.
        PartialCase{"ContinueReadOnly",
                    [](const fs::path& dst, const fs::path&) {
                        testing_support::write_file((dst / "x.part").string(), Bytes(5000, 'x'));
                        fs::permissions(dst / "x.part", fs::perms::owner_read);
                        return -1;
                    },
                    true, "no pasó la verificación"}),
    [](const auto& info) { return std::string(info.param.label); });

// An existing file longer than the download keeps no tail of its own.
class OverALongerFile : public testing::TestWithParam<bool> {};

TEST_P(OverALongerFile, HoldsExactlyTheNewBytes) {
    TempDir tmp;
    const fs::path dst = tmp.path() / "dst";
    fs::create_directories(dst);
    testing_support::write_file((dst / "x").string(), testing_support::random_bytes(200'000, 5));
    const Bytes content = testing_support::random_bytes(50'000, 6);

    FakeServer server(accept_and_serve(content));
    const auto ran = testing_support::run_download(target_args(server.port(), dst, "x", GetParam()),
                                                   testing_support::limits([](auto&) {}));
    server.finish();

    EXPECT_EQ(ran.status, 0) << ran.log;
    EXPECT_EQ(testing_support::read_file((dst / "x").string()), content);
}

INSTANTIATE_TEST_SUITE_P(Client, OverALongerFile, testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Output" : "Dst"); });

// A name from the command line with a line end and terminal controls in it:
// every log line that shows it shows it escaped, so that it neither starts a
// line of its own nor reaches the terminal.
const std::string FORGED = "\n[ERROR] DOWNLOAD - forjado\x1b]0;titulo\x07";
const std::string FORGED_SHOWN = "\\n[ERROR] DOWNLOAD - forjado\\x1B]0;titulo\\x07";

struct ForgedCase {
    const char* label;
    // {T}: the test's directory; {N}: the forged text.
    std::vector<std::string> args;
    std::string shown;   // what "Destino:" shows, with {N} shown escaped
    std::string stored;  // where the file goes
    bool refused = false;  // a directory is planted there
};

class ForgedLogLine : public testing::TestWithParam<ForgedCase> {};

TEST_P(ForgedLogLine, NamesAreShownEscaped) {
    const auto& c = GetParam();
    TempDir tmp;
    const std::map<std::string, std::string> raw = {{"{T}", tmp.path().string()}, {"{N}", FORGED}};
    const std::string stored = expand({c.stored}, raw)[0];
    if (c.refused) fs::create_directories(stored);
    const Bytes content = text("descargado");

    FakeServer server(accept_and_serve(content));
    auto args = expand(c.args, raw);
    args.insert(args.end(), {"-v", "-p", std::to_string(server.port())});
    const auto ran = testing_support::run_download(args, testing_support::limits([](auto&) {}));
    server.finish();

    EXPECT_EQ(ran.status, c.refused ? 1 : 0) << ran.log;
    const std::string shown = expand({c.shown}, {{"{T}", tmp.path().string()}, {"{N}", FORGED_SHOWN}})[0];
    EXPECT_TRUE(has_line(ran.log, "[INFO] DOWNLOAD - Destino: " + shown)) << ran.log;
    if (c.refused)
        EXPECT_TRUE(has_line(ran.log, "[ERROR] DOWNLOAD - Error: no se pudo crear '" + shown + "': " + NOT_REGULAR))
            << ran.log;
    else
        EXPECT_EQ(testing_support::read_file(stored), content);
    for (const auto& line : testing_support::lines(ran.log)) {
        EXPECT_NE(line.rfind("[ERROR] DOWNLOAD - forjado", 0), 0u) << "a forged line";
        EXPECT_EQ(std::count_if(line.begin(), line.end(), [](unsigned char b) { return b < 0x20 || b == 0x7F; }), 0)
            << "a control character in: " << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Client, ForgedLogLine,
    testing::Values(ForgedCase{"Name", {"-d", "{T}", "-n", "a{N}"}, "{T}/a{N}", "{T}/a{N}"},
                    ForgedCase{"Destination", {"-d", "{T}/d{N}", "-n", "a"}, "{T}/d{N}/a", "{T}/d{N}/a"},
                    ForgedCase{"OutputFile", {"-o", "{T}/o{N}", "-n", "a"}, "{T}/o{N}", "{T}/o{N}"},
                    ForgedCase{"RefusedName", {"-d", "{T}", "-n", "a{N}"}, "{T}/a{N}", "{T}/a{N}", true}),
    [](const auto& info) { return std::string(info.param.label); });

// Characters that show nothing of their own but change how a line reads (an
// override turns "txt.exe" around, a separator ends the line in some
// viewers, a tag or a zero-width space hides in plain sight): every line
// that shows the name shows them escaped, the server's refusal that repeats
// it too. Letters and emoji are shown as they are.
struct ShownNameCase {
    const char* label;
    std::string name;
    std::string shown;
};

class ShownName : public testing::TestWithParam<ShownNameCase> {};

TEST_P(ShownName, EveryLineShowsTheNameEscaped) {
    const auto& c = GetParam();
    TempDir tmp;
    FakeServer server([&](FakeServer& s) {
        auto hs = s.await_handshake();
        s.send(ft::create_error_packet("Archivo no encontrado: " + c.name), hs.from);
        s.idle();
    });
    const auto ran = testing_support::run_download(with_target({}, server.port(), tmp.path().string(), c.name),
                                                   testing_support::limits([](auto&) {}));
    server.finish();

    EXPECT_EQ(ran.status, 1);
    expect_lines(ran.log, {intro(c.shown, "127.0.0.1", std::to_string(server.port())),
                           "[INFO] DOWNLOAD - Destino: " + tmp.file(c.shown),
                           "[ERROR] DOWNLOAD - Error del servidor: Archivo no encontrado: " + c.shown});
}

INSTANTIATE_TEST_SUITE_P(
    Client, ShownName,
    testing::Values(ShownNameCase{"LineSeparator", "a\u2028b.txt", "a\\u2028b.txt"},
                    ShownNameCase{"ParagraphSeparator", "a\u2029b.txt", "a\\u2029b.txt"},
                    ShownNameCase{"RightToLeftOverride", "informe\u202Etxt.exe", "informe\\u202Etxt.exe"},
                    ShownNameCase{"Isolates", "a\u2066b\u2069.txt", "a\\u2066b\\u2069.txt"},
                    ShownNameCase{"ZeroWidthSpace", "a\u200Bb.txt", "a\\u200Bb.txt"},
                    ShownNameCase{"ByteOrderMark", "\uFEFFa.txt", "\\uFEFFa.txt"},
                    ShownNameCase{"TagCharacter", "a\U000E0041.txt", "a\\U000E0041.txt"},
                    // Just past the override: a space, shown as it is.
                    ShownNameCase{"NarrowNoBreakSpace", "1\u202F000.txt", "1\u202F000.txt"},
                    ShownNameCase{"Accented", "año_ñ.txt", "año_ñ.txt"},
                    ShownNameCase{"Emoji", "foto_😀.jpg", "foto_😀.jpg"},
                    ShownNameCase{"Escape", "a\x1b[2Jb", "a\\x1B[2Jb"}),
    [](const auto& info) { return std::string(info.param.label); });

// download with its standard output a pipe whose reading end the test holds,
// its standard error in a file, and SIGPIPE at its default as a shell leaves
// it.
class StdoutPipe {
public:
    explicit StdoutPipe(const std::vector<std::string>& args) : err_(std::tmpfile()) {
        int fds[2];
        if (!err_ || ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        reader_ = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, ::fileno(err_), STDERR_FILENO);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t pipe_default;
        sigemptyset(&pipe_default);
        sigaddset(&pipe_default, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &pipe_default);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        std::vector<std::string> strings = {DOWNLOAD_BIN};
        strings.insert(strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : strings) argv.push_back(s.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, DOWNLOAD_BIN, &actions, &attr, argv.data(), environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) throw std::runtime_error("cannot start download");
    }
    ~StdoutPipe() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        close_reader();
        std::fclose(err_);
    }
    StdoutPipe(const StdoutPipe&) = delete;
    StdoutPipe& operator=(const StdoutPipe&) = delete;

    // Reads `count` bytes of standard output, blocking until they come.
    std::string read(std::size_t count) {
        std::string got(count, '\0');
        for (std::size_t at = 0; at < count;) {
            const ssize_t n = ::read(reader_, got.data() + at, count - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("standard output ended early");
            at += static_cast<std::size_t>(n);
        }
        return got;
    }
    // The reader goes away: the next write to the pipe fails.
    void close_reader() {
        if (reader_ >= 0) ::close(reader_);
        reader_ = -1;
    }
    // Waits for the end without polling; kills the child after `limit`.
    testing_support::Exit wait(std::chrono::milliseconds limit) {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd < 0) throw std::runtime_error("pidfd_open");
        pollfd ended{pidfd, POLLIN, 0};
        if (::poll(&ended, 1, static_cast<int>(limit.count())) != 1) {
            ADD_FAILURE() << "download still running after " << limit.count() << " ms";
            ::kill(pid_, SIGKILL);
        }
        ::close(pidfd);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
        return {WEXITSTATUS(status), 0};
    }
    std::string err() {
        std::string text;
        std::rewind(err_);
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, err_)) > 0;) text.append(buf, n);
        return text;
    }

private:
    pid_t pid_ = -1;
    int reader_ = -1;
    std::FILE* err_;
};

// The log's reader is gone from the start (download -d … | head -c 0): the
// lines are lost, the download is not.
TEST(ReaderGone, LogLinesLostKeepACompleteDownload) {
    TempDir tmp;
    const Bytes content = testing_support::random_bytes(50'000, 7);
    FakeServer server(accept_and_serve(content));
    StdoutPipe p(target_args(server.port(), tmp.path(), "x", false));
    p.close_reader();
    const auto exit = p.wait(15s);
    server.finish();

    EXPECT_EQ(exit.signal, 0) << strsignal(exit.signal);
    EXPECT_EQ(exit.status, 0) << p.err();
    EXPECT_EQ(testing_support::read_file(tmp.file("x")), content);
}

// With -o -, the reader of the file's bytes goes away while DATA still comes
// (download -o - | head -c 10): the download fails and says so.
TEST(ReaderGone, FileOnStandardOutputFailsWithALine) {
    const Bytes content = testing_support::random_bytes(1'000'000, 8);
    FakeServer server(accept_and_serve(content));
    StdoutPipe p({"-p", std::to_string(server.port()), "-n", "x", "-o", "-"});
    EXPECT_EQ(p.read(10), std::string(content.begin(), content.begin() + 10));
    p.close_reader();
    const auto exit = p.wait(15s);
    server.finish();

    EXPECT_EQ(exit.signal, 0) << strsignal(exit.signal);
    EXPECT_EQ(exit.status, 1) << p.err();
    const Line failed("[ERROR] DOWNLOAD - Error: no se pudo escribir 'salida estándar': ", ".+");
    const auto err = testing_support::lines(p.err());
    EXPECT_TRUE(std::any_of(err.begin(), err.end(), [&](const std::string& l) { return failed.matches(l); }))
        << p.err();
}

// ---------------------------------------------------------------------------
// Failures before the first datagram or at its send: no retry, nothing sent.

struct EarlyCase {
    const char* label;
    std::vector<std::string> args;
    std::vector<std::string> out;  // exact lines; the last one, if it starts with "~", is an "Error: " pattern
    bool stderr_line;
};

class EarlyFailure : public testing::TestWithParam<EarlyCase> {};

TEST_P(EarlyFailure, SendsNothing) {
    const auto& c = GetParam();
    TempDir tmp;
    const std::string dst = tmp.file("dst");
    const std::string regular = tmp.file("regular");
    testing_support::write_file(regular, text("no soy un directorio"));
    FakeServer server([](FakeServer& s) { s.idle(); });
    const std::map<std::string, std::string> vars = {
        {"{P}", std::to_string(server.port())}, {"{D}", dst}, {"{F}", regular}};

    Process p(DOWNLOAD_BIN, expand(c.args, vars));
    auto exit = p.wait(10s);
    server.finish();

    EXPECT_EQ(exit.status, 1);
    EXPECT_TRUE(server.seen().empty());
    std::vector<Line> want;
    for (const auto& l : expand(c.out, vars))
        want.push_back(l.starts_with("~") ? Line("[ERROR] DOWNLOAD - Error: ", l.substr(1)) : Line(l));
    expect_lines(p.out(), want);
    if (c.stderr_line)
        EXPECT_EQ(testing_support::lines(p.err()).size(), 1u) << p.err();
    else
        EXPECT_EQ(p.err(), "");
    EXPECT_TRUE(fs::is_regular_file(regular));
    EXPECT_FALSE(fs::exists(dst + "/x"));
}

INSTANTIATE_TEST_SUITE_P(
    Client, EarlyFailure,
    testing::Values(
        EarlyCase{"UnknownProtocol",
                  {"-r", "TCP", "-p", "{P}", "-d", "{D}", "-n", "x"},
                  {"[INFO] DOWNLOAD - Iniciando download 'x' <- 127.0.0.1:{P}", "[INFO] DOWNLOAD - Destino: {D}/x",
                   "[ERROR] DOWNLOAD - Error: Protocolo desconocido: tcp"},
                  false},
        EarlyCase{"DestinationIsARegularFile", {"-p", "{P}", "-d", "{F}", "-n", "x"}, {}, true},
        EarlyCase{"PortOutOfRange",
                  {"-v", "-p", "70000", "-d", "{D}", "-n", "x"},
                  {"[INFO] DOWNLOAD - Iniciando download 'x' <- 127.0.0.1:70000", "[INFO] DOWNLOAD - Destino: {D}/x",
                   "[DEBUG] DOWNLOAD - HANDSHAKE intento 1/5", "~.*70000.*"},
                  false},
        // -4 and -6 restrict the lookup: the other family's address is not found.
        EarlyCase{"Ipv6AddressWithIpv4Forced",
                  {"-4", "-H", "[::1]", "-p", "{P}", "-d", "{D}", "-n", "x"},
                  {"[INFO] DOWNLOAD - Iniciando download 'x' <- [::1]:{P}", "[INFO] DOWNLOAD - Destino: {D}/x",
                   R"(~no se pudo resolver el host '\[::1\]': .+)"},
                  false},
        EarlyCase{"Ipv4AddressWithIpv6Forced",
                  {"-6", "-H", "127.0.0.1", "-p", "{P}", "-d", "{D}", "-n", "x"},
                  {"[INFO] DOWNLOAD - Iniciando download 'x' <- 127.0.0.1:{P}", "[INFO] DOWNLOAD - Destino: {D}/x",
                   R"(~no se pudo resolver el host '127\.0\.0\.1': .+)"},
                  false},
        EarlyCase{"UnresolvableHost",
                  {"-v", "-H", "no.such.host.invalid", "-p", "{P}", "-d", "{D}", "-n", "x"},
                  {"[INFO] DOWNLOAD - Iniciando download 'x' <- no.such.host.invalid:{P}",
                   "[INFO] DOWNLOAD - Destino: {D}/x", "[DEBUG] DOWNLOAD - HANDSHAKE intento 1/5",
                   R"(~.*no\.such\.host\.invalid.*)"},
                  false}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// The command line.

struct UsageCase {
    const char* label;
    std::vector<std::string> args;
};

class UsageError : public testing::TestWithParam<UsageCase> {};

TEST_P(UsageError, ExitsTwoBeforeAnythingElse) {
    TempDir tmp;
    const std::string dst = tmp.file("nuevo");
    auto r = testing_support::run(DOWNLOAD_BIN, expand(GetParam().args, {{"{D}", dst}}), 10s);

    EXPECT_EQ(r.exit.status, 2);
    EXPECT_EQ(r.out, "");
    const auto err = testing_support::lines(r.err);
    EXPECT_TRUE(std::any_of(err.begin(), err.end(), [](const auto& l) { return l.starts_with("uso: download "); }))
        << r.err;
    EXPECT_GE(err.size(), 2u) << "a usage line and the reason:\n" << r.err;
    // The reason names the program as the usage line does, not by its path.
    for (const auto& l : err) EXPECT_TRUE(l.starts_with("uso: download ") || l.starts_with("download: ")) << l;
    EXPECT_FALSE(fs::exists(dst));
}

INSTANTIATE_TEST_SUITE_P(
    Client, UsageError,
    testing::Values(UsageCase{"UnknownOption", {"--bogus", "-d", "{D}", "-n", "x"}},
                    UsageCase{"MissingValue", {"-n", "x", "-d"}},
                    UsageCase{"MissingDst", {"-n", "x"}},
                    UsageCase{"MissingName", {"-d", "{D}"}},
                    UsageCase{"VerboseWithQuiet", {"-v", "-q", "-d", "{D}", "-n", "x"}},
                    UsageCase{"PortNotANumber", {"-p", "abc", "-d", "{D}", "-n", "x"}},
                    UsageCase{"PortWithTrailingText", {"-p", "90x", "-d", "{D}", "-n", "x"}},
                    UsageCase{"FlagGivenAValue", {"--verbose=1", "-d", "{D}", "-n", "x"}},
                    UsageCase{"AmbiguousPrefix", {"--p", "9", "-d", "{D}", "-n", "x"}},
                    UsageCase{"PositionalArgument", {"-d", "{D}", "-n", "x", "extra"}},
                    UsageCase{"BothFamilies", {"-4", "-d", "{D}", "-n", "x", "--ipv6"}},
                    UsageCase{"OutputWithoutName", {"-o", "{D}"}},
                    UsageCase{"OutputWithoutValue", {"-n", "x", "-o"}},
                    // --ver could be --verbose or --version.
                    UsageCase{"VersionOrVerbose", {"--ver", "-d", "{D}", "-n", "x"}}),
    [](const auto& info) { return std::string(info.param.label); });

class Help : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(Help, PrintsHelpOnStdout) {
    TempDir tmp;
    const std::string dst = tmp.file("nuevo");
    auto r = testing_support::run(DOWNLOAD_BIN, expand(GetParam(), {{"{D}", dst}}), 10s);

    EXPECT_EQ(r.exit.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(dst));
    const auto out = testing_support::lines(r.out);
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(out[0].starts_with("uso: download ")) << r.out;
    EXPECT_TRUE(has_line(r.out, "Cliente download Stop & Wait UDP - Ostrevan")) << r.out;
    // The options in their order, each with its help text.
    std::size_t at = 0;
    for (const char* piece :
         {"-h, --help", "--version", "-v, --verbose", "-q, --quiet", "-r PROTOCOL, --protocol PROTOCOL",
          "Protocolo de recuperación: stop_and_wait | selective_repeat (default: stop_and_wait)",
          "-H HOST, --host HOST", "IP del servidor (default: 127.0.0.1)", "-p PORT, --port PORT",
          "Puerto (default: 9000)", "-d DST, --dst DST", "Directorio destino donde guardar el archivo",
          "-n NAME, --name NAME", "Nombre del archivo a descargar", "-o FILE, --output FILE", "Con -d, gana -o",
          "-4, --ipv4", "-6, --ipv6"}) {
        at = r.out.find(piece, at);
        ASSERT_NE(at, std::string::npos) << piece << " missing or out of order in:\n" << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Client, Help,
                         testing::Values(std::vector<std::string>{"-h"}, std::vector<std::string>{"--help"},
                                         std::vector<std::string>{"--he", "-d", "{D}"},
                                         // Help ends the parse before the -v/-q conflict is judged.
                                         std::vector<std::string>{"-d", "{D}", "-h", "-v", "-q"}));

// --version answers as GNU programs do, before anything else happens.
class Version : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(Version, PrintsTheProjectsVersionOnStdout) {
    TempDir tmp;
    const std::string dst = tmp.file("nuevo");
    auto r = testing_support::run(DOWNLOAD_BIN, expand(GetParam(), {{"{D}", dst}}), 10s);

    EXPECT_EQ(r.exit.status, 0);
    EXPECT_EQ(r.out, "download (ostrevan) " FT_PACKAGE_VERSION "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(dst));
}

INSTANTIATE_TEST_SUITE_P(Client, Version,
                         testing::Values(std::vector<std::string>{"--version"},
                                         std::vector<std::string>{"--vers"},
                                         // It ends the parse before the -v/-q conflict is judged.
                                         std::vector<std::string>{"-d", "{D}", "--version", "-v", "-q"}));

// GNU conventions, checked through what reaches a refusing server.
struct ConventionCase {
    const char* label;
    std::vector<std::string> args;
    std::string handshake;
    std::string first_line;
};

class Conventions : public testing::TestWithParam<ConventionCase> {};

TEST_P(Conventions, ReachTheServerAsMeant) {
    const auto& c = GetParam();
    TempDir tmp;
    FakeServer server([](FakeServer& s) {
        auto hs = s.await_handshake();
        s.send(ft::create_error_packet("no"), hs.from);
        s.idle();
    });
    const std::map<std::string, std::string> vars = {{"{P}", std::to_string(server.port())},
                                                     {"{D}", tmp.path().string()}};
    Process p(DOWNLOAD_BIN, expand(c.args, vars));
    auto exit = p.wait(10s);
    server.finish();

    EXPECT_EQ(exit.status, 1) << p.err();
    EXPECT_EQ(server.handshakes(), std::vector<std::string>{c.handshake});
    const auto out = testing_support::lines(p.out());
    ASSERT_FALSE(out.empty()) << p.err();
    EXPECT_EQ(out.front(), expand({c.first_line}, vars)[0]);
    EXPECT_EQ(out.back(), "[ERROR] DOWNLOAD - Error del servidor: no");
}

INSTANTIATE_TEST_SUITE_P(
    Client, Conventions,
    testing::Values(
        ConventionCase{"LongPrefixesWithEquals",
                       {"--po={P}", "--ds={D}", "--na=x", "--prot=SR"},
                       "DOWNLOAD|x|SR",
                       "[INFO] DOWNLOAD - Iniciando download 'x' <- 127.0.0.1:{P}"},
        ConventionCase{"AttachedShortValues",
                       {"-p{P}", "-d{D}", "-nx", "-rsnw"},
                       "DOWNLOAD|x|snw",
                       "[INFO] DOWNLOAD - Iniciando download 'x' <- 127.0.0.1:{P}"},
        ConventionCase{"LastValueWins",
                       {"-p", "1", "-n", "y", "-r", "tcp", "-H", "10.9.9.9", "-p", "{P}", "-n", "x", "-r", "S&W",
                        "-H", "127.0.0.1", "-d", "{D}"},
                       "DOWNLOAD|x|S&W",
                       "[INFO] DOWNLOAD - Iniciando download 'x' <- 127.0.0.1:{P}"},
        ConventionCase{"HostNameResolved",
                       {"-n", "x", "--host", "localhost", "-d", "{D}", "--port", "{P}"},
                       "DOWNLOAD|x|stop_and_wait",
                       "[INFO] DOWNLOAD - Iniciando download 'x' <- localhost:{P}"},
        ConventionCase{"ClusteredFlagAndValue",
                       {"-qp{P}", "-d", "{D}", "-n", "x"},
                       "DOWNLOAD|x|stop_and_wait",
                       "[ERROR] DOWNLOAD - Error del servidor: no"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// A server that falls silent.

// The receivers' silence limits, shortened to half a second in the test's
// process: the routine `download` runs, under other limits.
struct SilenceCase {
    const char* label;
    std::string protocol;
    std::string logger;
};

class SilentServerShortLimit : public testing::TestWithParam<SilenceCase> {};

TEST_P(SilentServerShortLimit, FailsWithStatusOneKeepingThePrefix) {
    const auto& c = GetParam();
    TempDir tmp;
    const Bytes tail = testing_support::random_bytes(100, 9);
    FakeServer server([&](FakeServer& s) {
        auto hs = s.await_handshake();
        s.send(ft::create_ack_packet(0), hs.from);
        s.play({{{ft::create_data_packet(0, c0)}, {0}}, {{ft::create_data_packet(1, tail)}, {1}}}, hs.from);
        s.idle();
    });
    const auto ran = testing_support::run_download(
        {"-q", "-r", c.protocol, "-p", std::to_string(server.port()), "-d", tmp.path().string(), "-n", "x"},
        testing_support::limits([](auto& l) { l.silence_limit = 0.5; }));
    server.finish();

    EXPECT_EQ(ran.status, 1);
    // -q keeps the receiver's own ERROR line; no report lines.
    expect_lines(ran.log, {"[ERROR] " + c.logger + " - Timeout esperando datos del emisor",
                           Line("[ERROR] DOWNLOAD - Error: ", R"(.*\b1500\b.*)")});
    EXPECT_EQ(testing_support::read_file(tmp.file("x.part")), concat({&c0, &tail}));
    EXPECT_FALSE(fs::exists(tmp.file("x"))) << "an incomplete file under the name";
}

INSTANTIATE_TEST_SUITE_P(Client, SilentServerShortLimit,
                         testing::Values(SilenceCase{"StopAndWait", "snw", "STOPANDWAIT"},
                                         SilenceCase{"SelectiveRepeat", "sr", "SELECTIVEREPEAT"}),
                         [](const auto& info) { return std::string(info.param.label); });

// The progress line is cleared before a log line is written under it: the
// receiver's ERROR line comes while the line is shown. Standard error is a
// terminal here, and the log lines go to the same one, as in a session.
struct OnTerminal {
    int status;
    std::string shown;  // what reached the terminal
};

// A download from `script`'s server into a scratch directory, with standard
// error a terminal and the sender's silence limited to `silence` seconds.
// With `kept`, the partial name holds those bytes first and the download
// continues them (-c).
OnTerminal download_on_a_terminal(FakeServer::Script script, double silence = 0.5, const Bytes* kept = nullptr) {
    TempDir tmp;
    FakeServer server(std::move(script));
    testing_support::TerminalOnStderr terminal;
    std::vector<std::string> args = {"-p", std::to_string(server.port()), "-d", tmp.path().string(), "-n", "x"};
    if (kept) {
        testing_support::write_file(tmp.file("x.part"), *kept);
        args.push_back("-c");
    }
    const int status = testing_support::run_download(
        args, testing_support::limits([silence](auto& l) { l.silence_limit = silence; }), terminal.stream());
    OnTerminal out{status, terminal.text()};
    server.finish();
    return out;
}

TEST(ProgressLine, LogLinesStartOnALineOfTheirOwn) {
    const auto [status, shown] = download_on_a_terminal(accept_one_chunk_then_fall_silent);

    EXPECT_EQ(status, 1) << shown;
    const auto timeout_line = shown.find("[ERROR] STOPANDWAIT - Timeout esperando datos del emisor");
    ASSERT_NE(timeout_line, std::string::npos) << shown;
    ASSERT_NE(shown.rfind("Recibidos ", timeout_line), std::string::npos) << "the line was never shown";
    // What a terminal shows before each log line on its row: nothing, once
    // the last clear ("\r\033[K") has been applied.
    int log_lines = 0;
    for (auto at = shown.find("] "); at != std::string::npos; at = shown.find("] ", at + 1)) {
        const auto start = shown.rfind('[', at);
        const auto row = shown.rfind('\n', start);
        std::string before = shown.substr(row == std::string::npos ? 0 : row + 1, start - (row + 1));
        const auto cleared = before.rfind("\033[K");
        if (cleared != std::string::npos) before.erase(0, cleared + 3);
        if (!before.empty() && before != "\r") ADD_FAILURE() << "a log line continues the row " << before;
        ++log_lines;
    }
    EXPECT_EQ(log_lines, 5) << shown;
}

// During the sender's silence the line says how long it has lasted and how
// long is left until the receiver gives up (a 2.5-second limit here): from
// 2 s of silence on, never before. The silence is measured on the
// protocol's own clock, so this one waits it out.
class ProgressCountdown : public testing::TestWithParam<SilenceCase> {};

TEST_P(ProgressCountdown, ShowsTheSilenceAndTheTimeLeft) {
    const auto& c = GetParam();
    TempDir tmp;
    FakeServer server(accept_one_chunk_then_fall_silent);
    testing_support::TerminalOnStderr terminal;
    const int status = testing_support::run_download(
        {"-r", c.protocol, "-p", std::to_string(server.port()), "-d", tmp.path().string(), "-n", "x"},
        testing_support::limits([](auto& l) { l.silence_limit = 2.5; }), terminal.stream());
    const std::string shown = terminal.text();
    server.finish();

    EXPECT_EQ(status, 1) << shown;
    EXPECT_NE(shown.find("Recibidos 1.4 KiB a "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" s; sin datos hace 2 s; se abandona en 1 s"), std::string::npos) << shown;
    for (const char* early : {"sin datos hace 0 s", "sin datos hace 1 s"})
        EXPECT_EQ(shown.find(early), std::string::npos) << shown;
}

INSTANTIATE_TEST_SUITE_P(Client, ProgressCountdown,
                         testing::Values(SilenceCase{"StopAndWait", "snw", "STOPANDWAIT"},
                                         SilenceCase{"SelectiveRepeat", "sr", "SELECTIVEREPEAT"}),
                         [](const auto& info) { return std::string(info.param.label); });

// With the file's size in the offer, the line shows the share of the file
// there is and the time the rest takes at the rate shown. What a continued
// download kept is there already (a chunk, here): only the chunk after it
// arrives, and one is missing either way.
struct ShareCase {
    const char* label;
    bool continued;
    std::string shown;  // once the chunk has arrived
};

class ProgressShare : public testing::TestWithParam<ShareCase> {};

TEST_P(ProgressShare, CountsWhatIsThereAndGivesTheTimeLeftForWhatIsMissing) {
    const auto& c = GetParam();
    constexpr std::uint32_t PROOF = 0x5EED1234;
    const auto [status, shown] = download_on_a_terminal(
        [&c](FakeServer& s) {
            auto hs = s.await_handshake();
            if (c.continued) {
                // As serve: the client's word asks for chunk 1 on, which
                // comes numbered 0 and showing the proof.
                s.send(ft::create_acceptance_packet({.proof = PROOF, .size = 3 * ft::MAX_PAYLOAD, .resume = true}),
                       hs.from);
                const ft::Proof proof = ft::Proof::of(PROOF);
                const ft::Datagram got = s.receive(5.0);
                const auto word = ft::parse_proven(got.data, proof, ft::Side::receiver);
                const auto asked = word ? ft::parse_request(word->payload) : std::nullopt;
                EXPECT_TRUE(asked && asked->start == ft::MAX_PAYLOAD) << "the word asks for no start at chunk 1";
                s.send(ft::build_packet(0, proof.tag, ft::FLAG_DATA, c1, proof.key), hs.from);
            } else {
                s.send(ft::create_acceptance_packet({.size = 2 * ft::MAX_PAYLOAD}), hs.from);
                s.play({{{ft::create_data_packet(0, c0)}, {0}}}, hs.from);
            }
            s.idle();
        },
        2.0, c.continued ? &c0 : nullptr);

    EXPECT_EQ(status, 1) << shown;
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    // Each time left is the missing chunk's bytes over the rate beside it,
    // rounded up to a second, the rate rounded as shown. Once the rate has
    // fallen in the silence after the chunk, the time is long enough that
    // counting the kept bytes as missing would show.
    const std::regex left_at(R"(a (\d+(?:\.\d)?) (B|KiB)/s, \d+\.\d s, quedan (?:(\d+) min )?(\d+) s)");
    constexpr double MISSING = ft::MAX_PAYLOAD;
    int long_enough = 0;
    std::vector<std::string> wrong;
    for (auto it = std::sregex_iterator(shown.begin(), shown.end(), left_at); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        const bool kib = m[2] == "KiB";
        const double rate = std::stod(m[1]) * (kib ? 1024 : 1);
        const double rounding = kib ? 0.05 * 1024 : 0.5;
        const double seconds = (m[3].matched ? 60 * std::stod(m[3]) : 0) + std::stod(m[4]);
        if (MISSING > seconds * (rate + rounding) + 1e-6 || MISSING <= (seconds - 1) * (rate - rounding) - 1e-6)
            wrong.push_back(m[0]);
        long_enough += seconds >= 5;
    }
    EXPECT_EQ(wrong, std::vector<std::string>{}) << "times left for other than " << MISSING << " bytes";
    EXPECT_GT(long_enough, 0) << shown;
}

INSTANTIATE_TEST_SUITE_P(Client, ProgressShare,
                         testing::Values(ShareCase{"OneChunkOfTwo", false, "Recibidos 1.4 KiB de 2.7 KiB (50 %) a "},
                                         ShareCase{"ContinuedAfterOneChunkOfThree", true,
                                                   "Recibidos 2.7 KiB de 4.1 KiB (67 %) a "}),
                         [](const auto& info) { return std::string(info.param.label); });

// What a terminal's rows hold once `shown` has been written to it: a carriage
// return goes back to the row's start, "\033[K" erases from there on.
std::vector<std::string> terminal_rows(const std::string& shown) {
    std::vector<std::string> rows(1);
    std::size_t column = 0;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown.compare(i, 3, "\033[K") == 0) {
            rows.back().resize(std::min(column, rows.back().size()));
            i += 2;
        } else if (shown[i] == '\r') {
            column = 0;
        } else if (shown[i] == '\n') {
            rows.emplace_back();
            column = 0;
        } else {
            std::string& row = rows.back();
            if (column < row.size())
                row[column] = shown[i];
            else
                row.push_back(shown[i]);
            ++column;
        }
    }
    return rows;
}

// While the handshake waits on a silent server, the terminal says whom it
// is trying and which attempt is under way, that the server said it was
// busy, and which retry of --retry runs; once the handshake ends, however
// it ends, the line is gone from the screen and log lines start on rows of
// their own. -q and -v show no such line, as they show no progress line.
struct ConnectingCase {
    const char* label;
    std::vector<std::string> args;
    const char* host;
    int silent;  // HANDSHAKEs left unanswered before the reply, if any
    enum { refused, accepted, unanswered } end;
    int shown;  // attempts the line names: 1 to `shown`
    int busy = 0;          // HANDSHAKEs refused as busy after the silent ones
    bool retried = false;  // --retry 1: the attempts once more, as its first retry
};

class Connecting : public testing::TestWithParam<ConnectingCase> {};

TEST_P(Connecting, TheLineNamesEachAttemptAndIsGoneAfterwards) {
    const auto& c = GetParam();
    if (std::string_view(c.host) == "::1" && !testing_support::has_ipv6_loopback())
        GTEST_SKIP() << testing_support::NO_IPV6_LOOPBACK;
    constexpr int ATTEMPTS = 3;
    TempDir tmp;
    const Bytes content = testing_support::random_bytes(3000, 5);
    FakeServer server(
        [&](FakeServer& s) {
            for (int i = 0; i < c.silent; ++i) s.await_handshake();
            for (int i = 0; i < c.busy; ++i)
                s.send(ft::create_error_packet("Servidor ocupado"), s.await_handshake().from);
            if (c.end == ConnectingCase::unanswered) s.idle();
            auto hs = s.await_handshake();
            if (c.end == ConnectingCase::refused) {
                s.send(ft::create_error_packet("No existe"), hs.from);
            } else {
                s.send(ft::create_ack_packet(0), hs.from);
                s.serve_file(field(hs.payload, 2), content, hs.from);
            }
            s.idle();
        },
        c.host);
    std::vector<std::string> args = with_target(c.args, server.port(), tmp.path().string(), "x");
    args.insert(args.end(), {"-H", c.host});
    testing_support::TerminalOnStderr terminal;
    const int status = testing_support::run_download(args, testing_support::limits([](auto& l) {
                                                         l.handshake_attempts = ATTEMPTS;
                                                         l.handshake_timeout = 0.2;
                                                         l.pause = [](double) {};
                                                     }),
                                                     terminal.stream());
    const std::string shown = terminal.text();
    server.finish();

    EXPECT_EQ(status, c.end == ConnectingCase::accepted ? 0 : 1) << shown;
    const std::string server_shown = ft::host_and_port(c.host, server.port());
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        std::string line = fmt::format("Conectando a {} (intento {}/{}", server_shown, attempt, ATTEMPTS);
        if (attempt - 1 > c.silent && attempt - 1 <= c.silent + c.busy) line += "; servidor ocupado";
        EXPECT_EQ(shown.find(line + ")") != std::string::npos, attempt <= c.shown) << line << "\n" << shown;
        if (c.retried) {
            EXPECT_NE(shown.find(line + "; reintento 1/1)"), std::string::npos) << line << "\n" << shown;
        }
    }
    if (c.shown == 0) {
        EXPECT_EQ(shown.find("Conectando"), std::string::npos) << shown;
    }
    const auto rows = terminal_rows(shown);
    for (const auto& row : rows) {
        EXPECT_EQ(row.find("Conectando"), std::string::npos) << "left on the screen: " << row;
        if (!row.empty()) {
            EXPECT_EQ(row.front(), '[') << "a log line continues the row " << row;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Client, Connecting,
    testing::Values(ConnectingCase{"RefusedAtTheThirdAttempt", {}, "127.0.0.1", 2, ConnectingCase::refused, 3},
                    ConnectingCase{"AcceptedAtTheSecondAttempt", {}, "127.0.0.1", 1, ConnectingCase::accepted, 2},
                    ConnectingCase{"Unanswered", {}, "127.0.0.1", 0, ConnectingCase::unanswered, 3},
                    ConnectingCase{"Ipv6InBrackets", {}, "::1", 1, ConnectingCase::refused, 2},
                    ConnectingCase{"QuietShowsNone", {"-q"}, "127.0.0.1", 1, ConnectingCase::refused, 0},
                    ConnectingCase{"VerboseShowsNone", {"-v"}, "127.0.0.1", 1, ConnectingCase::refused, 0},
                    ConnectingCase{"BusyTwiceThenAccepted", {}, "127.0.0.1", 0, ConnectingCase::accepted, 3, 2},
                    ConnectingCase{"SilentThenBusyThenRefused", {}, "127.0.0.1", 1, ConnectingCase::refused, 3, 1},
                    ConnectingCase{"RetriedAfterNoAnswer", {"--retry", "1"}, "127.0.0.1", 0,
                                   ConnectingCase::unanswered, 3, 0, true}),
    [](const auto& info) { return std::string(info.param.label); });

// What a terminal `width` columns wide shows once `shown` has been written
// to it, as terminal_rows reads it, and wrapping as a terminal does: a
// character past the last column starts the next row, so the rows a line too
// long took are there after it has been cleared.
std::vector<std::string> wrapped_rows(const std::string& shown, std::size_t width) {
    std::vector<std::vector<std::string>> rows(1);  // each row's characters
    std::size_t column = 0;
    for (std::size_t i = 0; i < shown.size();) {
        if (shown.compare(i, 3, "\033[K") == 0) {
            rows.back().resize(std::min(column, rows.back().size()));
            i += 3;
        } else if (shown[i] == '\r' || shown[i] == '\n') {
            if (shown[i] == '\n') rows.emplace_back();
            column = 0;
            ++i;
        } else {
            std::size_t size = 1;  // a character's UTF-8 bytes take one column
            while (i + size < shown.size() && (static_cast<unsigned char>(shown[i + size]) & 0xC0) == 0x80) ++size;
            if (column == width) {
                rows.emplace_back();
                column = 0;
            }
            auto& row = rows.back();
            if (row.size() <= column) row.resize(column + 1);
            row[column++] = shown.substr(i, size);
            i += size;
        }
    }
    std::vector<std::string> text;
    for (const auto& row : rows) {
        std::string joined;
        for (const auto& character : row) joined += character.empty() ? " " : character;
        text.push_back(joined);
    }
    return text;
}

std::size_t columns_in(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A server that offers the size of two chunks, sends one and falls silent
// for 20 s, on a clock that runs 16 times as fast as the real one (so the
// silence lasts 1.25 real seconds), watched on terminals of several widths.
// Every drawing of the line fits the terminal; once the silence is shown it
// stands where the time left stood, which the rate of a silent sender would
// make absurd; a time left is never negative nor beyond MAX_TIME_LEFT; and
// when the download ends nothing of the line is left on the screen.
class ProgressOnATerminal : public testing::TestWithParam<unsigned short> {};

TEST_P(ProgressOnATerminal, FitsShowsTheSilenceInsteadOfATimeAndLeavesNothing) {
    const std::size_t width = GetParam();
    TempDir tmp;
    FakeServer server([](FakeServer& s) {
        auto hs = s.await_handshake();
        s.send(ft::create_acceptance_packet({.size = 2 * ft::MAX_PAYLOAD}), hs.from);
        s.play({{{ft::create_data_packet(0, c0)}, {0}}}, hs.from);
        s.idle();
    });
    testing_support::TerminalOnStderr terminal(GetParam());
    const int status = testing_support::run_download(
        {"-r", "sr", "-p", std::to_string(server.port()), "-d", tmp.path().string(), "-n", "x"},
        testing_support::limits([](auto& l) {
            l.silence_limit = 20;
            l.clock = [] { return 16 * ft::monotonic_seconds(); };
        }),
        terminal.stream());
    const std::string shown = terminal.text();
    server.finish();

    EXPECT_EQ(status, 1) << shown;
    // Each drawing: what follows a clear, up to the next clear or line end.
    const std::string clear = "\r\033[K";
    std::vector<std::string> drawn;
    for (auto at = shown.find(clear); at != std::string::npos; at = shown.find(clear, at + 1)) {
        const auto from = at + clear.size();
        const std::string line = shown.substr(from, shown.find_first_of("\r\n", from) - from);
        if (line.rfind("Recibidos ", 0) == 0) drawn.push_back(line);
    }
    ASSERT_FALSE(drawn.empty()) << shown;
    const std::regex time_left(R"(quedan (?:(\d+) h (\d+) min|(\d+) min (\d+) s|(\d+) s)(?:$|[,;]))");
    int silent = 0;
    for (const auto& line : drawn) {
        EXPECT_LT(columns_in(line), width) << "wider than the terminal: " << line;
        const bool says_silence = line.find("; sin datos hace ") != std::string::npos;
        silent += says_silence;
        std::smatch m;
        if (!std::regex_search(line, m, time_left)) {
            EXPECT_EQ(line.find("quedan"), std::string::npos) << "a time left that is no time: " << line;
            continue;
        }
        EXPECT_FALSE(says_silence) << "a time left beside the silence: " << line;
        const auto number = [&m](int i) { return m[i].matched ? std::stod(m[i]) : 0.0; };
        const double seconds = 3600 * number(1) + 60 * number(2) + 60 * number(3) + number(4) + number(5);
        EXPECT_LE(seconds, app::MAX_TIME_LEFT) << line;
    }
    EXPECT_GT(silent, 0) << "the silence was never shown:\n" << shown;
    for (const auto& row : wrapped_rows(shown, width))
        for (const char* piece : {"Recibidos", "KiB", "quedan", "sin datos", "abandona"})
            EXPECT_EQ(row.find(piece), std::string::npos) << "left on the screen: " << row;
}

INSTANTIATE_TEST_SUITE_P(Client, ProgressOnATerminal, testing::Values(50, 80, 120),
                         [](const auto& info) { return std::to_string(info.param) + "Columns"; });

// ---------------------------------------------------------------------------
// The limits: what the program ships with, and the clock they are read on.

TEST(Limits, ShippedAreFiveAttemptsOfTwoSecondsAndTheProtocolsOwnSilence) {
    const app::DownloadLimits shipped = app::shipped_limits();
    EXPECT_EQ(shipped.handshake_attempts, 5);
    EXPECT_EQ(shipped.handshake_timeout, 2.0);
    EXPECT_FALSE(shipped.silence_limit.has_value());
    ASSERT_TRUE(shipped.clock);
    const double before = ft::monotonic_seconds();
    const double read = shipped.clock();
    EXPECT_LE(before, read);
    EXPECT_LE(read, ft::monotonic_seconds());
}

// A clock that moves by `step` seconds at each reading.
std::function<double()> stepping_clock(double step) {
    return [now = 0.0, step]() mutable { return now += step; };
}

// The handshake's deadlines are read on the limits' clock: one that jumps
// past each deadline at once ends every attempt without a real wait.
TEST(Limits, HandshakeAttemptsEndOnTheClock) {
    for (const int attempts : {1, 3, 5}) {
        SCOPED_TRACE(attempts);
        TempDir tmp;
        FakeServer server([](FakeServer& s) { s.idle(); });
        const auto start = std::chrono::steady_clock::now();
        const auto ran = testing_support::run_download(
            {"-v", "-p", std::to_string(server.port()), "-d", tmp.path().string(), "-n", "x"},
            testing_support::limits([&](auto& l) {
                l.handshake_attempts = attempts;
                l.handshake_timeout = 1000;
                l.clock = stepping_clock(1000);
            }));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(server.wait_until([&](const auto& seen) { return seen.size() == std::size_t(attempts); }));
        server.finish();

        EXPECT_EQ(ran.status, 1);
        EXPECT_LT(took, 10.0);  // far below one attempt's 1000 s
        EXPECT_EQ(server.handshakes().size(), std::size_t(attempts));
        std::vector<Line> want = {intro("x", "127.0.0.1", std::to_string(server.port())),
                                  "[INFO] DOWNLOAD - Destino: " + tmp.file("x")};
        for (int i = 1; i <= attempts; ++i) {
            want.push_back("[DEBUG] DOWNLOAD - HANDSHAKE intento " + std::to_string(i) + "/" + std::to_string(attempts));
            want.push_back("[DEBUG] DOWNLOAD - HANDSHAKE timeout, reintentando...");
        }
        want.push_back("[ERROR] DOWNLOAD - No se pudo conectar al servidor");
        expect_lines(ran.log, want);
    }
}

// The time reported is read on the limits' clock, at the start of the
// transfer and at its end.
TEST(Limits, ElapsedTimeIsReadOnTheClock) {
    TempDir tmp;
    FakeServer server([](FakeServer& s) {
        auto hs = s.await_handshake();
        s.send(ft::create_ack_packet(0), hs.from);
        s.serve_file("snw", c0, hs.from);
        s.idle();
    });
    const auto ran = testing_support::run_download(
        {"-p", std::to_string(server.port()), "-d", tmp.path().string(), "-n", "x"},
        testing_support::limits([](auto& l) {
            l.handshake_timeout = 100;  // past the clock's steps: the first attempt hears the acceptance
            l.clock = stepping_clock(1.25);
        }));
    server.finish();

    EXPECT_EQ(ran.status, 0) << ran.log;
    EXPECT_TRUE(has_line(ran.log, "[INFO] DOWNLOAD - Tiempo: 1.25 segundos")) << ran.log;
}

// ---------------------------------------------------------------------------
// The server's ERROR during the transfer.

struct ServerErrorCase {
    const char* label;
    std::vector<std::string> args;
    // What the server does once the HANDSHAKE is in; `other` is a second
    // socket of the server's, on another port.
    std::function<void(FakeServer&, const ft::Endpoint& client, ft::UdpSocket& other)> act;
    std::vector<Line> tail;  // the lines after the two INFO lines
    int status;
    Bytes file;
};

class ServerError : public testing::TestWithParam<ServerErrorCase> {};

TEST_P(ServerError, EndsTheDownloadKeepingThePrefix) {
    const auto& c = GetParam();
    TempDir tmp;
    FakeServer server([&](FakeServer& s) {
        auto hs = s.await_handshake();
        ft::UdpSocket other = bound_to("127.0.0.1");
        c.act(s, hs.from, other);
        s.idle();
    });
    const std::string port = std::to_string(server.port());
    Process p(DOWNLOAD_BIN, with_target(c.args, server.port(), tmp.path().string(), "x"));
    auto exit = p.wait(15s);
    server.finish();

    EXPECT_EQ(exit.status, c.status);
    std::vector<Line> want = {intro("x", "127.0.0.1", port), "[INFO] DOWNLOAD - Destino: " + tmp.file("x")};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    // A prefix stays under the partial name, and the last line says so; a
    // file that holds nothing is not kept.
    if (c.status != 0 && !c.file.empty())
        want.push_back(kept_line(tmp.file("x.part"), c.file.size()));
    expect_lines(p.out(), want);
    const std::string kept_at = tmp.file(c.status == 0 ? "x" : "x.part");
    if (c.status == 0 || !c.file.empty()) {
        EXPECT_EQ(testing_support::read_file(kept_at), c.file);
    } else {
        EXPECT_FALSE(fs::exists(kept_at));
    }
    EXPECT_EQ(fs::exists(tmp.file("x")), c.status == 0) << "the name holds only a complete file";
}

Bytes error_packet(std::string_view text) { return ft::build_packet(0, 0, ft::FLAG_ERROR, ft::as_bytes(text)); }

INSTANTIATE_TEST_SUITE_P(
    Client, ServerError,
    testing::Values(
        ServerErrorCase{"StopAndWaitAfterData",
                        {},
                        [](FakeServer& s, const ft::Endpoint& client, ft::UdpSocket&) {
                            s.send(ft::create_ack_packet(0), client);
                            s.play({{{ft::create_data_packet(0, c0)}, {0}}}, client);
                            s.send(error_packet("Servidor detenido"), client);
                        },
                        {"[ERROR] DOWNLOAD - Error del servidor: Servidor detenido"},
                        1,
                        c0},
        // Whoever accepted may end it before the first DATA, even from
        // another address than the one the HANDSHAKE went to (heard when the
        // user says the server answers from one).
        ServerErrorCase{"SelectiveRepeatBeforeDataFromTheAcceptor",
                        {"-r", "sr", "--any-server-port"},
                        [](FakeServer&, const ft::Endpoint& client, ft::UdpSocket& other) {
                            other.send_to(ft::create_ack_packet(0), client);
                            other.send_to(error_packet("No se pudo leer el archivo"), client);
                        },
                        {"[ERROR] DOWNLOAD - Error del servidor: No se pudo leer el archivo"},
                        1,
                        {}},
        ServerErrorCase{"SelectiveRepeatTextEscaped",
                        {"-r", "sr"},
                        [](FakeServer& s, const ft::Endpoint& client, ft::UdpSocket&) {
                            s.send(ft::create_ack_packet(0), client);
                            s.play({{{ft::create_data_packet(1, c1), ft::create_data_packet(0, c0)}, {1, 0}}}, client);
                            s.send(error_packet("disco\nlleno\x07 \xFF\xFE ñ"), client);
                        },
                        {"[ERROR] DOWNLOAD - Error del servidor: disco\\nlleno\\x07 \\xFF\\xFE ñ"},
                        1,
                        concat({&c0, &c1})},
        // Anyone else's ERROR is ignored like any stray datagram.
        ServerErrorCase{"StopAndWaitStrangerIgnored",
                        {},
                        [](FakeServer& s, const ft::Endpoint& client, ft::UdpSocket& other) {
                            s.send(ft::create_ack_packet(0), client);
                            other.send_to(error_packet("falso"), client);
                            s.play({{{ft::create_data_packet(0, c0)}, {0}}}, client);
                            other.send_to(error_packet("falso"), client);
                            s.play({{{ft::create_fin_packet()}, {0}}}, client);
                        },
                        {Line("[INFO] DOWNLOAD - Archivo recibido: ", R"(.* \(1400 bytes\))"), kTiempo},
                        0,
                        c0}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Datagrams from another host: a local user who reads the client's port can
// send it anything. Only the server's host is heard, so none of it reaches
// the file or ends the transfer, and it spends no handshake attempt.

struct StrangerCase {
    const char* label;
    std::string protocol;
    // What happens once the HANDSHAKE is in, up to the transfer: the server's
    // own acceptance included (through `s`, or `other`, a second socket of
    // the server's host), and the stranger's datagrams from 127.0.0.2.
    std::function<void(FakeServer& s, const ft::Endpoint& client, ft::UdpSocket& stranger, ft::UdpSocket& other)>
        act;
    bool from_other_port = false;  // the server sends the file from `other`
    std::vector<std::string> args = {};
};

class Stranger : public testing::TestWithParam<StrangerCase> {};

TEST_P(Stranger, ChangesNothing) {
    const auto& c = GetParam();
    TempDir tmp;
    const Bytes content = testing_support::random_bytes(30'000, 11);
    ft::UdpSocket stranger = bound_to("127.0.0.2");
    FakeServer server([&](FakeServer& s) {
        auto hs = s.await_handshake();
        ft::UdpSocket other = bound_to("127.0.0.1");
        c.act(s, hs.from, stranger, other);
        if (c.from_other_port) {
            send_file_from(other, c.protocol, content, hs.from);
        } else {
            s.serve_file(c.protocol, content, hs.from);
        }
        s.idle();
    });
    auto args = c.args;
    args.insert(args.end(), {"-v", "-r", c.protocol, "-p", std::to_string(server.port()), "-d", tmp.path().string(),
                             "-n", "x"});
    Process p(DOWNLOAD_BIN, args);
    auto exit = p.wait(15s);
    server.finish();

    EXPECT_EQ(exit.status, 0) << p.out();
    EXPECT_EQ(testing_support::read_file(tmp.file("x")), content);
    EXPECT_EQ(server.handshakes().size(), 1u) << p.out();  // no attempt spent
    expect_nothing_reached(stranger, server.client());
}

INSTANTIATE_TEST_SUITE_P(
    Client, Stranger,
    testing::Values(
        StrangerCase{"StopAndWaitFinDuringHandshake", "snw",
                     [](FakeServer& s, const ft::Endpoint& client, ft::UdpSocket& stranger, ft::UdpSocket&) {
                         stranger.send_to(ft::create_fin_packet(), client);
                         s.send(ft::create_ack_packet(0), client);
                     }},
        StrangerCase{"SelectiveRepeatDataAndFinDuringHandshake", "sr",
                     [](FakeServer& s, const ft::Endpoint& client, ft::UdpSocket& stranger, ft::UdpSocket&) {
                         stranger.send_to(ft::create_data_packet(0, evil), client);
                         stranger.send_to(ft::build_packet(1, 0, ft::FLAG_FIN), client);
                         s.send(ft::create_ack_packet(0), client);
                     }},
        // An ACK from it taken as the acceptance would lock the receiver
        // onto the stranger.
        StrangerCase{"SelectiveRepeatAckAndErrorDuringHandshake", "sr",
                     [](FakeServer& s, const ft::Endpoint& client, ft::UdpSocket& stranger, ft::UdpSocket&) {
                         stranger.send_to(ft::create_ack_packet(0), client);
                         stranger.send_to(ft::create_error_packet("falso"), client);
                         s.send(ft::create_ack_packet(0), client);
                     }},
        // Garbage from elsewhere is no reply: it spends no attempt.
        StrangerCase{"StopAndWaitGarbageDuringHandshake", "snw",
                     [](FakeServer& s, const ft::Endpoint& client, ft::UdpSocket& stranger, ft::UdpSocket&) {
                         for (int i = 0; i < 6; ++i) stranger.send_to(text("basura"), client);
                         s.send(ft::create_ack_packet(0), client);
                     }},
        StrangerCase{"StopAndWaitDataAndFinBeforeFirstData", "snw",
                     [](FakeServer& s, const ft::Endpoint& client, ft::UdpSocket& stranger, ft::UdpSocket&) {
                         s.send(ft::create_ack_packet(0), client);
                         stranger.send_to(ft::create_data_packet(0, evil), client);
                         stranger.send_to(ft::create_fin_packet(), client);
                         stranger.send_to(ft::create_error_packet("falso"), client);
                     }},
        StrangerCase{"SelectiveRepeatFinAndErrorBeforeFirstData", "sr",
                     [](FakeServer& s, const ft::Endpoint& client, ft::UdpSocket& stranger, ft::UdpSocket&) {
                         s.send(ft::create_ack_packet(0), client);
                         stranger.send_to(ft::build_packet(0, 0, ft::FLAG_FIN), client);
                         stranger.send_to(ft::create_error_packet("falso"), client);
                     }},
        // The server's host, from another port: still the server, when the
        // user says it answers from one.
        StrangerCase{"StopAndWaitServerAnswersFromAnotherPort", "snw",
                     [](FakeServer&, const ft::Endpoint& client, ft::UdpSocket&, ft::UdpSocket& other) {
                         other.send_to(ft::create_ack_packet(0), client);
                     },
                     true, {"--any-server-port"}},
        StrangerCase{"SelectiveRepeatServerAnswersFromAnotherPort", "sr",
                     [](FakeServer&, const ft::Endpoint& client, ft::UdpSocket&, ft::UdpSocket& other) {
                         other.send_to(ft::create_ack_packet(0), client);
                     },
                     true, {"--any-server-port"}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Nobody at the server's port: the kernel hears so by ICMP at the first
// HANDSHAKE, and the client need not spend five attempts finding out.

// A port of `host` with nothing bound to it.
std::uint16_t unused_port(const char* host) {
    const ft::Endpoint local = ft::Endpoint::from_ip(host, 0);
    ft::UdpSocket probe(local.family());
    probe.bind(local);
    return probe.local_endpoint().port();
}

struct NobodyCase {
    const char* label;
    const char* host;    // as given to -H
    const char* shown;   // as the ICMP's reporter is shown
    std::vector<std::string> args;
};

class NobodyThere : public testing::TestWithParam<NobodyCase> {};

TEST_P(NobodyThere, EndsAtTheFirstAttemptWithTheReason) {
    const auto& c = GetParam();
    if (std::string_view(c.shown) == "::1" && !testing_support::has_ipv6_loopback())
        GTEST_SKIP() << testing_support::NO_IPV6_LOOPBACK;
    TempDir tmp;
    const std::string port = std::to_string(unused_port(c.shown));
    auto args = c.args;
    args.insert(args.end(), {"-v", "-H", c.host, "-p", port, "-d", tmp.path().string(), "-n", "x"});
    Process p(DOWNLOAD_BIN, args);
    auto exit = p.wait(3s);  // five unanswered attempts would take 10 s

    EXPECT_EQ(exit.status, 1);
    const std::string host_port = ft::host_and_port(c.host, std::stol(port));
    expect_lines(p.out(), {"[INFO] DOWNLOAD - Iniciando download 'x' <- " + host_port,
                           "[INFO] DOWNLOAD - Destino: " + tmp.file("x"), "[DEBUG] DOWNLOAD - HANDSHAKE intento 1/5",
                           Line("[DEBUG] DOWNLOAD - Error ICMP del servidor: ", ".*"),
                           "[ERROR] DOWNLOAD - No se pudo conectar al servidor: nadie escucha en el puerto " + port +
                               " (ICMP de " + c.shown + ")"});
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

INSTANTIATE_TEST_SUITE_P(Client, NobodyThere,
                         testing::Values(NobodyCase{"StopAndWait", "127.0.0.1", "127.0.0.1", {}},
                                         NobodyCase{"SelectiveRepeat", "127.0.0.1", "127.0.0.1", {"-r", "sr"}},
                                         NobodyCase{"Ipv6", "::1", "::1", {}}),
                         [](const auto& info) { return std::string(info.param.label); });

// The server's port closes after its host has answered from another port
// (which the client was told to hear): the HANDSHAKE that a corrupt reply
// calls for brings an ICMP error, queued ahead of the acceptance. The
// acceptance wins.
TEST(NobodyThereLate, AReplyAlreadyQueuedWins) {
    TempDir tmp;
    const Bytes content = testing_support::random_bytes(20'000, 13);
    std::promise<pid_t> client;
    auto client_pid = client.get_future();
    FakeServer server([&](FakeServer& s) {
        auto hs = s.await_handshake();
        ft::UdpSocket other = bound_to("127.0.0.1");
        // Held, so that both replies are queued before it reads either.
        const pid_t pid = client_pid.get();
        ::kill(pid, SIGSTOP);
        s.send(corrupted(ft::create_ack_packet(0)), hs.from);
        other.send_to(ft::create_ack_packet(0), hs.from);
        s.close();
        ::kill(pid, SIGCONT);
        send_file_from(other, "sr", content, hs.from);
    });
    Process p(DOWNLOAD_BIN, {"--any-server-port", "-v", "-r", "sr", "-p", std::to_string(server.port()), "-d",
                             tmp.path().string(), "-n", "x"});
    client.set_value(p.pid());
    auto exit = p.wait(15s);
    server.finish();

    EXPECT_EQ(exit.status, 0) << p.out();
    EXPECT_EQ(testing_support::read_file(tmp.file("x")), content);
    EXPECT_TRUE(has_line(p.out(), "[DEBUG] DOWNLOAD - HANDSHAKE intento 2/5")) << p.out();
    EXPECT_TRUE(has_line(p.out(), "[DEBUG] DOWNLOAD - Error ICMP del servidor: nadie escucha en el puerto " +
                                      std::to_string(server.port()) + " (ICMP de 127.0.0.1)"))
        << p.out();
    EXPECT_TRUE(has_line(p.out(), "[DEBUG] DOWNLOAD - HANDSHAKE exitoso")) << p.out();
}

// An ICMP "port unreachable" written by hand: from `reporter`, to `client`,
// quoting a UDP datagram from `client` to `destination`. False when this
// process may not open a raw socket.
bool forge_port_unreachable(const char* reporter, const ft::Endpoint& client, const ft::Endpoint& destination) {
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return false;
    ft::FileDescriptor raw(fd);
    const ft::Endpoint from = ft::Endpoint::from_ipv4(reporter, 0);
    if (::bind(fd, from.sockaddr(), from.length()) != 0) throw ft::os_error(errno, "bind");
    auto put16 = [](Bytes& b, std::size_t at, std::uint16_t v) {
        b[at] = static_cast<std::uint8_t>(v >> 8);
        b[at + 1] = static_cast<std::uint8_t>(v);
    };
    auto put_address = [](Bytes& b, std::size_t at, const ft::Endpoint& e) {
        const auto& sa = *reinterpret_cast<const sockaddr_in*>(e.sockaddr());
        std::memcpy(&b[at], &sa.sin_addr, 4);
    };
    Bytes icmp(8 + 20 + 8, 0);
    icmp[0] = 3;  // destination unreachable
    icmp[1] = 3;  // port unreachable
    Bytes::size_type ip = 8, udp = 28;
    icmp[ip] = 0x45;
    put16(icmp, ip + 2, 20 + 8 + 12);
    icmp[ip + 8] = 64;
    icmp[ip + 9] = IPPROTO_UDP;
    put_address(icmp, ip + 12, client);
    put_address(icmp, ip + 16, destination);
    put16(icmp, udp, client.port());
    put16(icmp, udp + 2, destination.port());
    put16(icmp, udp + 4, 8 + 12);
    put16(icmp, 2, ft::checksum(icmp));
    if (::sendto(fd, icmp.data(), icmp.size(), 0, client.sockaddr(), client.length()) < 0)
        throw ft::os_error(errno, "sendto");
    return true;
}

struct ForeignIcmpCase {
    const char* label;
    const char* reporter;
    int port_offset;  // of the quoted destination from the server's port
};

class ForeignIcmp : public testing::TestWithParam<ForeignIcmpCase> {};

// Anyone who can reach the client can send it an ICMP error: only the
// server's host, about the server's address and port, is believed.
TEST_P(ForeignIcmp, DoesNotEndTheHandshake) {
    const auto& c = GetParam();
    TempDir tmp;
    const Bytes content = testing_support::random_bytes(5'000, 17);
    std::atomic<bool> skipped{false};
    FakeServer server([&](FakeServer& s) {
        auto hs = s.await_handshake();
        const ft::Endpoint quoted = ft::Endpoint::from_ipv4("127.0.0.1", static_cast<std::uint16_t>(s.port() + c.port_offset));
        if (!forge_port_unreachable(c.reporter, hs.from, quoted)) skipped = true;
        s.send(ft::create_ack_packet(0), hs.from);
        s.serve_file("snw", content, hs.from);
        s.idle();
    });
    const std::string port = std::to_string(server.port());
    Process p(DOWNLOAD_BIN, {"-v", "-p", port, "-d", tmp.path().string(), "-n", "x"});
    auto exit = p.wait(15s);
    server.finish();
    if (skipped) GTEST_SKIP() << "forging an ICMP error needs a raw socket (CAP_NET_RAW), which this process lacks";

    EXPECT_EQ(exit.status, 0) << p.out();
    EXPECT_EQ(testing_support::read_file(tmp.file("x")), content);
    EXPECT_EQ(server.handshakes().size(), 1u) << p.out();
    const std::string quoted = "127.0.0.1:" + std::to_string(server.port() + c.port_offset);
    EXPECT_TRUE(has_line(p.out(), "[DEBUG] DOWNLOAD - Error ICMP de " + std::string(c.reporter) + " sobre " + quoted +
                                      " descartado: no viene del servidor"))
        << p.out();
}

INSTANTIATE_TEST_SUITE_P(Client, ForeignIcmp,
                         testing::Values(ForeignIcmpCase{"FromAnotherHost", "127.0.0.2", 0},
                                         ForeignIcmpCase{"AboutAnotherPort", "127.0.0.1", 1}),
                         [](const auto& info) { return std::string(info.param.label); });

struct InterruptCase {
    const char* label;
    std::vector<std::string> args;
    bool transfer;  // false: the server never answers the HANDSHAKE
    bool quiet;
};

class Interrupt : public testing::TestWithParam<InterruptCase> {};

TEST_P(Interrupt, EndsWithStatusZeroKeepingWhatWasWritten) {
    const auto& c = GetParam();
    TempDir tmp;
    // Selective repeat: DATA 0, 1 and 3, then silence; 3 stays held.
    FakeServer server([&](FakeServer& s) {
        auto hs = s.await_handshake();
        if (c.transfer) {
            s.send(ft::create_ack_packet(0), hs.from);
            const std::pair<int, const Bytes*> gap[] = {{0, &c0}, {1, &c1}, {3, &c2}};
            for (auto [seq, chunk] : gap) s.send(ft::create_data_packet(seq, *chunk), hs.from);
        }
        s.idle();
    });
    const std::string port = std::to_string(server.port());
    Process p(DOWNLOAD_BIN, with_target(c.args, server.port(), tmp.path().string(), "x"));

    // Signal once the client is waiting: after its ACKs, or after its HANDSHAKE.
    const bool waiting = server.wait_until([&](const std::vector<Seen>& seen) {
        if (!c.transfer) return !seen.empty();
        std::set<std::uint16_t> acks;
        for (const auto& s : seen)
            if (s.packet && ft::is_ack(*s.packet)) acks.insert(s.packet->ack);
        return acks == std::set<std::uint16_t>{0, 1, 3};
    });
    ASSERT_TRUE(waiting) << p.out();
    p.send_signal(SIGINT);
    auto exit = p.wait(5s);
    server.finish();

    EXPECT_EQ(exit.status, 0);
    const Bytes kept = concat({&c0, &c1});
    if (c.quiet) {
        EXPECT_EQ(p.out(), "");
    } else {
        std::vector<Line> want = {intro("x", "127.0.0.1", port), "[INFO] DOWNLOAD - Destino: " + tmp.file("x"),
                                  "[INFO] DOWNLOAD - Download interrumpido"};
        if (c.transfer) want.push_back(kept_line(tmp.file("x.part"), kept.size()));
        expect_lines(p.out(), want);
    }
    if (c.transfer) {
        EXPECT_EQ(testing_support::read_file(tmp.file("x.part")), kept);
        EXPECT_FALSE(fs::exists(tmp.file("x"))) << "an incomplete file under the name";
    } else {
        EXPECT_TRUE(fs::is_empty(tmp.path()));
    }
    EXPECT_EQ(server.handshakes().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Client, Interrupt,
                         testing::Values(InterruptCase{"SelectiveRepeatSilent", {"-r", "sr"}, true, false},
                                         InterruptCase{"SelectiveRepeatSilentQuiet", {"-r", "sr", "-q"}, true, true},
                                         InterruptCase{"DuringHandshake", {}, false, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Asking again: a server that says it is busy is asked again within the
// handshake's own time, --retry starts over after a failure that another
// attempt may cure, and every address of a name is tried in turn.

const Bytes busy_refusal = ft::create_error_packet("Servidor ocupado");

// What each case below observes of the waits between attempts: the pause
// records them instead of sleeping, and the draws are nominal.
app::DownloadLimits retrying(std::vector<double>& pauses, const std::function<void(app::DownloadLimits&)>& more = {}) {
    return testing_support::limits([&](app::DownloadLimits& l) {
        l.handshake_attempts = 2;
        l.handshake_timeout = 0.05;
        l.silence_limit = 0.3;
        l.draw = [] { return 0.5; };
        l.pause = [&pauses](double seconds) { pauses.push_back(seconds); };
        if (more) more(l);
    });
}

// How many sockets asked: each attempt of --retry comes from a new one.
std::size_t sockets_that_asked(FakeServer& server) {
    std::set<ft::Endpoint> from;
    for (const auto& seen : server.seen())
        if (seen.packet && ft::is_handshake(*seen.packet)) from.insert(seen.from);
    return from.size();
}

// The server says it is busy to the first `busy` HANDSHAKEs: each is asked
// again once its attempt's wait is over, the waits doubling (the shortest
// draws here: 0.0375, 0.075, 0.15 and 0.3 s of a one-second handshake), not
// at once and not ended by the refusal.
struct BusyCase {
    const char* label;
    int busy;
    int status;
};

class BusyServer : public testing::TestWithParam<BusyCase> {};

TEST_P(BusyServer, IsAskedAgainAfterWaitsThatDouble) {
    const auto& c = GetParam();
    TempDir tmp;
    const Bytes content = testing_support::random_bytes(4000, 31);
    std::vector<std::chrono::steady_clock::time_point> asked;
    FakeServer server([&](FakeServer& s) {
        for (int i = 0; i < c.busy; ++i) {
            const auto hs = s.await_handshake();
            asked.push_back(std::chrono::steady_clock::now());
            s.send(busy_refusal, hs.from);
        }
        const auto hs = s.await_handshake();
        asked.push_back(std::chrono::steady_clock::now());
        s.send(ft::create_ack_packet(0), hs.from);
        s.serve_file("snw", content, hs.from);
        s.idle();
    });
    const auto ran = testing_support::run_download(with_target({}, server.port(), tmp.path().string(), "x"),
                                                   testing_support::limits([](auto& l) {
                                                       l.handshake_timeout = 0.2;
                                                       l.draw = [] { return 0.0; };
                                                   }));
    server.finish();

    EXPECT_EQ(ran.status, c.status) << ran.log;
    const std::size_t sent = std::min(c.busy + 1, 5);
    EXPECT_EQ(server.handshakes(), std::vector<std::string>(sent, "DOWNLOAD|x|stop_and_wait"));
    const double waits[] = {0.0375, 0.075, 0.15, 0.3};
    for (std::size_t i = 0; i + 1 < asked.size() && i < sent - 1; ++i) {
        const double gap = std::chrono::duration<double>(asked[i + 1] - asked[i]).count();
        EXPECT_GE(gap, waits[i] - 0.003) << "HANDSHAKE " << i + 2 << " went out before its wait was over";
    }
    if (c.status == 0) {
        EXPECT_EQ(testing_support::read_file(tmp.file("x")), content);
    } else {
        EXPECT_TRUE(fs::is_empty(tmp.path()));
        const auto got = testing_support::lines(ran.log);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), "[ERROR] DOWNLOAD - Error del servidor: Servidor ocupado");
    }
}

INSTANTIATE_TEST_SUITE_P(Client, BusyServer,
                         testing::Values(BusyCase{"FreeAtTheSecondAttempt", 1, 0},
                                         BusyCase{"FreeAtTheLastAttempt", 4, 0},
                                         BusyCase{"BusyThroughout", 5, 1}),
                         [](const auto& info) { return std::string(info.param.label); });

// --retry 2 after each way a download can fail: those that another attempt
// may cure start again from a new socket after 1 s, then 2 s; the others end
// at once, and so does Ctrl-C. The server hears whoever asked last.
const Bytes three_chunks = concat({&c0, &c1, &c2});

struct RetryCase {
    const char* label;
    FakeServer::Script script;  // none: nobody listens at the port
    int status;
    std::size_t sockets;  // that asked the server
    std::vector<double> pauses;
    std::string why;      // in the first retry's line
    bool stored = false;  // the whole file under its name
    bool interrupted_pause = false;  // Ctrl-C during the first wait between attempts
};

class Retried : public testing::TestWithParam<RetryCase> {};

TEST_P(Retried, OnlyWhatAnotherAttemptMayCure) {
    const auto& c = GetParam();
    TempDir tmp;
    ft::clear_interrupt();
    std::optional<FakeServer> server;
    if (c.script) server.emplace(c.script, "127.0.0.1", testing_support::ClientIs::latest);
    const std::uint16_t port = server ? server->port() : unused_port("127.0.0.1");
    std::vector<double> pauses;
    const auto ran = testing_support::run_download(
        with_target({"--retry", "2"}, port, tmp.path().string(), "x"), retrying(pauses, [&](app::DownloadLimits& l) {
            if (c.interrupted_pause)
                l.pause = [&pauses](double seconds) {
                    pauses.push_back(seconds);
                    throw ft::Interrupted{};  // as the shipped pause does at Ctrl-C
                };
        }));
    ft::clear_interrupt();
    if (server) server->finish();

    EXPECT_EQ(ran.status, c.status) << ran.log;
    EXPECT_EQ(pauses, c.pauses) << ran.log;
    if (server) {
        EXPECT_EQ(sockets_that_asked(*server), c.sockets) << ran.log;
    }
    if (!c.pauses.empty()) {
        EXPECT_TRUE(ran.log.find("[INFO] DOWNLOAD - Reintento 1/2 en 1.0 s: " + c.why) != std::string::npos)
            << ran.log;
    }
    if (c.stored) {
        EXPECT_EQ(testing_support::read_file(tmp.file("x")), three_chunks);
    } else {
        EXPECT_FALSE(fs::exists(tmp.file("x"))) << "an incomplete file under the name";
    }
}

// Accepts the latest HANDSHAKE and sends the three chunks.
void accept_and_send_three_chunks(FakeServer& s) {
    const auto hs = s.await_handshake();
    s.send(ft::create_ack_packet(0), hs.from);
    s.serve_file("snw", three_chunks, hs.from);
}

INSTANTIATE_TEST_SUITE_P(
    Client, Retried,
    testing::Values(
        RetryCase{"SilentServer", [](FakeServer& s) { s.idle(); }, 1, 3, {1.0, 2.0}, "el servidor no responde"},
        RetryCase{"NobodyListens", {}, 1, 0, {1.0, 2.0}, "nadie escucha en el puerto"},
        // Busy past the handshake's two attempts, then free.
        RetryCase{"BusyThenFree",
                  [](FakeServer& s) {
                      for (int i = 0; i < 2; ++i) s.send(busy_refusal, s.await_handshake().from);
                      accept_and_send_three_chunks(s);
                      s.idle();
                  },
                  0, 2, {1.0}, "servidor ocupado", true},
        // The server stops sending after a chunk: the next attempt, from a
        // server that offers no continuation, fetches the file whole.
        RetryCase{"ServerFallsSilentMidTransfer",
                  [](FakeServer& s) {
                      const auto hs = s.await_handshake();
                      s.send(ft::create_ack_packet(0), hs.from);
                      s.play({{{ft::create_data_packet(0, c0)}, {0}}}, hs.from);
                      accept_and_send_three_chunks(s);
                      s.idle();
                  },
                  0, 2, {1.0}, "el servidor dejó de enviar", true},
        RetryCase{"ServerStopsMidTransfer",
                  [](FakeServer& s) {
                      const auto hs = s.await_handshake();
                      s.send(ft::create_ack_packet(0), hs.from);
                      s.play({{{ft::create_data_packet(0, c0)}, {0}}}, hs.from);
                      s.send(ft::create_error_packet("Servidor detenido"), hs.from);
                      accept_and_send_three_chunks(s);
                      s.idle();
                  },
                  0, 2, {1.0}, "el servidor terminó la transferencia: Servidor detenido", true},
        RetryCase{"MissingFileEndsAtOnce",
                  [](FakeServer& s) {
                      s.send(ft::create_error_packet("Archivo no encontrado: x"), s.await_handshake().from);
                      s.idle();
                  },
                  1, 1, {}, ""},
        RetryCase{"InterruptedDuringTheHandshake",
                  [](FakeServer& s) {
                      s.await_handshake();
                      ft::request_interrupt();  // what Ctrl-C does, to this process's receives too
                      try {
                          s.idle();
                      } catch (const ft::Interrupted&) {
                      }
                  },
                  0, 1, {}, ""},
        RetryCase{"InterruptedBetweenAttempts", [](FakeServer& s) { s.idle(); }, 0, 1, {1.0},
                  "el servidor no responde", false, true}),
    [](const auto& info) { return std::string(info.param.label); });

// --retry-max-time: no retry begins past it, and the wait before the last one
// ends there. The clock here moves by the waits alone.
TEST(Retried, NoRetryBeginsPastTheMaxTime) {
    TempDir tmp;
    FakeServer server([](FakeServer& s) { s.idle(); }, "127.0.0.1", testing_support::ClientIs::latest);
    std::vector<double> pauses;
    double waited = 0;
    const auto ran = testing_support::run_download(
        with_target({"--retry", "5", "--retry-max-time", "3"}, server.port(), tmp.path().string(), "x"),
        retrying(pauses, [&](app::DownloadLimits& l) {
            l.clock = [&waited] { return waited; };
            l.pause = [&](double seconds) {
                pauses.push_back(seconds);
                waited += seconds;
            };
            l.handshake_attempts = 1;
        }));
    server.finish();

    EXPECT_EQ(ran.status, 1) << ran.log;
    // 1 s, then 2 s that end at the limit; none after.
    EXPECT_EQ(pauses, (std::vector<double>{1.0, 2.0})) << ran.log;
    EXPECT_EQ(sockets_that_asked(server), 3u);
}

// Standard output cannot take its bytes twice: it starts again only when
// nothing has reached it, and says why otherwise. The real program, with its
// own pause.
struct StdoutRetryCase {
    const char* label;
    bool chunk_first;  // a chunk reaches standard output before the server's ERROR
};

class StandardOutputRetried : public testing::TestWithParam<StdoutRetryCase> {};

TEST_P(StandardOutputRetried, StartsAgainOnlyBeforeItsFirstByte) {
    const auto& c = GetParam();
    FakeServer server(
        [&](FakeServer& s) {
            const auto hs = s.await_handshake();
            s.send(ft::create_ack_packet(0), hs.from);
            if (c.chunk_first) s.play({{{ft::create_data_packet(0, c0)}, {0}}}, hs.from);
            s.send(ft::create_error_packet("Servidor detenido"), hs.from);
            try {
                accept_and_send_three_chunks(s);
            } catch (const ft::ReceiveTimeout&) {
            }
            s.idle();
        },
        "127.0.0.1", testing_support::ClientIs::latest);
    Process p(DOWNLOAD_BIN, {"--retry", "1", "-p", std::to_string(server.port()), "-o", "-", "-n", "x"});
    auto exit = p.wait(15s);
    server.finish();

    const std::string out = p.out();
    if (c.chunk_first) {
        EXPECT_EQ(exit.status, 1) << p.err();
        EXPECT_EQ(Bytes(out.begin(), out.end()), c0);
        EXPECT_EQ(sockets_that_asked(server), 1u);
        EXPECT_TRUE(has_line(p.err(), "[ERROR] DOWNLOAD - No se reintenta: la salida estándar ya recibió 1400 bytes"))
            << p.err();
    } else {
        EXPECT_EQ(exit.status, 0) << p.err();
        EXPECT_EQ(Bytes(out.begin(), out.end()), three_chunks);
        EXPECT_EQ(sockets_that_asked(server), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Client, StandardOutputRetried,
                         testing::Values(StdoutRetryCase{"NothingWrittenYet", false},
                                         StdoutRetryCase{"AChunkWritten", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// A name with two addresses, in the order its lookup gives them (a resolver
// of the test's here): the first does not answer the handshake, silent or
// with nobody listening, and the second is tried; the terminal's line and a
// log line name each. -4 and -6 reach the lookup.
struct AddressCase {
    const char* label;
    std::vector<std::string> args;
    bool first_silent;  // a socket there that answers nothing; otherwise nobody listens
    bool server;        // the server listens at the second address; otherwise nobody does
    int family;         // what the lookup is asked for
};

class EveryAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(EveryAddress, TriedInTurnUntilOneAnswers) {
    const auto& c = GetParam();
    TempDir tmp;
    const Bytes content = testing_support::random_bytes(5000, 37);
    std::optional<FakeServer> server;
    if (c.server)
        server.emplace([&](FakeServer& s) {
            const auto hs = s.await_handshake();
            s.send(ft::create_ack_packet(0), hs.from);
            s.serve_file("snw", content, hs.from);
            s.idle();
        });
    const std::uint16_t port = server ? server->port() : unused_port("127.0.0.1");
    std::optional<ft::UdpSocket> silent;
    if (c.first_silent) {
        silent.emplace();
        silent->bind(ft::Endpoint::from_ipv4("127.0.0.2", port));
    }
    const ft::Endpoint first = ft::Endpoint::from_ipv4("127.0.0.2", port);
    const ft::Endpoint second = ft::Endpoint::from_ipv4("127.0.0.1", port);
    std::vector<std::string> lookups;
    testing_support::TerminalOnStderr terminal;
    auto args = c.args;
    args.insert(args.end(),
                {"-H", "servidor.prueba", "-p", std::to_string(port), "-d", tmp.path().string(), "-n", "x"});
    const auto lookup = [&](std::string_view host, long p, int family) {
        lookups.push_back(fmt::format("{}:{}/{}", host, p, family));
        return std::vector<ft::Endpoint>{first, second};
    };
    const int status = testing_support::run_download(args, testing_support::limits([&](app::DownloadLimits& l) {
                                                         l.handshake_attempts = 2;
                                                         l.handshake_timeout = 0.05;
                                                         l.resolve = lookup;
                                                     }),
                                                     terminal.stream());
    const std::string shown = terminal.text();
    if (server) server->finish();

    EXPECT_EQ(lookups, std::vector<std::string>{fmt::format("servidor.prueba:{}/{}", port, c.family)});
    const std::string asked = fmt::format("servidor.prueba:{}", port);
    for (const auto& at : {first, second})
        EXPECT_NE(shown.find(fmt::format("Conectando a {} en {} (intento 1/2)", asked, at.to_string())),
                  std::string::npos)
            << shown;
    const std::string why =
        c.first_silent ? "no responde" : fmt::format("nadie escucha en el puerto {} (ICMP de 127.0.0.2)", port);
    EXPECT_NE(shown.find(fmt::format("[INFO] DOWNLOAD - No se pudo conectar a {}: {}; se prueba {}", first.to_string(),
                                     why, second.to_string())),
              std::string::npos)
        << shown;
    if (c.first_silent) {
        // Both attempts went to the first address before the second was tried.
        std::array<std::uint8_t, 64> buf;
        int handshakes = 0;
        try {
            for (;;) {
                silent->receive(buf, 0.001);
                ++handshakes;
            }
        } catch (const ft::ReceiveTimeout&) {
        }
        EXPECT_EQ(handshakes, 2);
    }
    if (c.server) {
        EXPECT_EQ(status, 0) << shown;
        EXPECT_EQ(testing_support::read_file(tmp.file("x")), content);
    } else {
        EXPECT_EQ(status, 1) << shown;
        const std::string last = fmt::format(
            "[ERROR] DOWNLOAD - No se pudo conectar al servidor: nadie escucha en el puerto {} (ICMP de 127.0.0.1)", port);
        EXPECT_NE(shown.find(last), std::string::npos) << shown;
    }
}

INSTANTIATE_TEST_SUITE_P(Client, EveryAddress,
                         testing::Values(AddressCase{"FirstSilent", {}, true, true, AF_UNSPEC},
                                         AddressCase{"NobodyAtTheFirst", {}, false, true, AF_UNSPEC},
                                         AddressCase{"NobodyAtEither", {}, false, false, AF_UNSPEC},
                                         AddressCase{"FamilyReachesTheLookup", {"-4"}, true, true, AF_INET}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
