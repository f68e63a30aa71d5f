// What a sender reads of what it sends: after a continued transfer's start
// at a later chunk, each chunk handed out and each resend of it read the
// same bytes, the ones at that chunk's place in the file, from a file and
// from a caller's list alike.
#include "ft/chunks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/temp_dir.hpp"

namespace {

// Twenty whole chunks and a short last one.
const ft::Bytes CONTENT = testing_support::random_bytes(20 * ft::MAX_PAYLOAD + 333, 3);
const std::size_t CHUNKS = 21;

ft::Bytes chunk_of(std::size_t chunk) {
    const std::size_t at = chunk * ft::MAX_PAYLOAD;
    const std::size_t size = std::min(ft::MAX_PAYLOAD, CONTENT.size() - at);
    return ft::Bytes(CONTENT.begin() + static_cast<std::ptrdiff_t>(at),
                     CONTENT.begin() + static_cast<std::ptrdiff_t>(at + size));
}

struct RestartCase {
    const char* label;
    bool from_file;
    std::size_t read_before;  // chunks handed out before the restart
    std::size_t first;        // the chunk restart_at makes number 0
    std::size_t sent;         // chunks handed out after it, then read again
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.label; }

class Restarted : public testing::TestWithParam<RestartCase> {};

TEST_P(Restarted, AResendReadsTheBytesItsFirstSendRead) {
    const auto& c = GetParam();
    testing_support::TempDir dir;
    testing_support::write_file(dir.file("f"), CONTENT);
    ft::InputFile file;
    file.open(dir.file("f"));
    ft::ChunkList list;
    for (std::size_t i = 0; i < CHUNKS; ++i) list.push_back({i, chunk_of(i)});
    ft::ChunkSource source = c.from_file ? ft::ChunkSource(file) : ft::ChunkSource(list);

    ft::Bytes buf(source.max_chunk());
    const auto got = [&buf](std::size_t size) {
        return ft::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(size));
    };
    for (std::size_t i = 0; i < c.read_before; ++i) source.next(buf);
    source.restart_at(c.first);
    EXPECT_EQ(source.total(), CHUNKS - c.first);
    for (std::size_t i = 0; i < c.sent; ++i) EXPECT_EQ(got(source.next(buf)), chunk_of(c.first + i)) << "chunk " << i;
    // Latest first: a resend of any chunk still outstanding, in any order.
    for (std::size_t i = c.sent; i-- > 0;)
        EXPECT_EQ(got(source.reread(i, buf)), chunk_of(c.first + i)) << "resend of chunk " << i;
    EXPECT_THROW(source.reread(c.sent, buf), std::out_of_range) << "a chunk not handed out yet";
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, Restarted,
    testing::Values(RestartCase{"FileStartedLater", true, 0, 5, 4},
                    // Back over chunks read already, from a read-ahead block that held them.
                    RestartCase{"FileStartedBehindWhatWasRead", true, 12, 3, 6},
                    RestartCase{"FileStartedAtTheShortLastChunk", true, 0, 20, 1},
                    RestartCase{"ListStartedLater", false, 2, 7, 5}),
    [](const auto& info) { return std::string(info.param.label); });

// A file that grows once its size was fixed (a log being written while it is
// served): the source hands out the chunks of the fixed size and no more,
// however far the file has grown when it is read; a file that shrinks below
// it ends the reading with an error, not with a short transfer.
TEST(FixedSize, HoldsToTheSizeFixedWhateverTheFileDoesSince) {
    testing_support::TempDir dir;
    const std::string path = dir.file("f");
    testing_support::write_file(path, CONTENT);
    ft::InputFile file;
    file.open(path);
    EXPECT_EQ(file.fix_size(), CONTENT.size());
    ft::Bytes grown = CONTENT;
    grown.resize(CONTENT.size() + 5 * ft::MAX_PAYLOAD + 17, 0x5A);
    testing_support::write_file(path, grown);  // the same file, rewritten longer

    ft::ChunkSource source(file);
    EXPECT_EQ(source.size(), CONTENT.size());
    ASSERT_EQ(source.total(), CHUNKS);
    ft::Bytes buf(source.max_chunk()), sent;
    for (std::size_t i = 0; i < source.total(); ++i) {
        const std::size_t n = source.next(buf);
        sent.insert(sent.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(sent, CONTENT);

    testing_support::write_file(path, ft::ByteView(CONTENT).first(3 * ft::MAX_PAYLOAD));
    ft::ChunkSource again(file);
    for (std::size_t i = 0; i < 3; ++i) again.next(buf);
    EXPECT_THROW(
        {
            for (std::size_t i = 3; i < again.total(); ++i) again.next(buf);
        },
        std::system_error);
}

}  // namespace
