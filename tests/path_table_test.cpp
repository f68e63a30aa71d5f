// serve's table of path shares: one per client host, whatever the port or
// the family the host came in, and no more entries than its bound once
// hosts' transfers end.
#include "path_table.hpp"

#include <gtest/gtest.h>

#include <memory>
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

}  // namespace
