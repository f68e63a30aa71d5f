#include "ft/send_window.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ft/chunks.hpp"
#include "ft/file.hpp"
#include "ft/packet.hpp"
#include "support/temp_dir.hpp"

namespace {

// Chunk i holds the one byte i % 251, so a datagram shows whose it is.
ft::ChunkList numbered_chunks(std::size_t n) {
    ft::ChunkList chunks;
    chunks.reserve(n);
    for (std::size_t i = 0; i < n; ++i) chunks.push_back({i, {static_cast<std::uint8_t>(i % 251)}});
    return chunks;
}

struct Step {
    enum Kind { Push, Ack } kind;
    std::uint32_t n;                       // Push: how many positions; Ack: the ACK number
    std::optional<std::size_t> position;   // Ack: the outstanding position it stands for
    std::size_t base;                      // base() after the step
};
Step push(std::uint32_t count, std::size_t base) { return {Step::Push, count, std::nullopt, base}; }
Step ack(std::uint32_t number, std::optional<std::size_t> position, std::size_t base) {
    return {Step::Ack, number, position, base};
}

struct WindowCase {
    const char* name;
    std::size_t start;  // positions 0 .. start-1 sent and acknowledged in order first
    std::vector<Step> steps;
    friend void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }
};

class SendWindowTable : public ::testing::TestWithParam<WindowCase> {};

// Each ACK number stands for the one outstanding position with that number,
// or for none; each datagram carries its position mod 65536 and its own chunk;
// the base slides only over an unbroken run.
TEST_P(SendWindowTable, MapsAcksToOutstandingPositionsAndSlides) {
    const WindowCase& c = GetParam();
    const ft::ChunkList chunks = numbered_chunks(c.start + 2 * ft::WINDOW_SIZE);
    ft::ChunkSource source(chunks);
    ft::SendWindow w(source.max_chunk());
    for (std::size_t pos = 0; pos < c.start; ++pos) {
        w.push(source);
        w.acknowledge(pos);
    }
    ASSERT_EQ(w.base(), c.start);

    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (s.kind == Step::Push) {
            for (std::uint32_t k = 0; k < s.n; ++k) {
                const std::size_t pos = w.next();
                const auto p = ft::parse_packet(w.push(source));
                ASSERT_TRUE(p);
                EXPECT_TRUE(ft::is_data(*p));
                EXPECT_EQ(p->seq, pos % ft::MAX_SEQ);
                EXPECT_EQ(p->payload, chunks[pos].second);
            }
        } else {
            const auto pos = w.outstanding(static_cast<std::uint16_t>(s.n));
            EXPECT_EQ(pos, s.position) << "ACK " << s.n;
            if (pos) w.acknowledge(*pos);
        }
        EXPECT_EQ(w.base(), s.base);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendWindowTable,
    ::testing::Values(
        WindowCase{"in_order_acks", 0, {push(3, 0), ack(0, 0, 1), ack(1, 1, 2), ack(2, 2, 3)}},
        WindowCase{"out_of_order_acks", 0, {push(3, 0), ack(2, 2, 0), ack(1, 1, 0), ack(0, 0, 3)}},
        // A second ACK of a position stands for nothing, before the base
        // passes it and after.
        WindowCase{"duplicate_acks",
                   0,
                   {push(3, 0), ack(1, 1, 0), ack(1, std::nullopt, 0), ack(0, 0, 2), ack(0, std::nullopt, 2),
                    ack(1, std::nullopt, 2)}},
        // Just behind the window, just past it, and far away.
        WindowCase{"acks_outside_the_window",
                   20,
                   {push(16, 20), ack(19, std::nullopt, 20), ack(36, std::nullopt, 20), ack(4, std::nullopt, 20),
                    ack(65535, std::nullopt, 20), ack(35, 35, 20), ack(20, 20, 21)}},
        // Within WINDOW_SIZE of the base but never sent.
        WindowCase{"acks_of_positions_not_yet_sent",
                   0,
                   {push(3, 0), ack(3, std::nullopt, 0), ack(15, std::nullopt, 0), push(1, 0), ack(3, 3, 0)}},
        // 65535 is followed by 0, which stands for position 65536.
        WindowCase{"wrap_past_65535",
                   65530,
                   {push(16, 65530), ack(0, 65536, 65530), ack(65535, 65535, 65530), ack(65530, 65530, 65531),
                    ack(9, 65545, 65531), ack(10, std::nullopt, 65531)}},
        // Past 65536 chunks a number stands for the position in the window,
        // not for the one 65536 earlier.
        WindowCase{"more_than_65536_chunks",
                   70000,
                   {push(2, 70000), ack(70000 % 65536, 70000, 70001), ack(70001 % 65536, 70001, 70002),
                    ack(70000 % 65536, std::nullopt, 70002)}}),
    [](const auto& info) { return std::string(info.param.name); });

