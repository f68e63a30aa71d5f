// A download checked as a whole and continued: serve and download end to
// end through the relay, and download against fake servers that offer
// nothing or only the size. What the checksum cannot see, the digest must;
// what a continued download keeps, it must not fetch again.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "download.hpp"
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

std::string hex_of(ft::DigestKind kind, const ft::Bytes& data) {
    ft::Hasher hash(kind);
    hash.update(data);
    return ft::to_hex(hash.finish());
}

std::string sha256_hex(const ft::Bytes& data) { return hex_of(ft::DigestKind::sha256, data); }
std::string xxh3_hex(const ft::Bytes& data) { return hex_of(ft::DigestKind::xxh3_128, data); }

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
        s.serve_file(protocol, content, hs.from, offer.value_or(ft::Offer{}));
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

// The mode a file created now gets: 0666 less the umask.
mode_t umask_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A download that ended whole: the file under its name with the mode the
// umask gives, and nothing left under the partial name.
void expect_complete(const TempDir& dst, const std::string& name, const ft::Bytes& content) {
    EXPECT_EQ(read_file(dst.file(name)), content);
    EXPECT_EQ(mode_of(dst.file(name)), umask_mode());
    EXPECT_FALSE(std::filesystem::exists(dst.file(name + ".part")));
}

