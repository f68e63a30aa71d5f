// The requests answered without a slot, kept until the word: bounded in
// number and in time, one per client, the oldest forgotten first.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ft/net.hpp"
#include "pending.hpp"

namespace {

ft::Endpoint client(int n) { return ft::Endpoint::from_ip(fmt::format("192.0.2.{}", n), 1000); }

app::Pending asking(const std::string& request, double at) { return {client(200), request, {}, at}; }

TEST(PendingRequests, KeepsOnePerClientForItsLifetime) {
    app::PendingRequests table(8, 4.0);
    table.add(client(1), asking("DOWNLOAD|a", 10));
    table.add(client(1), asking("DOWNLOAD|b", 11));
    ASSERT_NE(table.find(client(1), 11), nullptr);
    EXPECT_EQ(table.find(client(1), 11)->request, "DOWNLOAD|b") << "the later request replaces the earlier";
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.find(client(2), 11), nullptr);
    EXPECT_NE(table.find(client(1), 14.9), nullptr);
    EXPECT_EQ(table.find(client(1), 15), nullptr) << "expired";
    EXPECT_EQ(table.size(), 0u);
}

// A flood of requests from many clients costs a table of fixed size: the
// oldest go first, and a client asking again and again does not grow it.
TEST(PendingRequests, ForgetsTheOldestBeyondItsSize) {
    app::PendingRequests table(8, 4.0);
    for (int n = 1; n <= 20; ++n) table.add(client(n), asking("DOWNLOAD|f", 10 + n * 0.01));
    EXPECT_EQ(table.size(), 8u);
    EXPECT_EQ(table.find(client(12), 10.5), nullptr);
    EXPECT_NE(table.find(client(13), 10.5), nullptr);
    for (int i = 0; i < 10'000; ++i) table.add(client(99), asking("DOWNLOAD|f", 11 + i * 1e-4));
    EXPECT_LE(table.size(), 8u);
    EXPECT_NE(table.find(client(99), 12), nullptr);
}

}  // namespace
