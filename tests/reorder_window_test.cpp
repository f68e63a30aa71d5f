#include "ft/reorder_window.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Place = ft::ReorderWindow::Place;

struct Step {
    std::uint16_t seq;
    char payload;
    Place place;
    std::string delivered;  // what this step delivers, as "seq:payload" separated by spaces
};

struct WindowCase {
    const char* name;
    std::uint16_t base;  // reached by delivering 0 .. base-1 in order first
    std::vector<Step> steps;
    std::uint16_t final_base;
    friend void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }
};

class ReorderWindowTable : public ::testing::TestWithParam<WindowCase> {};

// Each DATA is placed, a taken one is held until the ones before it arrive,
// and everything leaves in order, once.
TEST_P(ReorderWindowTable, PlacesHoldsAndDeliversInOrder) {
    const WindowCase& c = GetParam();
    ft::ReorderWindow w;
    std::string delivered;
    const auto deliver = [&](std::uint16_t seq, ft::ByteView payload) {
        if (!delivered.empty()) delivered += ' ';
        delivered += std::to_string(seq) + ':' + std::string(ft::as_text(payload));
    };
    for (std::uint32_t s = 0; s < c.base; ++s) w.take(static_cast<std::uint16_t>(s), {}, [](auto, auto) {});
    ASSERT_EQ(w.base(), c.base);

    for (const Step& step : c.steps) {
        SCOPED_TRACE("seq " + std::to_string(step.seq));
        delivered.clear();
        const std::string payload(1, step.payload);
        EXPECT_EQ(w.place(step.seq), step.place);
        if (w.place(step.seq) == Place::window) w.take(step.seq, ft::as_bytes(payload), deliver);
        EXPECT_EQ(delivered, step.delivered);
    }
    EXPECT_EQ(w.base(), c.final_base);
}

constexpr Place W = Place::window;
constexpr Place P = Place::previous;
constexpr Place O = Place::outside;

INSTANTIATE_TEST_SUITE_P(
    Cases, ReorderWindowTable,
    ::testing::Values(
        WindowCase{"in_order", 0, {{0, 'a', W, "0:a"}, {1, 'b', W, "1:b"}, {2, 'c', W, "2:c"}}, 3},
        WindowCase{"out_of_order", 0, {{2, 'c', W, ""}, {1, 'b', W, ""}, {0, 'a', W, "0:a 1:b 2:c"}}, 3},
        WindowCase{"gap_filled_in_two_steps",
                   5,
                   {{7, 'h', W, ""}, {5, 'f', W, "5:f"}, {6, 'g', W, "6:g 7:h"}},
                   8},
        // The first copy of an early number is the one delivered; a copy of a
        // delivered one falls behind the window.
        WindowCase{"duplicates",
                   0,
                   {{1, 'x', W, ""}, {1, 'y', W, ""}, {0, 'a', W, "0:a 1:x"}, {0, 'z', P, ""}, {1, 'q', P, ""}},
                   2},
        // The window is the 16 numbers from the base; the 16 behind it are
        // acknowledged again; the rest is ignored.
        WindowCase{"edges_of_the_window",
                   20,
                   {{35, 'p', W, ""}, {36, 'x', O, ""}, {4, 'x', P, ""}, {3, 'x', O, ""}, {19, 'x', P, ""},
                    {20, 'a', W, "20:a"}},
                   21},
        WindowCase{"far_outside_at_the_start", 0, {{16, 'x', O, ""}, {65519, 'x', O, ""}, {65520, 'x', P, ""}}, 0},
        // 65535 is followed by 0, in the window and in the order of delivery.
        WindowCase{"wrap_at_65535",
                   65534,
                   {{0, 'c', W, ""}, {65535, 'b', W, ""}, {65534, 'a', W, "65534:a 65535:b 0:c"}, {1, 'd', W, "1:d"},
                    {65535, 'x', P, ""}, {17, 'x', W, ""}, {18, 'x', O, ""}},
                   2}),
    [](const auto& info) { return std::string(info.param.name); });