// A download whose file failed its check: nothing under the name, the file
// read-only under the partial name (which -c then does not continue), and
// the last line says so. Returns what the partial name holds.
ft::Bytes expect_mismatch_kept(const Ran& ran, const TempDir& dst, const std::string& name) {
    EXPECT_FALSE(std::filesystem::exists(dst.file(name))) << "a file that failed its check under the name";
    const std::string part = dst.file(name + ".part");
    EXPECT_EQ(mode_of(part), mode_t{0400});
    const ft::Bytes kept = read_file(part);
    const auto got = lines(ran.log);
    EXPECT_TRUE(!got.empty() && got.back() == "[INFO] DOWNLOAD - Se conservan " + std::to_string(kept.size()) +
                                                   " bytes en '" + part +
                                                   "', que no coinciden; con -c se descarga entero de nuevo")
        << ran.log;
    return kept;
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
// keeping the file for a look under the partial name, never under the name.

// The digest serve sends is the cheap one unless the user gave a SHA-256 to
// compare with: then serve's is a SHA-256 too, and both checks fail.
struct SwapCase {
    const char* label;
    const char* protocol;
    bool user_sha256;
};

class SwappedWords : public testing::TestWithParam<SwapCase> {};

TEST_P(SwappedWords, FailTheDownloadNamingBothDigests) {
    const SwapCase& c = GetParam();
    TempDir served, dst;
    const ft::Bytes content = random_bytes(200'000, 7);
    // Chunk 1, the first DATA numbered 1, must change when its words swap.
    constexpr std::size_t at = ft::MAX_PAYLOAD + 1;
    ASSERT_FALSE(content[at] == content[at + 2] && content[at + 1] == content[at + 3]);
    write_file(served.file("f"), content);
    ServeProcess server(served.path().string());
    Relay relay(relay_to(server.port(), [](RelayConfig& r) { r.swap_words_in_data = 1; }));

    std::vector<std::string> args = {"-r", c.protocol, "-p", std::to_string(relay.port()), "-d", dst.path().string(),
                                     "-n", "f"};
    if (c.user_sha256) args.insert(args.end(), {"--sha256", sha256_hex(content)});
    const Ran ran = run_download(args, limits([](auto&) {}));
    relay.stop();

    EXPECT_EQ(relay.to_client().swapped, 1) << ran.log;
    const ft::Bytes stored = expect_mismatch_kept(ran, dst, "f");
    ASSERT_EQ(stored.size(), content.size());
    EXPECT_NE(stored, content) << "the swap never reached the file";
    EXPECT_EQ(ran.status, 1) << ran.log;
    const ft::DigestKind kind = c.user_sha256 ? ft::DigestKind::sha256 : ft::DigestKind::xxh3_128;
    EXPECT_TRUE(has_line(ran.log, "[ERROR] DOWNLOAD - Error: el archivo recibido no coincide con el " +
                                      std::string(ft::digest_name(kind)) + " del servidor: " + hex_of(kind, content) +
                                      " (servidor), " + hex_of(kind, stored) + " (recibido)"))
        << ran.log;
    EXPECT_EQ(has_line(ran.log, "[ERROR] DOWNLOAD - Error: el archivo recibido no coincide con --sha256: " +
                                    sha256_hex(content) + " (esperado), " + sha256_hex(stored) + " (recibido)"),
              c.user_sha256)
        << ran.log;
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, SwappedWords,
                         testing::Values(SwapCase{"StopAndWait", "snw", false},
                                         SwapCase{"SelectiveRepeat", "sr", false},
                                         SwapCase{"SelectiveRepeatWithTheUsersSha256", "sr", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// --sha256: the user's digest, checked against any server, one that offers
// nothing included. A file that matches takes its name and the mode the
// umask gives; one that does not is never reported received.

struct UserDigestCase {
    const char* label;
    const char* protocol;
    bool serve;  // serve itself; otherwise a fake server that offers nothing
    bool right;
};

class UserDigest : public testing::TestWithParam<UserDigestCase> {};

TEST_P(UserDigest, DecidesTheStatus) {
    const auto& c = GetParam();
    // A mask other than the usual one, so that the mode the file ends with
    // shows it was given by the mask and not left as it was written.
    const mode_t mask = ::umask(027);
    struct Restore {
        mode_t mask;
        ~Restore() { ::umask(mask); }
    } restore{mask};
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

    if (c.right) {
        expect_complete(dst, "f", content);
    } else {
        EXPECT_EQ(expect_mismatch_kept(ran, dst, "f"), content);
        EXPECT_FALSE(has_line(ran.log, "[INFO] DOWNLOAD - Archivo recibido: " + dst.file("f") + " (50000 bytes)"))
            << ran.log;
    }
    EXPECT_EQ(ran.status, c.right ? 0 : 1) << ran.log;
    ASSERT_EQ(ran.verdicts.size(), 1u) << ran.log;
    const app::Verdict& checked = ran.verdicts.back();
    EXPECT_EQ(checked.user_digest, std::optional(c.right)) << ran.log;
    EXPECT_EQ(has_line(ran.log, "[ERROR] DOWNLOAD - Error: el archivo recibido no coincide con --sha256: " + given +
                                    " (esperado), " + right + " (recibido)"),
              !c.right)
        << ran.log;
    // serve's own digest agrees with the file either way.
    EXPECT_EQ(checked.server_digest, c.serve ? std::optional(true) : std::nullopt) << ran.log;
}

INSTANTIATE_TEST_SUITE_P(
    Client, UserDigest,
    testing::Values(UserDigestCase{"ServeRightStopAndWait", "snw", true, true},
                    UserDigestCase{"ServeWrongSelectiveRepeat", "sr", true, false},
                    UserDigestCase{"OffersNothingRightSelectiveRepeat", "sr", false, true},
                    UserDigestCase{"OffersNothingWrongStopAndWait", "snw", false, false}),
    [](const auto& info) { return std::string(info.param.label); });

// Without a digest from anywhere, -v says the file went unverified, before
// the report's lines, so that the time stays the last; a size other than
// the one offered fails the download.
TEST(OfferedSize, ADifferentSizeFailsTheDownload) {
    const ft::Bytes content = random_bytes(5'000, 3);
    for (const std::uint64_t offered : {std::uint64_t{content.size()}, std::uint64_t{content.size() + 1}}) {
        SCOPED_TRACE(offered);
        TempDir dst;
        FakeServer server(sends(content, "sr", ft::Offer{.size = offered}));
        const Ran ran = run_download(
            {"-v", "-r", "sr", "-p", std::to_string(server.port()), "-d", dst.path().string(), "-n", "f"},
            limits([](auto&) {}));
        const bool same = offered == content.size();
        if (same) {
            expect_complete(dst, "f", content);
            const auto got = lines(ran.log);
            ASSERT_GE(got.size(), 3u) << ran.log;
            EXPECT_EQ(got[got.size() - 3], "[DEBUG] DOWNLOAD - Archivo sin verificar: el servidor no ofrece resumen");
            EXPECT_EQ(got[got.size() - 2], "[INFO] DOWNLOAD - Archivo recibido: " + dst.file("f") + " (5000 bytes)");
            EXPECT_EQ(got.back().rfind("[INFO] DOWNLOAD - Tiempo: ", 0), 0u) << ran.log;
        } else {
            EXPECT_EQ(expect_mismatch_kept(ran, dst, "f"), content);
        }
        EXPECT_EQ(ran.status, same ? 0 : 1) << ran.log;
        EXPECT_EQ(has_line(ran.log, "[ERROR] DOWNLOAD - Error: el archivo recibido no coincide: 5000 bytes, el "
                                    "servidor anunció 5001"),
                  !same)
            << ran.log;
        ASSERT_EQ(ran.verdicts.size(), 1u) << ran.log;
        EXPECT_EQ(ran.verdicts[0].size_agrees, same);
        EXPECT_EQ(ran.verdicts[0].server_digest, std::nullopt) << "no digest was offered";
        EXPECT_EQ(ran.verdicts[0].user_digest, std::nullopt);
    }
}

// ---------------------------------------------------------------------------
// Another user of the machine plants a regular file of theirs at the name in
// a directory everyone may write to (mode 1777, as /tmp), and at the partial
// name, holding the server's first bytes; holding them open, they rewrite
// the first bytes over and over once the download has begun writing there,
// and once more when it has ended. Whatever they do, a download that ends
// with status 0 holds the server's bytes alone, in a file of root's:
// download writes a file it created itself, and checks what that file
// holds. With -c, their file at the partial name is not continued.

// A process of uid and gid 65534 (nobody) that creates `paths` holding
// `first`, then, whenever the first has grown past them, writes "EVIL" over
// the first bytes of each, until stop(), and once more after it.
class Rewriter {
public:
    Rewriter(const std::vector<std::string>& paths, const ft::Bytes& first) {
        int ready[2], stop[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            // Only async-signal-safe calls from here: the test runs threads.
            ::close(ready[0]);
            ::close(stop[1]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(2);
            int fds[2];
            for (std::size_t i = 0; i < paths.size(); ++i) {
                fds[i] = ::open(paths[i].c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
                if (fds[i] < 0 || ::write(fds[i], first.data(), first.size()) != static_cast<ssize_t>(first.size()))
                    ::_exit(3);
            }
            ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
            if (::write(ready[1], "r", 1) != 1) ::_exit(4);
            for (bool last = false;;) {
                struct stat st {};
                const bool written = ::fstat(fds[0], &st) == 0 && st.st_size > static_cast<off_t>(first.size());
                for (std::size_t i = 0; i < paths.size() && (written || last); ++i)
                    if (::pwrite(fds[i], "EVIL", 4, 0) != 4) ::_exit(5);
                if (last) ::_exit(0);
                char byte;
                last = ::read(stop[0], &byte, 1) == 0;  // the test closed its end
                ::sched_yield();
            }
        }
        ::close(ready[1]);
        ::close(stop[0]);
        stop_ = stop[1];
        char byte = 0;
        const bool planted = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (!planted) {
            reap();
            throw std::runtime_error("the other user could not plant the files");
        }
    }
    ~Rewriter() { reap(); }
    Rewriter(const Rewriter&) = delete;
    Rewriter& operator=(const Rewriter&) = delete;

    // Returns once the last rewrite is done; true when every one was.
    bool stop() { return reap() == 0; }

private:
    int reap() {
        if (stop_ >= 0) ::close(stop_);
        stop_ = -1;
        if (pid_ <= 0) return status_;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        return status_;
    }

    pid_t pid_ = -1;
    int stop_ = -1;
    int status_ = -1;
};

class PlantedByAnotherUser : public testing::TestWithParam<bool> {};

TEST_P(PlantedByAnotherUser, NeverEndsWellWithTheirBytes) {
    if (::geteuid() != 0) GTEST_SKIP() << "creating a file as another user takes root";
    const bool resume = GetParam();
    TempDir served, top;
    const ft::Bytes content = random_bytes(3'000'000, 31);
    write_file(served.file("f"), content);
    std::filesystem::permissions(top.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_exec);
    const std::filesystem::path dst = top.path() / "compartido";
    std::filesystem::create_directory(dst);
    ASSERT_EQ(::chmod(dst.c_str(), 01777), 0);
    std::vector<std::string> planted = {(dst / "f").string()};
    if (resume) planted.push_back((dst / "f.part").string());
    Rewriter other(planted, prefix(content, 100 * ft::MAX_PAYLOAD));
    ServeProcess server(served.path().string());

    std::vector<std::string> args = {"-r", "sr", "-p", std::to_string(server.port()), "-d", dst.string(), "-n", "f"};
    if (resume) args.insert(args.begin(), "-c");
    const Ran ran = run_download(args, limits([](auto&) {}));
    ASSERT_TRUE(other.stop()) << "the other user's rewrites failed";

    EXPECT_EQ(ran.status, 0) << ran.log;
    if (ran.status == 0) {
        EXPECT_TRUE(read_file((dst / "f").string()) == content) << "status 0 with bytes the server did not send";
        struct stat st {};
        ASSERT_EQ(::stat((dst / "f").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << "the other user's file kept the name";
    }
    if (resume) {
        EXPECT_TRUE(has_line(ran.log, "[INFO] DOWNLOAD - No se continúa '" + (dst / "f.part").string() +
                                          "': es de otro usuario; se descarga entero"))
            << ran.log;
    }
}

INSTANTIATE_TEST_SUITE_P(Client, PlantedByAnotherUser, testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Continued" : "New"); });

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
// A served file rewritten in place between two downloads, its size and
// modification time kept: serve hashes what it sends every time, so the
// second download gets the current bytes and says so with status 0, and a
// -c from the first version's prefix never ends well.

TEST(ChangedInPlace, EachDownloadChecksTheBytesServedNow) {
    TempDir served, dst;
    const ft::Bytes before = random_bytes(100'000, 21);
    ft::Bytes after = before;
    for (std::size_t i = 5 * ft::MAX_PAYLOAD; i < after.size(); i += 997) after[i] ^= 0x5a;
    write_file(served.file("f"), before);
    ServeProcess server(served.path().string());
    const auto fetch = [&](const std::string& out, bool resume) {
        std::vector<std::string> args = {"-r", "sr", "-p", std::to_string(server.port()), "-n", "f", "-o", out};
        if (resume) args.push_back("-c");
        return run_download(args, limits([](auto&) {}));
    };

    const Ran first = fetch(dst.file("first"), false);
    ASSERT_EQ(first.status, 0) << first.log;
    struct stat st {};
    ASSERT_EQ(::stat(served.file("f").c_str(), &st), 0);
    {
        const int fd = ::open(served.file("f").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, after.data(), after.size(), 0), static_cast<ssize_t>(after.size()));
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    }

    const Ran second = fetch(dst.file("second"), false);
    EXPECT_EQ(second.status, 0) << second.log;
    EXPECT_TRUE(read_file(dst.file("second")) == after);

    // The first version's first ten chunks, left as an interrupted download.
    write_file(dst.file("third.part"), prefix(before, 10 * ft::MAX_PAYLOAD));
    ASSERT_EQ(::chmod(dst.file("third.part").c_str(), 0600), 0);
    const Ran third = fetch(dst.file("third"), true);
    EXPECT_EQ(third.status, 1) << third.log;
    EXPECT_FALSE(std::filesystem::exists(dst.file("third"))) << "a mixed file under the name";
}

// ---------------------------------------------------------------------------
// -c: what an earlier download left under the partial name, kept in whole
// chunks, and only the rest fetched. Each case leaves the partial name as an
// interrupted download (or someone) did, then continues through a relay
// that counts the DATA.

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
        ASSERT_GT(read_file(dst.file("f.part")).size(), 0u) << "nothing arrived before the interruption";
        ASSERT_FALSE(std::filesystem::exists(dst.file("f"))) << "an incomplete file under the name";
    } else {
        write_file(dst.file("f.part"), c.planted(content));
    }
    const ft::Bytes before = read_file(dst.file("f.part"));
    ASSERT_LT(before.size(), content.size() + (c.continues ? 0 : 100));
    const std::size_t kept = c.continues ? before.size() / ft::MAX_PAYLOAD * ft::MAX_PAYLOAD : 0;

    Relay counting(relay_to(server.port()));
    const Ran ran = run_download(args(counting.port()), limits([](auto&) {}));
    counting.stop();

    EXPECT_EQ(ran.status, c.same_file ? 0 : 1) << ran.log;
    const ft::Bytes after = c.same_file ? read_file(dst.file("f")) : expect_mismatch_kept(ran, dst, "f");
    EXPECT_EQ(after == content, c.same_file);
    EXPECT_EQ(after.size(), content.size());
    if (!c.same_file) {
        EXPECT_TRUE(has_line(ran.log, "[ERROR] DOWNLOAD - Error: el archivo recibido no coincide con el XXH3-128 del "
                                      "servidor: " +
                                          xxh3_hex(content) + " (servidor), " + xxh3_hex(after) + " (recibido)"))
            << ran.log;
        // The kept prefix is named as a suspect.
        EXPECT_TRUE(has_line(ran.log, "[ERROR] DOWNLOAD - Error: los primeros " + std::to_string(kept) +
                                          " bytes eran los que había en '" + dst.file("f.part") +
                                          "' de una descarga anterior"))
            << ran.log;
    }
    if (c.continues) {
        EXPECT_TRUE(has_line(ran.log, "[INFO] DOWNLOAD - Se conservan los primeros " + std::to_string(kept) +
                                          " bytes de '" + dst.file("f.part") + "'"))
            << ran.log;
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
    if (c.same_file) return;

    // Continued again, a file that failed its check would fail the same way:
    // it is fetched whole instead, saying so.
    Relay again(relay_to(server.port()));
    const Ran next = run_download(args(again.port()), limits([](auto&) {}));
    again.stop();
    EXPECT_EQ(next.status, 0) << next.log;
    expect_complete(dst, "f", content);
    EXPECT_TRUE(has_line(next.log, "[INFO] DOWNLOAD - No se continúa '" + dst.file("f.part") +
                                       "': no pasó la verificación; se descarga entero"))
        << next.log;
    EXPECT_EQ(again.to_client().data_payloads, static_cast<long>(chunks_in(FILE_SIZE))) << describe(again.to_client());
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
    write_file(dst.file("f.part"), prefix(content, 10 * ft::MAX_PAYLOAD + 3));
    FakeServer server(sends(content, "sr"));
    const Ran ran = run_download({"-c", "-r", "sr", "-p", std::to_string(server.port()), "-d", dst.path().string(),
                                  "-n", "f"},
                                 limits([](auto&) {}));
    EXPECT_EQ(ran.status, 0) << ran.log;
    expect_complete(dst, "f", content);
    EXPECT_TRUE(has_line(ran.log, "[INFO] DOWNLOAD - El servidor no permite continuar; se descarga entero")) << ran.log;
}

// -c against a server that offers the SHA-256 alone (serve before it
// offered XXH3-128): the kept prefix, hashed with XXH3-128 before the
// server was asked, is hashed again with the kind the server sends, and
// checks the file whole all the same.
struct Sha256OnlyCase {
    const char* label;
    bool prefix_differs;
};

class ResumeFromASha256Server : public testing::TestWithParam<Sha256OnlyCase> {};

TEST_P(ResumeFromASha256Server, ChecksThePrefixWithTheServersDigest) {
    const Sha256OnlyCase& c = GetParam();
    TempDir dst;
    const ft::Bytes content = random_bytes(40 * ft::MAX_PAYLOAD + 5, 23);
    ft::Bytes kept = prefix(content, 15 * ft::MAX_PAYLOAD);
    if (c.prefix_differs) kept[700] ^= 0x01;
    write_file(dst.file("f.part"), kept);
    FakeServer server(sends(content, "sr",
                            ft::Offer{.proof = 0x2468ACE1, .size = content.size(), .digest = true, .resume = true}));
    const Ran ran = run_download({"-v", "-c", "-r", "sr", "-p", std::to_string(server.port()), "-d",
                                  dst.path().string(), "-n", "f"},
                                 limits([](auto&) {}));
    EXPECT_TRUE(has_line(ran.log, "[INFO] DOWNLOAD - Se continúa desde el byte " + std::to_string(kept.size())))
        << ran.log;
    if (c.prefix_differs) {
        EXPECT_EQ(ran.status, 1) << ran.log;
        ft::Bytes stored = kept;
        stored.insert(stored.end(), content.begin() + static_cast<std::ptrdiff_t>(kept.size()), content.end());
        EXPECT_TRUE(has_line(ran.log, "[ERROR] DOWNLOAD - Error: el archivo recibido no coincide con el SHA-256 del "
                                      "servidor: " +
                                          sha256_hex(content) + " (servidor), " + sha256_hex(stored) + " (recibido)"))
            << ran.log;
    } else {
        EXPECT_EQ(ran.status, 0) << ran.log;
        expect_complete(dst, "f", content);
        ASSERT_FALSE(ran.verdicts.empty()) << ran.log;
        EXPECT_EQ(ran.verdicts.back().server_digest, std::optional(true)) << "the server's SHA-256 verified the file";
    }
}

INSTANTIATE_TEST_SUITE_P(Client, ResumeFromASha256Server,
                         testing::Values(Sha256OnlyCase{"ThePrefixIsTheServers", false},
                                         Sha256OnlyCase{"ThePrefixDiffers", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// --retry: a transfer cut short starts again from a new socket, continuing
// what the attempt before it stored as -c does (its whole chunks kept, serve
// asked to start there, the whole file's digest checked at the end), so the
// retry carries only what is missing. The relay cuts only the first
// attempt's socket, and counts what each socket was sent.

// Limits that record the waits between attempts instead of sleeping them.
app::DownloadLimits retrying(std::vector<double>& pauses) {
    return limits([&pauses](app::DownloadLimits& l) {
        l.silence_limit = 0.5;
        l.draw = [] { return 0.5; };
        l.pause = [&pauses](double seconds) { pauses.push_back(seconds); };
    });
}

struct RetryResumeCase {
    const char* label;
    const char* protocol;
    long cut_after;  // server datagrams the first attempt gets
};

class RetryContinues : public testing::TestWithParam<RetryResumeCase> {};

TEST_P(RetryContinues, CarryingOnlyWhatTheCutLeftMissing) {
    const auto& c = GetParam();
    TempDir served, dst;
    const ft::Bytes content = random_bytes(FILE_SIZE, 29);
    write_file(served.file("f"), content);
    ServeProcess server(served.path().string());
    Relay relay(relay_to(server.port(), [&](RelayConfig& r) { r.cut_first_client_after = c.cut_after; }));
    std::vector<double> pauses;
    const Ran ran = run_download({"--retry", "1", "-r", c.protocol, "-p", std::to_string(relay.port()), "-d",
                                  dst.path().string(), "-n", "f"},
                                 retrying(pauses));
    relay.stop();

    EXPECT_EQ(ran.status, 0) << ran.log;
    expect_complete(dst, "f", content);
    EXPECT_EQ(pauses, std::vector<double>{1.0});
    const auto each = relay.to_each_client();
    ASSERT_EQ(each.size(), 2u) << "the retry did not come from a socket of its own";
    // The first attempt stored every chunk it was sent: none was lost, and
    // they came in order.
    const long first = each[0].data_payloads;
    ASSERT_GT(first, 1) << describe(each[0]);
    ASSERT_LT(first, static_cast<long>(chunks_in(FILE_SIZE))) << describe(each[0]);
    const std::size_t kept = static_cast<std::size_t>(first) * ft::MAX_PAYLOAD;
    EXPECT_TRUE(has_line(ran.log, "[INFO] DOWNLOAD - Se continúa desde el byte " + std::to_string(kept))) << ran.log;
    // The chunks missing and nothing else, but for chunk 0 in the DATA that
    // serve sent before it heard the word.
    EXPECT_EQ(each[1].data_payloads, static_cast<long>(chunks_in(FILE_SIZE - kept)) + 1) << describe(each[1]);
}

INSTANTIATE_TEST_SUITE_P(Client, RetryContinues,
                         testing::Values(RetryResumeCase{"SelectiveRepeat", "sr", 60},
                                         RetryResumeCase{"StopAndWait", "snw", 40}),
                         [](const auto& info) { return std::string(info.param.label); });

// A file that fails its check: with a kept prefix, which may be what
// differs, the retry fetches the file whole (the failed file is read-only,
// so -c's rule refuses to continue it); fetched whole already, another
// attempt would fail the same way, and none is made.
struct CheckRetryCase {
    const char* label;
    bool planted_prefix;  // a prefix that differs at the partial name, and -c; otherwise two words swapped on the way
};

class RetryAfterAFailedCheck : public testing::TestWithParam<CheckRetryCase> {};

TEST_P(RetryAfterAFailedCheck, FetchesWholeOnlyWhatAKeptPrefixMayHaveSpoilt) {
    const auto& c = GetParam();
    TempDir served, dst;
    const ft::Bytes content = random_bytes(FILE_SIZE, 41);
    write_file(served.file("f"), content);
    if (c.planted_prefix) {
        ft::Bytes planted = prefix(content, 100 * ft::MAX_PAYLOAD);
        planted[4242] ^= 0x20;
        write_file(dst.file("f.part"), planted);
    }
    ServeProcess server(served.path().string());
    Relay relay(relay_to(server.port(), [&](RelayConfig& r) {
        if (!c.planted_prefix) r.swap_words_in_data = 1;
    }));
    std::vector<std::string> args = {"--retry", "2", "-r", "sr", "-p", std::to_string(relay.port()), "-d",
                                     dst.path().string(), "-n", "f"};
    if (c.planted_prefix) args.push_back("-c");
    std::vector<double> pauses;
    const Ran ran = run_download(args, retrying(pauses));
    relay.stop();

    const auto each = relay.to_each_client();
    if (c.planted_prefix) {
        EXPECT_EQ(ran.status, 0) << ran.log;
        expect_complete(dst, "f", content);
        EXPECT_EQ(pauses, std::vector<double>{1.0});
        ASSERT_EQ(each.size(), 2u);
        EXPECT_EQ(each[1].data_payloads, static_cast<long>(chunks_in(FILE_SIZE))) << describe(each[1]);
        EXPECT_TRUE(has_line(ran.log, "[INFO] DOWNLOAD - No se continúa '" + dst.file("f.part") +
                                          "': no pasó la verificación; se descarga entero"))
            << ran.log;
    } else {
        EXPECT_EQ(ran.status, 1) << ran.log;
        expect_mismatch_kept(ran, dst, "f");
        EXPECT_EQ(pauses, std::vector<double>{});
        EXPECT_EQ(each.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Client, RetryAfterAFailedCheck,
                         testing::Values(CheckRetryCase{"KeptPrefixDiffers", true},
                                         CheckRetryCase{"WholeFileDiffers", false}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