// A slot's buffer is made once and reused WINDOW_SIZE positions on, and an
// outstanding datagram stays intact however many others are pushed after it.
TEST(SendWindow, ReusesEachSlotAndKeepsOutstandingDatagramsIntact) {
    const ft::ChunkList chunks = numbered_chunks(3 * ft::WINDOW_SIZE);
    ft::ChunkSource source(chunks);
    ft::SendWindow w(source.max_chunk());
    std::vector<const std::uint8_t*> first_round;
    for (std::size_t pos = 0; pos < ft::WINDOW_SIZE; ++pos) first_round.push_back(w.push(source).data());
    const ft::Bytes datagram0(w.datagram(0).begin(), w.datagram(0).end());
    for (std::size_t pos = 1; pos < ft::WINDOW_SIZE; ++pos) w.acknowledge(pos);
    EXPECT_EQ(w.base(), 0U);
    EXPECT_EQ(ft::Bytes(w.datagram(0).begin(), w.datagram(0).end()), datagram0);

    w.acknowledge(0);
    for (std::size_t pos = ft::WINDOW_SIZE; pos < 2 * ft::WINDOW_SIZE; ++pos) {
        EXPECT_EQ(w.push(source).data(), first_round[pos % ft::WINDOW_SIZE]) << "position " << pos;
    }
    EXPECT_EQ(w.in_flight(), ft::WINDOW_SIZE);
}

// A wide window keeps only its latest batch of datagrams: an older position
// goes out again read anew from its source, byte for byte what its first
// send was, and showing the proof shown since; from a caller's chunks and
// from a file alike.
TEST(SendWindow, AWideWindowReadsAnOlderDatagramAgainAsItWas) {
    testing_support::TempDir dir;
    const ft::Bytes content = testing_support::random_bytes(300 * ft::MAX_PAYLOAD + 17, 5);
    testing_support::write_file(dir.file("f"), content);
    ft::ChunkList list;
    for (std::size_t i = 0; i * ft::MAX_PAYLOAD < content.size(); ++i) {
        const auto from = content.begin() + static_cast<std::ptrdiff_t>(i * ft::MAX_PAYLOAD);
        const auto to = content.begin() + static_cast<std::ptrdiff_t>(std::min(content.size(), (i + 1) * ft::MAX_PAYLOAD));
        list.push_back({i, ft::Bytes(from, to)});
    }
    for (const bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "file" : "chunk list");
        ft::InputFile file;
        file.open(dir.file("f"));
        ft::ChunkSource source = from_file ? ft::ChunkSource(file) : ft::ChunkSource(list);
        ft::SendWindow w(source.max_chunk(), 1000);
        ASSERT_LT(w.batch(), 301U) << "the test needs positions that are not kept";
        std::vector<ft::Bytes> first;
        for (std::size_t pos = 0; pos < 301; ++pos) {
            const ft::ByteView d = w.push(source);
            first.emplace_back(d.begin(), d.end());
        }
        w.acknowledge(1);
        for (const std::size_t pos : {std::size_t{0}, std::size_t{2}, std::size_t{150}, std::size_t{300}}) {
            const ft::ByteView again = w.datagram(source, pos);
            EXPECT_EQ(ft::Bytes(again.begin(), again.end()), first[pos]) << "position " << pos;
        }
        const ft::Proof proof = ft::Proof::of(0xABCD1234);
        w.reseal(proof);
        for (const std::size_t pos : {std::size_t{0}, std::size_t{300}}) {
            const auto p = ft::parse_proven(w.datagram(source, pos), proof, ft::Side::sender);
            ASSERT_TRUE(p) << "position " << pos << " without the proof";
            EXPECT_EQ(p->seq, pos);
            EXPECT_EQ(ft::Bytes(p->payload.begin(), p->payload.end()),
                      ft::Bytes(first[pos].begin() + ft::HEADER_SIZE, first[pos].end()));
        }
    }
}

// What is still on the path is what is sent and not acknowledged, whatever
// the base waits for: congestion control counts that, the receiver's
// window counts everything from the base.
TEST(SendWindow, CountsTheUnacknowledgedApartFromThePositionsFromTheBase) {
    const ft::ChunkList chunks = numbered_chunks(20);
    ft::ChunkSource source(chunks);
    ft::SendWindow w(source.max_chunk());
    for (int i = 0; i < 10; ++i) w.push(source);
    struct Step {
        std::size_t ack, base, in_flight, unacked;
    };
    for (const Step& s : {Step{3, 0, 10, 9}, Step{5, 0, 10, 8}, Step{7, 0, 10, 7}, Step{0, 1, 9, 6},
                          Step{2, 1, 9, 5}, Step{1, 4, 6, 4}, Step{9, 4, 6, 3}}) {
        SCOPED_TRACE("ACK " + std::to_string(s.ack));
        w.acknowledge(s.ack);
        EXPECT_EQ(w.base(), s.base);
        EXPECT_EQ(w.in_flight(), s.in_flight);
        EXPECT_EQ(w.unacked(), s.unacked);
    }
}

}  // namespace
