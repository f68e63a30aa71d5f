// What an acceptance offers: everything with a slot; without one, no more
// bytes than the request it answers, the proof always, the rest in order.
#include <string>

#include <gtest/gtest.h>

#include "acceptance.hpp"
#include "ft/packet.hpp"

namespace {

constexpr std::uint32_t VALUE = 0x12345678;
constexpr std::uint64_t SIZE = 123'456;

// One request and the offer it should get. Only the length of `request` reaches the code under
// test; the mode is passed separately in `selective_repeat`, so the two must be kept consistent by
// hand.
struct Case {
    const char* request;  // the HANDSHAKE's text
    bool selective_repeat;
    ft::Offer expected;  // the proof left out
};

class OfferWithin : public testing::TestWithParam<Case> {};

TEST_P(OfferWithin, FitsTheRequestAndKeepsWhatMattersFirst) {
    const Case& c = GetParam();
    // The size of the whole request packet, not just its text: "DOWNLOAD|f" has 10 characters and,
    // with a 9-byte header, gives 19.
    const std::size_t budget = ft::HEADER_SIZE + std::string(c.request).size();
    const auto offer = app::offer_within(budget, VALUE, SIZE, c.selective_repeat);
    // Fatal on failure, because the lines below dereference the offer.
    ASSERT_TRUE(offer);
    ft::Offer expected = c.expected;
    expected.proof = VALUE;
    EXPECT_EQ(*offer, expected);
    // The limit is checked on the encoded packet, so a wrong size estimate in `offer_within` would
    // show up here.
    const ft::Bytes accept = ft::create_acceptance_packet(*offer);
    EXPECT_LE(accept.size(), budget);
    const auto parsed = ft::parse_packet(accept);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(ft::parse_offer(parsed->payload), offer) << "a whole offer a client takes up";
}

// A window is expected only with selective repeat, and only once it fits: absent at 32 bytes (23
// characters of text), present at 37 (28 characters). The text's length names each case, and gtest
// needs unique names, so a new request must have a length not used yet.
INSTANTIATE_TEST_SUITE_P(
    Acceptance, OfferWithin,
    testing::Values(
        Case{"DOWNLOAD|f", false, {}},  // 19 bytes: the proof alone (18)
        Case{"DOWNLOAD|f|s", false, {.same_port = true}},
        Case{"DOWNLOAD|f|sr", true, {.same_port = true, .xxh3 = true}},
        Case{"DOWNLOAD|abcdefghijk|snw", false, {.same_port = true, .size = SIZE, .xxh3 = true}},
        Case{"DOWNLOAD|abcdefghijk|sr", true, {.same_port = true, .size = SIZE, .xxh3 = true}},
        Case{"DOWNLOAD|informe-2026.pdf|sr", true,
             {.same_port = true, .window = app::SEND_WINDOW, .size = SIZE, .xxh3 = true}},
        Case{"DOWNLOAD|informe-2026.pdf|snw", false,
             {.same_port = true, .size = SIZE, .digest = true, .resume = true, .xxh3 = true}},
        Case{"DOWNLOAD|informe-anual-2026.pdf|selective_repeat", true,
             {.same_port = true, .window = app::SEND_WINDOW, .size = SIZE, .digest = true, .resume = true,
              .xxh3 = true}},
        Case{"DOWNLOAD|informe-anual-2026.pdf|stop_and_wait", false,
             {.same_port = true, .size = SIZE, .digest = true, .resume = true, .xxh3 = true}}),
    [](const auto& info) { return "request_of_" + std::to_string(std::string(info.param.request).size()); });

TEST(Acceptance, NoOfferWhereNotEvenTheProofFits) {
    // Both sides of the boundary: header and proof take 18 bytes, so 17 yields no offer at all
    // instead of an empty one.
    EXPECT_FALSE(app::offer_within(17, VALUE, SIZE, true));
    EXPECT_TRUE(app::offer_within(18, VALUE, SIZE, true));
}

// With a slot the acceptance offers everything, as it always did.
TEST(Acceptance, AFullOfferHasEveryEntry) {
    const ft::Offer o = app::full_offer(VALUE, SIZE);
    EXPECT_EQ(o, (ft::Offer{.same_port = true, .proof = VALUE, .window = app::SEND_WINDOW, .size = SIZE,
                            .digest = true, .resume = true, .xxh3 = true}));
    // Pins the encoded size, header included: adding an entry or changing its encoding must update
    // this number.
    EXPECT_EQ(ft::create_acceptance_packet(o).size(), 40u);
}

}  // namespace
