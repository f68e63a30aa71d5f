// The two digests, the running digest whose input waits in blocks for a
// pause, and the two places that feed it: the output file's buffers and the sender's read-ahead. Each
// case fills every block with bytes of its own, so a block handed out while
// its bytes still waited, or bytes hashed twice, out of order or never,
// changes the digest.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ft/chunks.hpp"
#include "ft/digest.hpp"
#include "ft/file.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::random_bytes;
using testing_support::TempDir;

ft::Digest sha256(ft::ByteView bytes) {
    ft::Hasher sha(ft::DigestKind::sha256);
    sha.update(bytes);
    return sha.finish();
}

// One step of a script over a DeferredDigest of 3 blocks of 1000 bytes.
struct Step {
    enum Kind { defer, update, work } kind;
    std::size_t from = 0;  // defer: where the deferred bytes start in the block
    std::size_t size = 0;  // defer and update: how many bytes
};

struct Script {
    const char* name;
    std::vector<Step> steps;
};

class Deferred : public testing::TestWithParam<Script> {};

// Either kind: XXH3-128 hashes a block at once when nothing waits before it.
TEST_P(Deferred, HashesEveryByteOnceInTheOrderGiven) {
    for (const ft::DigestKind kind : {ft::DigestKind::sha256, ft::DigestKind::xxh3_128}) {
        SCOPED_TRACE(ft::digest_name(kind));
        const ft::Bytes source = random_bytes(64 * 1024, 7);
        std::size_t taken = 0;
        ft::Bytes given;  // what the hash must cover, in order
        ft::DeferredDigest hash(3, 1000, ft::Hasher(kind));
        for (const Step& s : GetParam().steps) {
            const ft::ByteView next = ft::ByteView(source).subspan(taken, s.size);
            switch (s.kind) {
                case Step::defer: {
                    // The whole block is written, as a reader fills it, before
                    // a part of it is deferred.
                    const auto block = hash.block();
                    ASSERT_EQ(block.size(), 1000u);
                    std::fill(block.begin(), block.end(), std::uint8_t{0xee});
                    std::copy(next.begin(), next.end(), block.begin() + static_cast<std::ptrdiff_t>(s.from));
                    hash.defer(s.from, s.size);
                    break;
                }
                case Step::update:
                    hash.update(next);
                    break;
                case Step::work:
                    hash.work();
                    break;
            }
            if (s.kind != Step::work) {
                given.insert(given.end(), next.begin(), next.end());
                taken += s.size;
            }
        }
        ft::Hasher whole(kind);
        whole.update(given);
        EXPECT_EQ(ft::to_hex(hash.finish()), ft::to_hex(whole.finish()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, Deferred,
    testing::Values(
        Script{"Nothing", {}},
        Script{"OneBlockNeverWorked", {{Step::defer, 0, 1000}}},
        // More blocks than the ring holds: the oldest is hashed when its
        // block comes round again.
        Script{"RingWrapsWithoutPauses",
               {{Step::defer, 0, 1000}, {Step::defer, 0, 999}, {Step::defer, 0, 1000}, {Step::defer, 0, 1},
                {Step::defer, 0, 1000}, {Step::defer, 0, 700}, {Step::defer, 0, 1000}}},
        // A part of a block: a read-ahead block read again after a restart.
        Script{"PartsOfBlocks", {{Step::defer, 300, 700}, {Step::defer, 999, 1}, {Step::defer, 0, 0}, {Step::defer, 5, 10}}},
        Script{"PausesBetween",
               {{Step::defer, 0, 1000}, {Step::work}, {Step::defer, 0, 1000}, {Step::defer, 0, 1000},
                {Step::work}, {Step::work}, {Step::work}, {Step::work}, {Step::defer, 0, 1000}, {Step::work}}},
        // Bytes given at once go after those that wait.
        Script{"UpdateAfterWaiting",
               {{Step::defer, 0, 1000}, {Step::defer, 0, 500}, {Step::update, 0, 2000}, {Step::defer, 0, 1000},
                {Step::work}, {Step::update, 0, 1}}}),
    [](const testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

TEST(Deferred, WorksInSlicesUntilNothingWaits) {
    ft::DeferredDigest hash(4, 3 * ft::DeferredDigest::SLICE, ft::Hasher(ft::DigestKind::sha256));
    EXPECT_FALSE(hash.work());
    hash.block();
    hash.defer(0, 2 * ft::DeferredDigest::SLICE + 1);
    hash.block();
    hash.defer(0, 10);
    EXPECT_EQ(hash.waiting(), 2 * ft::DeferredDigest::SLICE + 11);
    int pieces = 0;
    while (hash.work()) ++pieces;
    EXPECT_EQ(pieces, 4);  // three slices of the first block, one of the second
    EXPECT_EQ(hash.waiting(), 0u);
}

// A running hash carried over (the kept prefix of a continued download).
TEST(Deferred, GoesOnFromAState) {
    const ft::Bytes bytes = random_bytes(3000, 3);
    ft::Hasher prefix(ft::DigestKind::sha256);
    prefix.update(ft::ByteView(bytes).first(1000));
    ft::DeferredDigest hash(2, 4096, prefix);
    std::ranges::copy(ft::ByteView(bytes).subspan(1000), hash.block().begin());
    hash.defer(0, 2000);
    EXPECT_EQ(hash.finish(), sha256(bytes));
}

// The output file hands each written buffer to the hash and fills the next
// one in another block: whatever the sizes of the writes, the digest is the
// file's. Read back from the file (hash_what_it_holds), after a prefix that
// was there before and hashed apart, as a continued download has it, the
// bytes are taken from where they were written.
struct OutputCase {
    const char* name;
    std::vector<std::size_t> writes;
    bool read_back = false;
    std::size_t prefix = 0;  // bytes in the file before, hashed apart
};

class HashedOutput : public testing::TestWithParam<OutputCase> {};

TEST_P(HashedOutput, TheDigestIsTheFilesBytes) {
    const OutputCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("out");
    std::size_t total = c.prefix;
    for (std::size_t w : c.writes) total += w;
    const ft::Bytes bytes = random_bytes(total, 11);
    const ft::ByteView kept = ft::ByteView(bytes).first(c.prefix);
    testing_support::write_file(path, kept);
    ft::Hasher state(ft::DigestKind::sha256);
    state.update(kept);
    ft::DeferredDigest hash(2, 64 * 1024, state);
    {
        const int fd = ::open(path.c_str(), (c.read_back ? O_RDWR : O_WRONLY) | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::lseek(fd, 0, SEEK_END), static_cast<off_t>(c.prefix));
        ft::OutputFile file(ft::FileDescriptor(fd), path);
        if (c.read_back)
            file.hash_what_it_holds(&hash);
        else
            file.hash_with(&hash);
        std::size_t at = c.prefix;
        for (std::size_t w : c.writes) {
            file.write(ft::ByteView(bytes).subspan(at, w));
            at += w;
            hash.work();  // a pause now and then, as the receive loop has
        }
        file.close();
    }
    EXPECT_EQ(testing_support::read_file(path), bytes);
    EXPECT_EQ(ft::to_hex(hash.finish()), ft::to_hex(sha256(bytes)));
}

INSTANTIATE_TEST_SUITE_P(
    Writes, HashedOutput,
    testing::Values(OutputCase{"Payloads", std::vector<std::size_t>(300, 1400)},  // many buffers
                    OutputCase{"PastTheBufferAtOnce", {70000, 3, 65536}},
                    OutputCase{"AroundTheBuffersEdge", {65535, 1, 1, 65535}}, OutputCase{"Nothing", {}},
                    OutputCase{"ReadBackPayloadsAfterAPrefix", std::vector<std::size_t>(300, 1400), true, 4200},
                    OutputCase{"ReadBackPastTheBufferAfterAPrefix", {70000, 3, 200000}, true, 1400},
                    OutputCase{"ReadBackFromTheStart", {65535, 1, 1, 65535}, true}),
    [](const testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

// The sender's read-ahead waits in the hash's blocks; the ring wraps many
// times over a file of 40 read-ahead blocks, with and without pauses, and
// after a restart that goes back over blocks hashed already, and after the
// receiver's word asks for the other digest than the one begun with.
struct SourceCase {
    const char* name;
    std::size_t pause_every;  // chunks between two pauses; 0: none
    std::size_t restart_after;  // chunks handed out before restart_at; 0: none
    std::size_t restart_at;
    // Chunks handed out, hashed with XXH3-128, before the SHA-256 is asked
    // for (the moment a word is heard); none: SHA-256 from the start.
    std::optional<std::size_t> switch_after{};
};

class HashedSource : public testing::TestWithParam<SourceCase> {};

TEST_P(HashedSource, TheDigestIsTheWholeFile) {
    const SourceCase& c = GetParam();
    TempDir dir;
    const ft::Bytes bytes = random_bytes(40 * 64 * 1024 + 777, 5);
    testing_support::write_file(dir.file("in"), bytes);
    ft::InputFile file;
    file.open(dir.file("in"));
    ft::ChunkSource source(file);
    source.start_digest(c.switch_after ? ft::DigestKind::xxh3_128 : ft::DigestKind::sha256);
    ft::Bytes chunk(source.max_chunk());
    std::size_t handed = 0;
    const auto next = [&] {
        if (handed++ == c.switch_after) source.hash_as(ft::DigestKind::sha256);
        return source.next(chunk);
    };
    for (std::size_t i = 0; c.restart_after > 0 && i < c.restart_after; ++i) next();
    if (c.restart_after > 0) source.restart_at(c.restart_at);
    ft::Bytes sent;
    for (std::size_t i = 0; i < source.total(); ++i) {
        const std::size_t n = next();
        sent.insert(sent.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (c.pause_every > 0 && i % c.pause_every == 0)
            while (source.hash_waiting()) {
            }
    }
    EXPECT_EQ(sent, ft::Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(c.restart_at * ft::MAX_PAYLOAD), bytes.end()));
    ASSERT_TRUE(source.digest());
    EXPECT_EQ(ft::to_hex(*source.digest()), ft::to_hex(sha256(bytes)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HashedSource,
    testing::Values(SourceCase{"NoPauses", 0, 0, 0}, SourceCase{"PausesNowAndThen", 7, 0, 0},
                    SourceCase{"PausesAfterEveryChunk", 1, 0, 0},
                    // Back over blocks read and hashed already, then on.
                    SourceCase{"RestartBehindWhatWasRead", 3, 200, 10},
                    // Forward past blocks never read: those are read and hashed first.
                    SourceCase{"RestartAhead", 0, 5, 900},
                    // Inside the first read-ahead block, and far past it
                    // with blocks still waiting: both read again.
                    SourceCase{"AskedForTheOtherAfterOneChunk", 0, 0, 0, 1},
                    SourceCase{"AskedForTheOtherWhileBlocksWait", 0, 0, 0, 700},
                    SourceCase{"AskedForTheOtherThenRestartAhead", 3, 5, 900, 2}),
    [](const testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

}  // namespace
