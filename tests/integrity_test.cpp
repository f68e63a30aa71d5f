// A download checked as a whole and continued: serve and download end to
// end through the relay, and download against fake servers that offer
// nothing or only the size. What the checksum cannot see, the digest must;
// what a continued download keeps, it must not fetch again.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ft/digest.hpp"
#include "ft/packet.hpp"
#include "support/fake_server.hpp"
#include "support/in_process.hpp"
#include "support/process.hpp"
#include "support/relay.hpp"
#include "support/serve_process.hpp"
#include "support/temp_dir.hpp"

using namespace testing_support;

namespace {

std::string sha256_hex(const ft::Bytes& data) {
    ft::Sha256 sha;
    sha.update(data);
    return ft::to_hex(sha.finish());
}

bool has_line(const std::string& out, const std::string& line) {
    for (const auto& l : lines(out))
        if (l == line) return true;
    return false;
}

ft::Bytes prefix(const ft::Bytes& content, std::size_t size) {
    return ft::Bytes(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(size));
}

std::size_t chunks_in(std::size_t bytes) { return (bytes + ft::MAX_PAYLOAD - 1) / ft::MAX_PAYLOAD; }

// A fake server that accepts with `offer` (nothing: today's bare ACK) and
// sends `content` with the library's sender for `protocol`.
FakeServer::Script sends(const ft::Bytes& content, std::string protocol, std::optional<ft::Offer> offer = {}) {
    return [&content, protocol, offer](FakeServer& s) {
        auto hs = s.await_handshake();
        s.send(offer ? ft::create_acceptance_packet(*offer) : ft::create_ack_packet(0), hs.from);
        s.serve_file(protocol, content, hs.from);
        s.idle();
    };
}

// A relay to `server_port` with `change` applied.
RelayConfig relay_to(std::uint16_t server_port, const std::function<void(RelayConfig&)>& change = {}) {
    RelayConfig config;
    config.server_port = server_port;
    if (change) change(config);
    return config;
}

app::DownloadLimits short_silence() {
    return limits([](app::DownloadLimits& l) { l.silence_limit = 0.5; });
}

template <typename Case>
    requires requires(const Case& c) { c.label; }
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.label;
}

// ---------------------------------------------------------------------------
// Two aligned 16-bit words of one DATA payload swapped on the way: the
// checksum stays valid and the receiver stores the wrong bytes. The digest
// in serve's FIN tells, and the download fails naming both digests,
// keeping the file for a look.

class SwappedWords : public testing::TestWithParam<const char*> {};

