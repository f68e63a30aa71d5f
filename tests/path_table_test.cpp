// serve's table of path shares: one per client host, whatever the port or
// the family the host came in, and no more entries than its bound once
// hosts' transfers end.
#include "path_table.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

ft::Endpoint at(const char* host, std::uint16_t port) { return ft::Endpoint::from_ip(host, port); }

TEST(PathTable, OneSharePerHostWhateverThePort) {
    app::PathTable table(64);
    const auto a = table.share(at("192.0.2.7", 40000));
    EXPECT_EQ(table.share(at("192.0.2.7", 40001)), a) << "another port of the same host";
    EXPECT_EQ(table.share(at("::ffff:192.0.2.7", 40002)), a) << "the same host as a mapped address";
    EXPECT_NE(table.share(at("192.0.2.8", 40000)), a) << "another host";
    EXPECT_NE(table.share(at("2001:db8::7", 40000)), a);
}

TEST(PathTable, AHostWhoseTransfersEndedGetsAShareAfreshAndTheTableStaysBounded) {
    app::PathTable table(8);
    auto kept = table.share(at("192.0.2.1", 1));
    std::weak_ptr<ft::PathShare> ended = table.share(at("192.0.2.2", 1));
    EXPECT_TRUE(ended.expired()) << "nobody holds it: its transfers are over";
    for (int i = 3; i < 200; ++i) (void)table.share(at(("192.0.2." + std::to_string(i)).c_str(), 1));
    EXPECT_LE(table.size(), 9u);
    EXPECT_EQ(table.share(at("192.0.2.1", 2)), kept) << "a host with transfers under way keeps its share";
}

// A share counts the transfers under way for as long as each lives, and
// passes one's call to make way to every other, at most once a spacing.
TEST(PathShare, CountsTheTransfersAndPassesOnACallToMakeWay) {
    ft::PathShare share;
    std::optional<ft::PathShare::Member> first(std::in_place, share);
    EXPECT_EQ(first->flows(), 1u);
    first->ask_to_make_way(1.0, 1.0);
    EXPECT_FALSE(first->asked_to_make_way()) << "alone, there is nobody to make way for";
    {
        ft::PathShare::Member second(share);
        EXPECT_EQ(first->flows(), 2u);
        EXPECT_FALSE(second.asked_to_make_way()) << "a call before it joined is not for it";
        first->ask_to_make_way(2.0, 1.0);
        EXPECT_TRUE(second.asked_to_make_way());
        EXPECT_TRUE(first->asked_to_make_way()) << "the one that asks makes way too";
        EXPECT_FALSE(second.asked_to_make_way()) << "once per call";
        second.ask_to_make_way(2.5, 1.0);
        EXPECT_FALSE(first->asked_to_make_way()) << "within the spacing of the last call";
        second.ask_to_make_way(3.0, 1.0);
        EXPECT_TRUE(first->asked_to_make_way());
    }
    EXPECT_EQ(first->flows(), 1u) << "a transfer that ended counts no more";
}

}  // namespace
