// serve's memory of digests: a file is known again only by the same key,
// a file changed too recently is never kept, and the memory stays bounded.
#include "digest_cache.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "support/temp_dir.hpp"

namespace {

using app::DigestCache;

ft::Digest digest_of(std::uint8_t fill) {
    ft::Digest d;
    d.fill(fill);
    return d;
}

constexpr std::int64_t SECOND = 1'000'000'000;
const DigestCache::Key KEY{1, 2, 3, 100 * SECOND, 100 * SECOND};

struct Changed {
    const char* name;
    DigestCache::Key key;
};

class OtherKey : public testing::TestWithParam<Changed> {};

TEST_P(OtherKey, IsAnotherFile) {
    DigestCache cache;
    cache.add(KEY, digest_of(1), 200 * SECOND);
    ASSERT_EQ(cache.find(KEY), digest_of(1));
    EXPECT_EQ(cache.find(GetParam().key), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Fields, OtherKey,
                         testing::Values(Changed{"Device", {9, 2, 3, 100 * SECOND, 100 * SECOND}},
                                         Changed{"Inode", {1, 9, 3, 100 * SECOND, 100 * SECOND}},
                                         Changed{"Size", {1, 2, 9, 100 * SECOND, 100 * SECOND}},
                                         Changed{"Modified", {1, 2, 3, 100 * SECOND + 1, 100 * SECOND}},
                                         Changed{"Changed", {1, 2, 3, 100 * SECOND, 100 * SECOND + 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A write within one tick of the file's timestamps leaves its key as it
// was: a file read that soon after a change is not kept, whichever time
// moved last.
TEST(DigestCache, AFileChangedTooRecentlyIsNotKept) {
    DigestCache cache;
    cache.add(KEY, digest_of(1), 100 * SECOND + DigestCache::SETTLE_NS - 1);
    EXPECT_EQ(cache.find(KEY), std::nullopt);
    const DigestCache::Key touched{1, 2, 3, 150 * SECOND, 100 * SECOND};
    cache.add(touched, digest_of(1), 151 * SECOND);
    EXPECT_EQ(cache.find(touched), std::nullopt);
    cache.add(KEY, digest_of(1), 100 * SECOND + DigestCache::SETTLE_NS);
    EXPECT_EQ(cache.find(KEY), digest_of(1));
}

TEST(DigestCache, KeepsTheNewestUpToItsCapacity) {
    DigestCache cache(3);
    for (std::uint64_t i = 0; i < 5; ++i) cache.add({1, i, 3, 0, 0}, digest_of(static_cast<std::uint8_t>(i)), 100 * SECOND);
    EXPECT_EQ(cache.find({1, 0, 3, 0, 0}), std::nullopt);
    EXPECT_EQ(cache.find({1, 1, 3, 0, 0}), std::nullopt);
    for (std::uint64_t i = 2; i < 5; ++i) EXPECT_EQ(cache.find({1, i, 3, 0, 0}), digest_of(static_cast<std::uint8_t>(i)));
}

// The key of a real file: a write that changes its size, or a new file put
// in its place under the same name, is another key.
TEST(DigestCache, AWriteOrAReplacementChangesTheKey) {
    testing_support::TempDir dir;
    const std::string path = dir.file("f");
    testing_support::write_file(path, ft::Bytes(100, 1));
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const auto before = DigestCache::key_of(fd);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->size, 100u);
    EXPECT_EQ(DigestCache::key_of(fd), before);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ASSERT_EQ(::lseek(fd, 0, SEEK_END), 100);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    EXPECT_NE(DigestCache::key_of(fd), before);
    ::close(fd);

    testing_support::write_file(dir.file("g"), ft::Bytes(100, 1));
    ASSERT_EQ(::rename(dir.file("g").c_str(), path.c_str()), 0);
    const int again = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(again, 0);
    EXPECT_NE(DigestCache::key_of(again), before);
    ::close(again);
    EXPECT_EQ(DigestCache::key_of(-1), std::nullopt);
}

// A rewrite that keeps the size and puts the modification time back (as
// `touch -r`, `cp -p` or `rsync -t` leave a file) still moves the change
// time, which only the kernel sets: that time alone tells this version from
// the one whose digest was kept.
TEST(DigestCache, ARewriteWithItsModificationTimePutBackIsAnotherFile) {
    testing_support::TempDir dir;
    const std::string path = dir.file("f");
    testing_support::write_file(path, ft::Bytes(100, 1));
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const auto before = DigestCache::key_of(fd);
    ASSERT_TRUE(before);
    DigestCache cache;
    cache.add(*before, digest_of(1), std::max(before->mtime, before->ctime) + DigestCache::SETTLE_NS);
    ASSERT_EQ(cache.find(*before), digest_of(1));

    // The kernel stamps a change no finer than its coarse clock: the rewrite
    // must come on a later tick than the first write, or no key could tell
    // the two apart (which is why the cache keeps nothing changed that
    // recently). A tick is a few milliseconds at most.
    const auto coarse_now = [] {
        timespec t{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
        return std::int64_t{t.tv_sec} * SECOND + t.tv_nsec;
    };
    while (coarse_now() <= before->ctime) {
    }
    const ft::Bytes rewritten(100, 2);
    ASSERT_EQ(::pwrite(fd, rewritten.data(), rewritten.size(), 0), 100);
    const timespec times[2] = {{0, UTIME_OMIT}, {before->mtime / SECOND, before->mtime % SECOND}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const auto after = DigestCache::key_of(fd);
    ::close(fd);

    ASSERT_TRUE(after);
    ASSERT_EQ(after->size, before->size);
    ASSERT_EQ(after->mtime, before->mtime) << "the modification time was not put back";
    EXPECT_NE(*after, *before);
    EXPECT_EQ(cache.find(*after), std::nullopt) << "the digest of the bytes before the rewrite";
}

}  // namespace