TEST_P(SwappedWords, FailTheDownloadNamingBothDigests) {
    const std::string protocol = GetParam();
    TempDir served, dst;
    const ft::Bytes content = random_bytes(200'000, 7);
    // Chunk 1, the first DATA numbered 1, must change when its words swap.
    constexpr std::size_t at = ft::MAX_PAYLOAD + 1;
    ASSERT_FALSE(content[at] == content[at + 2] && content[at + 1] == content[at + 3]);
    write_file(served.file("f"), content);
    ServeProcess server(served.path().string());
    Relay relay(relay_to(server.port(), [](RelayConfig& r) { r.swap_words_in_data = 1; }));

    const Ran ran = run_download({"-r", protocol, "-p", std::to_string(relay.port()), "-d", dst.path().string(),
                                  "-n", "f"},
                                 limits([](auto&) {}));
    relay.stop();

    EXPECT_EQ(relay.to_client().swapped, 1) << ran.log;
    const ft::Bytes stored = read_file(dst.file("f"));
    ASSERT_EQ(stored.size(), content.size());
    EXPECT_NE(stored, content) << "the swap never reached the file";
    EXPECT_EQ(ran.status, 1) << ran.log;
    EXPECT_TRUE(has_line(ran.log, "[ERROR] DOWNLOAD - Error: el archivo recibido no coincide con el SHA-256 del "
                                  "servidor: " +
                                      sha256_hex(content) + " (servidor), " + sha256_hex(stored) + " (recibido)"))
        << ran.log;
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, SwappedWords, testing::Values("snw", "sr"));

// ---------------------------------------------------------------------------
// --sha256: the user's digest, checked against any server, one that offers
// nothing included.

struct UserDigestCase {
    const char* label;
    const char* protocol;
    bool serve;  // serve itself; otherwise a fake server that offers nothing
    bool right;
};

class UserDigest : public testing::TestWithParam<UserDigestCase> {};

TEST_P(UserDigest, DecidesTheStatus) {
    const auto& c = GetParam();
    TempDir served, dst;
    const ft::Bytes content = random_bytes(50'000, 9);
    write_file(served.file("f"), content);
    std::optional<ServeProcess> real;
    std::optional<FakeServer> fake;
    std::uint16_t port;
    if (c.serve) {
        real.emplace(served.path().string());
        port = real->port();
    } else {
        fake.emplace(sends(content, c.protocol));
        port = fake->port();
    }
    const std::string right = sha256_hex(content);
    const std::string given = c.right ? right : sha256_hex(prefix(content, 1));

    const Ran ran = run_download({"-v", "-r", c.protocol, "--sha256", given, "-p", std::to_string(port), "-d",
                                  dst.path().string(), "-n", "f"},
                                 limits([](auto&) {}));

    EXPECT_EQ(read_file(dst.file("f")), content);
    EXPECT_EQ(ran.status, c.right ? 0 : 1) << ran.log;
    EXPECT_EQ(has_line(ran.log, "[DEBUG] DOWNLOAD - Archivo verificado con --sha256"), c.right) << ran.log;
    EXPECT_EQ(has_line(ran.log, "[ERROR] DOWNLOAD - Error: el archivo recibido no coincide con --sha256: " + given +
                                    " (esperado), " + right + " (recibido)"),
              !c.right)
        << ran.log;
    // serve's own digest agrees with the file either way.
    EXPECT_EQ(has_line(ran.log, "[DEBUG] DOWNLOAD - Archivo verificado con el SHA-256 del servidor"), c.serve)
        << ran.log;
}

INSTANTIATE_TEST_SUITE_P(
    Client, UserDigest,
    testing::Values(UserDigestCase{"ServeRightStopAndWait", "snw", true, true},
                    UserDigestCase{"ServeWrongSelectiveRepeat", "sr", true, false},
                    UserDigestCase{"OffersNothingRightSelectiveRepeat", "sr", false, true},
                    UserDigestCase{"OffersNothingWrongStopAndWait", "snw", false, false}),
    [](const auto& info) { return std::string(info.param.label); });

// Without a digest from anywhere, -v says the file went unverified; a size
// other than the one offered fails the download.
TEST(OfferedSize, ADifferentSizeFailsTheDownload) {
    TempDir dst;
    const ft::Bytes content = random_bytes(5'000, 3);
    for (const std::uint64_t offered : {std::uint64_t{content.size()}, std::uint64_t{content.size() + 1}}) {
        SCOPED_TRACE(offered);
        FakeServer server(sends(content, "sr", ft::Offer{.size = offered}));
        const Ran ran = run_download(
            {"-v", "-r", "sr", "-p", std::to_string(server.port()), "-d", dst.path().string(), "-n", "f"},
            limits([](auto&) {}));
        const bool same = offered == content.size();
        EXPECT_EQ(read_file(dst.file("f")), content);
        EXPECT_EQ(ran.status, same ? 0 : 1) << ran.log;
        EXPECT_EQ(has_line(ran.log, "[ERROR] DOWNLOAD - Error: el archivo recibido no coincide: 5000 bytes, el "
                                    "servidor anunció 5001"),
                  !same)
            << ran.log;
        EXPECT_TRUE(has_line(ran.log, "[DEBUG] DOWNLOAD - Archivo sin verificar: el servidor no ofrece resumen"))
            << ran.log;
    }
}

// ---------------------------------------------------------------------------
// A file that grows while it is served (a log being written): serve sends
// the size its offer announced, from the descriptor it opened, and the
// download ends whole. The writer appends a few bytes every few
// microseconds from before the first request to after the last download,
// and each of several downloads gives the growth another chance to fall
// between the offer and the first read, a window of microseconds.

class GrowingFile : public testing::TestWithParam<const char*> {};

TEST_P(GrowingFile, DownloadsTheSizeAnnounced) {
    TempDir served, dst;
    const ft::Bytes start = random_bytes(300'000, 11);
    write_file(served.file("log"), start);
    ServeProcess server(served.path().string());

    std::atomic<bool> stop{false}, growing{false};
    std::thread writer([&] {
        const int fd = ::open(served.file("log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const ft::Bytes line = random_bytes(64, 12);
        constexpr std::size_t LIMIT = 32 << 20;  // 8 MB/s for 4 s at most
        auto next = std::chrono::steady_clock::now();
        for (std::size_t grown = 0; fd >= 0 && !stop && grown < LIMIT; grown += line.size()) {
            if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
            growing = true;
            next += std::chrono::microseconds(8);
            while (std::chrono::steady_clock::now() < next) std::this_thread::yield();
        }
        growing = true;  // or failed: the test goes on, and finds the file did not grow
        if (fd >= 0) ::close(fd);
    });
    // Growing from before the first request on.
    while (!growing) std::this_thread::yield();
    std::vector<Ran> runs;
    for (int i = 0; i < 8; ++i)
        runs.push_back(run_download({"-r", GetParam(), "-p", std::to_string(server.port()), "-n", "log", "-o",
                                     dst.file("log" + std::to_string(i))},
                                    limits([](auto&) {})));
    stop = true;
    writer.join();

    const ft::Bytes now = read_file(served.file("log"));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[i].status, 0) << runs[i].log;
        const ft::Bytes got = read_file(dst.file("log" + std::to_string(i)));
        EXPECT_GT(got.size(), start.size()) << "the file did not grow before it was offered";
        ASSERT_LE(got.size(), now.size());
        EXPECT_TRUE(got == prefix(now, got.size())) << "not the served file's first " << got.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, GrowingFile, testing::Values("snw", "sr"));

// ---------------------------------------------------------------------------
// -c: what an earlier download left, kept in whole chunks, and only the rest
// fetched. Each case leaves the destination as an interrupted download (or
// someone) did, then continues through a relay that counts the DATA.

constexpr std::size_t FILE_SIZE = 300 * ft::MAX_PAYLOAD + 333;

struct ResumeCase {
    const char* label;
    const char* protocol;
    // The server datagrams a first download gets before the network goes
    // silent, or -1 for none: `planted` is at the destination instead.
    long interrupt_after;
    std::function<ft::Bytes(const ft::Bytes& content)> planted;
    bool continues = true;  // false: downloaded whole, with `line`
    std::string line = {};
    bool same_file = true;  // false: the kept bytes were not the server's
};

class Resume : public testing::TestWithParam<ResumeCase> {};

TEST_P(Resume, FetchesOnlyWhatIsMissing) {
    const auto& c = GetParam();
    TempDir served, dst;
    const ft::Bytes content = random_bytes(FILE_SIZE, 17);
    write_file(served.file("f"), content);
    // A server of its own: an interrupted transfer holds its slot a while.
    ServeProcess server(served.path().string());
    const auto args = [&](std::uint16_t port) {
        return std::vector<std::string>{"-c", "-r", c.protocol, "-p", std::to_string(port), "-d",
                                        dst.path().string(), "-n", "f"};
    };
    if (c.interrupt_after >= 0) {
        Relay cut(relay_to(server.port(), [&](RelayConfig& r) { r.cut_after = c.interrupt_after; }));
        const Ran first = run_download(args(cut.port()), short_silence());
        ASSERT_EQ(first.status, 1) << first.log;
        ASSERT_GT(read_file(dst.file("f")).size(), 0u) << "nothing arrived before the interruption";
    } else {
        write_file(dst.file("f"), c.planted(content));
    }
    const ft::Bytes before = read_file(dst.file("f"));
    ASSERT_LT(before.size(), content.size() + (c.continues ? 0 : 100));
    const std::size_t kept = c.continues ? before.size() / ft::MAX_PAYLOAD * ft::MAX_PAYLOAD : 0;

    Relay counting(relay_to(server.port()));
    const Ran ran = run_download(args(counting.port()), limits([](auto&) {}));
    counting.stop();

    const ft::Bytes after = read_file(dst.file("f"));
    EXPECT_EQ(ran.status, c.same_file ? 0 : 1) << ran.log;
    EXPECT_EQ(after == content, c.same_file);
    EXPECT_EQ(after.size(), content.size());
    if (!c.same_file) {
        EXPECT_TRUE(has_line(ran.log, "[ERROR] DOWNLOAD - Error: el archivo recibido no coincide con el SHA-256 del "
                                      "servidor: " +
                                          sha256_hex(content) + " (servidor), " + sha256_hex(after) + " (recibido)"))
            << ran.log;
    }
    if (c.continues) {
        EXPECT_TRUE(has_line(ran.log, "[INFO] DOWNLOAD - Se continúa desde el byte " + std::to_string(kept)))
            << ran.log;
    } else {
        EXPECT_TRUE(has_line(ran.log, "[INFO] DOWNLOAD - " + c.line)) << ran.log;
    }
    // The chunks missing and nothing else, but for chunk 0 in the DATA that
    // serve sent before it heard the word. Resends add copies, never chunks.
    const long missing = static_cast<long>(chunks_in(FILE_SIZE - kept));
    EXPECT_EQ(counting.to_client().data_payloads, missing + (kept > 0 ? 1 : 0)) << describe(counting.to_client());
    EXPECT_GE(counting.to_client().data, missing) << describe(counting.to_client());
}

INSTANTIATE_TEST_SUITE_P(
    Client, Resume,
    testing::Values(
        // The network falls silent with a window on the way.
        ResumeCase{"SelectiveRepeatInterruptedMidWindow", "sr", 60, {}},
        ResumeCase{"StopAndWaitInterrupted", "snw", 40, {}},
        ResumeCase{"OnAChunkBoundary", "sr", -1, [](const ft::Bytes& c) { return prefix(c, 120 * ft::MAX_PAYLOAD); }},
        // The partial tail is cut and fetched again.
        ResumeCase{"PartialTailStopAndWait", "snw", -1,
                   [](const ft::Bytes& c) { return prefix(c, 250 * ft::MAX_PAYLOAD + 700); }},
        ResumeCase{"PartialTailSelectiveRepeat", "sr", -1,
                   [](const ft::Bytes& c) { return prefix(c, 7 * ft::MAX_PAYLOAD + 1); }},
        // All whole chunks there: only the tail comes.
        ResumeCase{"AllButTheTail", "sr", -1, [](const ft::Bytes& c) { return prefix(c, FILE_SIZE - 1); }},
        // Someone else's bytes where the prefix should be: the digest of the
        // whole file tells.
        ResumeCase{"KeptBytesThatDiffer", "snw", -1,
                   [](const ft::Bytes& c) {
                       ft::Bytes p = prefix(c, 100 * ft::MAX_PAYLOAD);
                       p[4242] ^= 0x20;
                       return p;
                   },
                   true, "", false},
        ResumeCase{"LargerThanTheServers", "sr", -1,
                   [](const ft::Bytes& c) {
                       ft::Bytes p = c;
                       p.insert(p.end(), 50, 'x');
                       return p;
                   },
                   false, "El archivo local es mayor que el del servidor; se descarga entero"}),
    [](const auto& info) { return std::string(info.param.label); });

// -c against a server that offers nothing: the whole file, and one line
// that says so.
TEST(ResumeRefused, AServerThatOffersNothingSendsTheWholeFile) {
    TempDir dst;
    const ft::Bytes content = random_bytes(20 * ft::MAX_PAYLOAD + 5, 21);
    write_file(dst.file("f"), prefix(content, 10 * ft::MAX_PAYLOAD + 3));
    FakeServer server(sends(content, "sr"));
    const Ran ran = run_download({"-c", "-r", "sr", "-p", std::to_string(server.port()), "-d", dst.path().string(),
                                  "-n", "f"},
                                 limits([](auto&) {}));
    EXPECT_EQ(ran.status, 0) << ran.log;
    EXPECT_EQ(read_file(dst.file("f")), content);
    EXPECT_TRUE(has_line(ran.log, "[INFO] DOWNLOAD - El servidor no permite continuar; se descarga entero")) << ran.log;
}

}  // namespace