// A wider window keeps the same rules at its own edges: the `capacity`
// numbers from the base are taken, the `capacity` before it acknowledged
// again, across the wrap too, and a capacity that does not divide 65536
// still gives the window's numbers distinct slots.
TEST(ReorderWindow, AWiderWindowKeepsItsEdgesAndDeliversInOrder) {
    struct Case {
        const char* name;
        std::size_t capacity;
        std::uint32_t base;
    };
    for (const Case& c : {Case{"4096 from 0", 4096, 0}, Case{"4096 across the wrap", 4096, 65000},
                          Case{"1000 across the wrap", 1000, 65500}, Case{"32768, the most", 32768, 40000},
                          Case{"17 across the wrap", 17, 65530}}) {
        SCOPED_TRACE(c.name);
        ft::ReorderWindow w(c.capacity);
        EXPECT_EQ(w.capacity(), c.capacity);
        for (std::uint32_t s = 0; s < c.base; ++s) w.take(static_cast<std::uint16_t>(s), {}, [](auto, auto) {});
        const auto seq = [&](std::int64_t d) { return static_cast<std::uint16_t>((c.base + d) % ft::MAX_SEQ); };
        const auto cap = static_cast<std::int64_t>(c.capacity);
        EXPECT_EQ(w.place(seq(0)), Place::window);
        EXPECT_EQ(w.place(seq(cap - 1)), Place::window);
        // At the most, the window and the one before it fill the sequence numbers.
        EXPECT_EQ(w.place(seq(cap)), cap == 32768 ? Place::previous : Place::outside);
        if (c.base > 0) {
            EXPECT_EQ(w.place(seq(-1)), Place::previous);
        }
        if (c.base >= c.capacity) {
            EXPECT_EQ(w.place(seq(-cap)), Place::previous);
            if (cap < 32768) {
                EXPECT_EQ(w.place(seq(-cap - 1)), Place::outside);
            }
        }
        // Every number of the window but the base, backwards, then the base:
        // all delivered in order, each with its own payload.
        std::vector<std::uint16_t> order;
        bool payloads_match = true;
        const auto deliver = [&](std::uint16_t s, ft::ByteView payload) {
            order.push_back(s);
            payloads_match = payloads_match && payload.size() == 2 && payload[0] == static_cast<std::uint8_t>(s) &&
                             payload[1] == static_cast<std::uint8_t>(s >> 8);
        };
        for (std::int64_t d = cap - 1; d >= 0; --d) {
            const std::uint16_t s = seq(d);
            const std::uint8_t payload[] = {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8)};
            w.take(s, payload, deliver);
        }
        ASSERT_EQ(order.size(), c.capacity);
        for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], seq(static_cast<std::int64_t>(i))) << i;
        EXPECT_TRUE(payloads_match);
        EXPECT_EQ(w.base(), seq(cap));
    }
    EXPECT_THROW(ft::ReorderWindow(15), std::invalid_argument);
    EXPECT_THROW(ft::ReorderWindow(32769), std::invalid_argument);
}

// The next expected payload is delivered from where it lies, without a copy;
// an early one is copied, since the caller's buffer is reused.
TEST(ReorderWindow, DeliversTheNextInPlaceAndCopiesEarlyOnes) {
    ft::ReorderWindow w;
    std::vector<std::uint8_t> buffer = {'b'};
    std::vector<const std::uint8_t*> seen;
    const auto deliver = [&](std::uint16_t, ft::ByteView payload) { seen.push_back(payload.data()); };
    w.take(1, buffer, deliver);
    buffer[0] = 'a';
    std::string delivered;
    w.take(0, buffer, [&](std::uint16_t, ft::ByteView payload) {
        seen.push_back(payload.data());
        delivered += ft::as_text(payload);
    });
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0], buffer.data()) << "the next expected one is not copied";
    EXPECT_NE(seen[1], buffer.data()) << "the early one was held by reference";
    EXPECT_EQ(delivered, "ab");
}

}  // namespace
