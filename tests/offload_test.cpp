// Segmentation offload without a socket: which run of datagrams one
// segmented send carries, the segment size a coalesced message announces,
// and how the datagrams of coalesced messages are handed out again.
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "ft/offload.hpp"

namespace {

// ---------------------------------------------------------------------------
// The run one segmented send carries.

struct Run {
    const char* label;
    std::vector<std::size_t> sizes;
    std::size_t taken;
};

class SegmentedRun : public testing::TestWithParam<Run> {};

TEST_P(SegmentedRun, TakesEqualSizesAndAShorterLastWithinTheKernelsLimits) {
    const auto& c = GetParam();
    std::vector<std::vector<std::uint8_t>> datagrams;
    for (std::size_t size : c.sizes) datagrams.emplace_back(size);
    const std::vector<std::span<const std::uint8_t>> views(datagrams.begin(), datagrams.end());
    EXPECT_EQ(ft::segmented_run(views), c.taken);
}

INSTANTIATE_TEST_SUITE_P(
    Offload, SegmentedRun,
    testing::Values(Run{"Nothing", {}, 0},
                    Run{"One", {1409}, 1},
                    Run{"AWindow", std::vector<std::size_t>(16, 1409), 16},
                    Run{"AShorterOneIsTheLast", {1409, 1409, 300, 1409}, 3},
                    Run{"NothingAfterAShorterOne", {1409, 300, 300}, 2},
                    Run{"ALongerOneStartsTheNextRun", {100, 1409}, 1},
                    // An empty last segment would vanish on the way.
                    Run{"AnEmptyOneIsLeftOut", {1409, 1409, 0}, 2},
                    Run{"EmptyOnesGoOneBySend", {0, 0}, 1},
                    Run{"AtMost64Segments", std::vector<std::size_t>(100, 9), 64},
                    Run{"AtMost60000Bytes", std::vector<std::size_t>(100, 1409), 42},
                    Run{"60000BytesExactlyFit", std::vector<std::size_t>(61, 1000), 60},
                    Run{"AShortLastOneMustFitToo", {30000, 30000, 2}, 2}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// The segment size of a received message.

struct Announced {
    const char* label;
    std::size_t size;          // of the message
    int level, type, segment;  // the control message; level 0: none
    std::size_t expected;
};

class CoalescedSegment : public testing::TestWithParam<Announced> {};

TEST_P(CoalescedSegment, IsWhatUdpGroSaysWithinTheMessage) {
    const auto& c = GetParam();
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        cmsghdr align;
    } control{};
    msghdr m{};
    if (c.level != 0) {
        m.msg_control = control.buf;
        m.msg_controllen = sizeof control.buf;
        cmsghdr* h = CMSG_FIRSTHDR(&m);
        h->cmsg_level = c.level;
        h->cmsg_type = c.type;
        h->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(h), &c.segment, sizeof c.segment);
    }
    EXPECT_EQ(ft::coalesced_segment(m, c.size), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Offload, CoalescedSegment,
                         testing::Values(Announced{"NoneIsOneDatagram", 1409, 0, 0, 0, 1409},
                                         Announced{"Coalesced", 14090, SOL_UDP, UDP_GRO, 1409, 1409},
                                         Announced{"LargerThanTheMessage", 1000, SOL_UDP, UDP_GRO, 1409, 1000},
                                         Announced{"ZeroIsOneDatagram", 1409, SOL_UDP, UDP_GRO, 0, 1409},
                                         Announced{"AnotherOptionIsNotGro", 14090, SOL_UDP, UDP_SEGMENT, 9, 14090}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Taking coalesced messages apart.

struct Message {
    std::size_t size;
    std::size_t segment;
};

// A datagram handed out: `size` bytes from `offset` in message `message`.
struct Piece {
    std::size_t message;
    std::size_t offset;
    std::size_t size;
};

struct Split {
    const char* label;
    std::vector<Message> messages;
    std::vector<std::vector<std::size_t>> calls;  // the caller's buffer sizes, call by call
    std::vector<Piece> expected;
};

class Splitting : public testing::TestWithParam<Split> {};

constexpr std::uint8_t GUARD = 0xEE;
constexpr std::size_t GUARD_BYTES = 16;

TEST_P(Splitting, HandsOutEachDatagramCutToItsBuffer) {
    const auto& c = GetParam();
    // Each message's bytes say which message and which byte they are.
    std::vector<std::vector<std::uint8_t>> arena;
    ft::CoalescedDatagrams coalesced;
    for (std::size_t m = 0; m < c.messages.size(); ++m) {
        arena.emplace_back(c.messages[m].size);
        for (std::size_t b = 0; b < arena[m].size(); ++b) arena[m][b] = static_cast<std::uint8_t>(m * 101 + b * 7);
        const ft::Endpoint from = ft::Endpoint::from_ip("192.0.2.1", static_cast<std::uint16_t>(1000 + m));
        coalesced.add(arena[m], c.messages[m].segment, from);
    }

    std::size_t next = 0;  // into c.expected
    for (const auto& sizes : c.calls) {
        // The buffers lie in one block, each followed by guard bytes that
        // must survive: a datagram not cut to its buffer would spill over.
        std::vector<std::uint8_t> block(std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}) +
                                            GUARD_BYTES * sizes.size(),
                                        GUARD);
        std::vector<std::span<std::uint8_t>> bufs;
        for (std::size_t at = 0; std::size_t size : sizes) {
            bufs.emplace_back(block.data() + at, size);
            at += size + GUARD_BYTES;
        }
        std::vector<ft::ReceivedFrom> got(sizes.size());
        const std::size_t n = coalesced.take(bufs, got);
        ASSERT_EQ(n, std::min(sizes.size(), c.expected.size() - next)) << "every buffer filled while any is left";
        for (std::size_t i = 0; i < n; ++i, ++next) {
            const Piece& want = c.expected[next];
            SCOPED_TRACE("datagram " + std::to_string(next));
            ASSERT_EQ(got[i].size, want.size);
            EXPECT_EQ(got[i].from.port(), 1000 + want.message);
            const auto* first = arena[want.message].data() + want.offset;
            EXPECT_EQ(std::vector<std::uint8_t>(bufs[i].begin(), bufs[i].begin() + want.size),
                      std::vector<std::uint8_t>(first, first + want.size));
        }
        for (std::size_t i = 0; i < bufs.size(); ++i) {
            const auto* guard = bufs[i].data() + bufs[i].size();
            EXPECT_EQ(std::vector<std::uint8_t>(guard, guard + GUARD_BYTES), std::vector<std::uint8_t>(GUARD_BYTES, GUARD))
                << "buffer " << i << " spilled over";
        }
    }
    EXPECT_EQ(next, c.expected.size());
    EXPECT_TRUE(coalesced.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Offload, Splitting,
    testing::Values(
        Split{"EqualSegments", {{300, 100}}, {{100, 100, 100, 100}}, {{0, 0, 100}, {0, 100, 100}, {0, 200, 100}}},
        Split{"AShortLastSegment", {{250, 100}}, {{100, 100, 100}}, {{0, 0, 100}, {0, 100, 100}, {0, 200, 50}}},
        // A message of no bytes is one empty datagram, and then the next message.
        Split{"AnEmptyDatagram", {{0, 0}, {9, 9}}, {{100, 100}}, {{0, 0, 0}, {1, 0, 9}}},
        // The arena holds 65536 bytes of a message: its last datagram comes cut.
        Split{"AMessageTheArenaCut",
              {{65536, 1409}},
              {std::vector<std::size_t>(47, 1409)},
              [] {
                  std::vector<Piece> pieces;
                  for (std::size_t i = 0; i < 46; ++i) pieces.push_back({0, i * 1409, 1409});
                  pieces.push_back({0, 46 * 1409, 65536 - 46 * 1409});
                  return pieces;
              }()},
        // Cut to the buffer as the kernel cuts a datagram too long for it;
        // the next one starts where the sender's next one did, whole.
        Split{"ABufferSmallerThanTheSegment", {{300, 100}}, {{60, 100, 100}}, {{0, 0, 60}, {0, 100, 100}, {0, 200, 100}}},
        Split{"EveryBufferSmaller", {{250, 100}}, {{60, 60, 60}}, {{0, 0, 60}, {0, 100, 60}, {0, 200, 50}}},
        // What a call has no room for waits for the next, across messages too.
        Split{"FewerBuffersThanDatagrams",
              {{300, 100}, {18, 9}},
              {{100, 100}, {100, 100}, {100}},
              {{0, 0, 100}, {0, 100, 100}, {0, 200, 100}, {1, 0, 9}, {1, 9, 9}}},
        Split{"OneAtATimeWithAnEmptyOneBetween",
              {{20, 10}, {0, 0}, {10, 10}},
              {{50}, {50}, {50}, {50}},
              {{0, 0, 10}, {0, 10, 10}, {1, 0, 0}, {2, 0, 10}}},
        Split{"MoreBuffersThanDatagrams", {{18, 9}}, {{9, 9, 9, 9}}, {{0, 0, 9}, {0, 9, 9}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Offload, NothingIsHandedOutTwiceOrAfterAClear) {
    std::vector<std::uint8_t> message(30, 1);
    ft::CoalescedDatagrams coalesced;
    EXPECT_TRUE(coalesced.empty());
    coalesced.add(message, 10, ft::Endpoint());
    std::array<std::uint8_t, 10> buf;
    const std::array<std::span<std::uint8_t>, 1> bufs{buf};
    std::array<ft::ReceivedFrom, 1> got;
    EXPECT_EQ(coalesced.take(bufs, got), 1u);
    coalesced.clear();
    EXPECT_TRUE(coalesced.empty());
    EXPECT_EQ(coalesced.take(bufs, got), 0u);
}

}  // namespace
