// serve's transfer table decides who gets a slot and what a HANDSHAKE from a
// client that already has a transfer means; each decision is a named row.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ft/net.hpp"
#include "transfer_table.hpp"

namespace {

using app::Transfer;
using app::TransferTable;

// A /24 for IPv4, so that two addresses can share one network.
constexpr int IPV4_PREFIX = 24;

app::Network network(const char* ip) { return app::network_of(ft::Endpoint::from_ip(ip, 1), IPV4_PREFIX, 64); }

struct Held {
    const char* ip;
    std::uint16_t port;
    double started;
    bool proven = false;  // the client showed the transfer's proof
    bool finished = false;
    bool evicted = false;
    bool answered = false;  // the client acknowledged something, with proof or not
    double heard_at = -1;  // its last acknowledgement; `started` when negative
};

std::shared_ptr<Transfer> transfer(const Held& h) {
    auto t = std::make_shared<Transfer>();
    t->client = ft::Endpoint::from_ip(h.ip, h.port);
    t->network = network(h.ip);
    t->site = app::site_of(t->client, IPV4_PREFIX, 64);
    t->started = h.started;
    t->proven = h.proven;
    t->answered = h.answered || h.proven;
    // A client that acknowledged something, or showed the proof, moved the
    // transfer once, then (`heard_at`) or at its start.
    t->moves = t->answered ? 1 : 0;
    t->moved_at = h.heard_at < 0 ? h.started : h.heard_at;
    t->finished = h.finished;
    t->evicted = h.evicted;
    return t;
}

constexpr int NONE = -1;

// When the rows ask unless they say otherwise: every transfer they hold is
// old enough to be evicted by then.
constexpr double LATER = 10;

struct RoomCase {
    const char* label;
    std::size_t max_transfers;
    std::size_t max_per_network;
    std::vector<Held> held;
    const char* asker;
    bool room;
    int evicted = NONE;  // the row of `held` that gives up its slot
    bool quiet = false;  // the asker's network had spent none of its burst
    std::size_t max_ending = app::MAX_ENDING;
    double now = LATER;
};

class MakeRoom : public testing::TestWithParam<RoomCase> {};

TEST_P(MakeRoom, DecidesAndEvictsAtMostTheMostSilentWithoutProof) {
    const RoomCase& c = GetParam();
    TransferTable table(c.max_transfers, c.max_per_network, c.max_ending);
    std::vector<std::shared_ptr<Transfer>> held;
    for (const Held& h : c.held) {
        held.push_back(transfer(h));
        table.add(held.back());
    }

    EXPECT_EQ(table.make_room(network(c.asker), c.now, c.quiet), c.room);
    for (std::size_t i = 0; i < held.size(); ++i)
        EXPECT_EQ(held[i]->evicted.load(), c.held[i].evicted || static_cast<int>(i) == c.evicted) << "row " << i;
}

INSTANTIATE_TEST_SUITE_P(
    TransferTable, MakeRoom,
    testing::Values(
        RoomCase{"EmptyTableHasRoom", 1, 1, {}, "192.0.2.1", true},
        RoomCase{"AFreeSlotIsTaken", 2, 2, {{"192.0.2.1", 1, 1, true}}, "198.51.100.1", true},
        RoomCase{"ANetworkAtItsShareIsRefused", 4, 1, {{"192.0.2.1", 1, 1, true}}, "192.0.2.1", false},
        RoomCase{"TheShareIsPerNetworkNotPerAddress", 4, 1, {{"192.0.2.1", 1, 1, true}}, "192.0.2.200", false},
        RoomCase{"OtherNetworksDoNotCountTowardTheShare",
                 4,
                 1,
                 {{"198.51.100.1", 1, 1, true}, {"203.0.113.1", 1, 2, true}},
                 "192.0.2.1",
                 true},
        // The share is checked first: a network at it evicts nobody, not
        // even its own silent transfer.
        RoomCase{"AFullTableRefusesANetworkAtItsShareAndEvictsNothing",
                 1,
                 1,
                 {{"192.0.2.1", 1, 1, false}},
                 "192.0.2.2",
                 false},
        RoomCase{"AFullTableEvictsItsOldestSilentTransfer",
                 3,
                 3,
                 {{"192.0.2.1", 1, 1, true}, {"198.51.100.1", 1, 3, false}, {"203.0.113.1", 1, 2, false}},
                 "192.0.2.9",
                 true,
                 2},
        RoomCase{"AnOlderProvenTransferIsPassedOver",
                 2,
                 2,
                 {{"192.0.2.1", 1, 1, true}, {"198.51.100.1", 1, 5, false}},
                 "203.0.113.1",
                 true,
                 1},
        RoomCase{"AFullTableOfProvenTransfersRefuses",
                 2,
                 2,
                 {{"192.0.2.1", 1, 1, true}, {"198.51.100.1", 1, 2, true}},
                 "203.0.113.1",
                 false},
        // Neither holds a slot nor counts toward its network's share, and a
        // finished one is not evicted again.
        RoomCase{"FinishedAndEvictedTransfersHoldNoSlot",
                 2,
                 1,
                 {{"192.0.2.1", 1, 1, false, true}, {"198.51.100.1", 1, 2, false, false, true},
                  {"203.0.113.1", 1, 3, true}},
                 "198.51.100.1",
                 true},
        // Until its worker is joined a transfer keeps its socket and file:
        // evicting one more would take descriptors beyond the budget.
        RoomCase{"TransfersStillEndingFillTheRoomBeyondTheCap",
                 2,
                 4,
                 {{"192.0.2.1", 1, 1, false, false, true}, {"198.51.100.1", 1, 2}, {"203.0.113.1", 1, 3}},
                 "192.0.2.9",
                 false,
                 NONE,
                 true,
                 1},
        RoomCase{"FinishedTransfersHoldTheirRoomUntilReaped",
                 1,
                 4,
                 {{"192.0.2.1", 1, 1, true, true}, {"198.51.100.1", 1, 2, true, true}},
                 "203.0.113.1",
                 false,
                 NONE,
                 true,
                 1},
        RoomCase{"TheLastPlaceForAnEndingTransferIsNotForABusyNetwork",
                 2,
                 4,
                 {{"192.0.2.1", 1, 1, false, false, true}, {"198.51.100.1", 1, 2}, {"203.0.113.1", 1, 3}},
                 "192.0.2.9",
                 false,
                 NONE,
                 false,
                 2},
        RoomCase{"AQuietNetworkTakesTheLastPlaceForAnEndingTransfer",
                 2,
                 4,
                 {{"192.0.2.1", 1, 1, false, false, true}, {"198.51.100.1", 1, 2}, {"203.0.113.1", 1, 3}},
                 "192.0.2.9",
                 true,
                 1,
                 true,
                 2},
        // A client cannot have answered before its first retransmission
        // timeout: its transfer keeps the slot until then.
        RoomCase{.label = "ASilentTransferTooYoungToHaveAnsweredIsNotEvicted",
                 .max_transfers = 2,
                 .max_per_network = 2,
                 .held = {{"192.0.2.1", 1, 1, true}, {"198.51.100.1", 1, 5}},
                 .asker = "203.0.113.1",
                 .room = false,
                 .now = 5 + app::MIN_SILENCE_TO_EVICT / 2},
        RoomCase{.label = "ASilentTransferIsEvictedOnceOldEnough",
                 .max_transfers = 2,
                 .max_per_network = 2,
                 .held = {{"192.0.2.1", 1, 1, true}, {"198.51.100.1", 1, 5}},
                 .asker = "203.0.113.1",
                 .room = true,
                 .evicted = 1,
                 .now = 5 + app::MIN_SILENCE_TO_EVICT},
        RoomCase{.label = "TheOldestOldEnoughSilentTransferIsEvictedBeforeAYoungerOne",
                 .max_transfers = 3,
                 .max_per_network = 3,
                 .held = {{"192.0.2.1", 1, 5.2}, {"198.51.100.1", 1, 5}, {"203.0.113.1", 1, 4.9}},
                 .asker = "192.0.2.9",
                 .room = true,
                 .evicted = 2,
                 .now = 5 + app::MIN_SILENCE_TO_EVICT},
        // A blind sender can send an ACK 0 after its HANDSHAKE: without the
        // proof, an acknowledgement protects a slot only while more follow.
        RoomCase{.label = "AnAckWithoutProofThenSilenceNoLongerProtects",
                 .max_transfers = 2,
                 .max_per_network = 2,
                 .held = {{"192.0.2.1", 1, 1, true}, {"198.51.100.1", 1, 1, false, false, false, true, 1.1}},
                 .asker = "203.0.113.1",
                 .room = true,
                 .evicted = 1},
        RoomCase{.label = "AClientWithoutProofThatKeepsAnsweringKeepsItsSlot",
                 .max_transfers = 2,
                 .max_per_network = 2,
                 .held = {{"192.0.2.1", 1, 1, true},
                          {"198.51.100.1", 1, 1, false, false, false, true, LATER - app::MIN_SILENCE_TO_EVICT / 2}},
                 .asker = "203.0.113.1",
                 .room = false},
        // Silent longest, not oldest: the older transfer answered lately.
        RoomCase{.label = "TheTransferSilentLongestIsEvicted",
                 .max_transfers = 2,
                 .max_per_network = 2,
                 .held = {{"192.0.2.1", 1, 1, false, false, false, true, 6}, {"198.51.100.1", 1, 3}},
                 .asker = "203.0.113.1",
                 .room = true,
                 .evicted = 1},
        RoomCase{.label = "AProvenTransferSilentLongIsNotEvicted",
                 .max_transfers = 1,
                 .max_per_network = 1,
                 .held = {{"192.0.2.1", 1, 1, true, false, false, true, 1}},
                 .asker = "203.0.113.1",
                 .room = false}),
    [](const auto& info) { return std::string(info.param.label); });

// A client that showed its acceptance's value from its own address asks:
// a silent request gives way to it however young, a proven transfer once it
// has stood still, and one IPv6 site holds no more than its share.
struct ProvenCase {
    const char* label;
    std::size_t max_transfers;
    std::vector<Held> held;
    const char* asker;
    bool room;
    int evicted = NONE;
    bool may = false;  // may_make_room: worth an acceptance without a slot
    double now = LATER;
    std::size_t max_per_site = 2;
    std::size_t max_ending = app::MAX_ENDING;
};

class MakeRoomForAProvenClient : public testing::TestWithParam<ProvenCase> {};

TEST_P(MakeRoomForAProvenClient, EvictsWhatDoesNotMove) {
    const ProvenCase& c = GetParam();
    TransferTable table(c.max_transfers, 4, c.max_ending, c.max_per_site);
    std::vector<std::shared_ptr<Transfer>> held;
    for (const Held& h : c.held) {
        held.push_back(transfer(h));
        table.add(held.back());
    }
    const auto asker = ft::Endpoint::from_ip(c.asker, 9);
    const app::Network site = app::site_of(asker, IPV4_PREFIX, 64);
    EXPECT_EQ(table.may_make_room(network(c.asker), &site, c.now), c.may);
    for (std::size_t i = 0; i < held.size(); ++i)
        EXPECT_EQ(held[i]->evicted.load(), c.held[i].evicted) << "may_make_room evicted row " << i;
    EXPECT_EQ(table.make_room(network(c.asker), c.now, false, app::Asker::proven, &site), c.room);
    for (std::size_t i = 0; i < held.size(); ++i)
        EXPECT_EQ(held[i]->evicted.load(), c.held[i].evicted || static_cast<int>(i) == c.evicted) << "row " << i;
}

// A transfer that moved `moves` times, last at `at`.
Held moving(const char* ip, bool proven, double at) { return {ip, 1, 1, proven, false, false, true, at}; }

INSTANTIATE_TEST_SUITE_P(
    TransferTable, MakeRoomForAProvenClient,
    testing::Values(
        ProvenCase{.label = "ASilentRequestTooYoungForAnotherGivesWayToAProvenClient",
                   .max_transfers = 2,
                   .held = {{"192.0.2.1", 1, LATER - 0.1}, {"198.51.100.1", 1, LATER - 0.2}},
                   .asker = "203.0.113.1",
                   .room = true,
                   .evicted = 1,
                   .may = true},
        ProvenCase{.label = "AProvenTransferStillForStallGivesWay",
                   .max_transfers = 1,
                   .held = {moving("192.0.2.1", true, LATER - app::STALL)},
                   .asker = "203.0.113.1",
                   .room = true,
                   .evicted = 0,
                   .may = true},
        ProvenCase{.label = "AProvenTransferThatTookLittleIsWorthWaitingFor",
                   .max_transfers = 1,
                   .held = {moving("192.0.2.1", true, LATER - app::STALL / 2)},
                   .asker = "203.0.113.1",
                   .room = false,
                   .may = true},
        ProvenCase{.label = "AClientWithoutProofThatMovesIsNotWorthWaitingFor",
                   .max_transfers = 1,
                   .held = {moving("192.0.2.1", false, LATER - app::MIN_SILENCE_TO_EVICT / 2)},
                   .asker = "203.0.113.1",
                   .room = false},
        ProvenCase{.label = "AFreeSlotIsTaken",
                   .max_transfers = 2,
                   .held = {moving("192.0.2.1", true, LATER)},
                   .asker = "203.0.113.1",
                   .room = true,
                   .may = true},
        // Sixteen /64s of one /48 would take 64 slots at four each.
        ProvenCase{.label = "AnIpv6SiteAtItsShareIsRefusedWhateverItsSlashSixtyFour",
                   .max_transfers = 8,
                   .held = {{"2001:db8:1:1::1", 1, 1}, {"2001:db8:1:2::1", 1, 1}},
                   .asker = "2001:db8:1:3::1",
                   .room = false},
        ProvenCase{.label = "AnotherSiteIsServed",
                   .max_transfers = 8,
                   .held = {{"2001:db8:1:1::1", 1, 1}, {"2001:db8:1:2::1", 1, 1}},
                   .asker = "2001:db8:2:1::1",
                   .room = true,
                   .may = true},
        ProvenCase{.label = "AnIpv4AddressIsItsOwnSite",
                   .max_transfers = 8,
                   .held = {{"192.0.2.1", 1, 1}, {"192.0.3.1", 1, 1}},
                   .asker = "192.0.4.1",
                   .room = true,
                   .may = true},
        // A flood that evicts as fast as it may cannot keep out a client that proved.
        ProvenCase{.label = "TheLastPlaceForAnEndingTransferIsForAProvenClient",
                   .max_transfers = 2,
                   .held = {{"192.0.2.1", 1, 1, false, false, true}, {"198.51.100.1", 1, 2}, {"203.0.113.1", 1, 3}},
                   .asker = "192.0.2.9",
                   .room = true,
                   .evicted = 1,
                   .may = true,
                   .max_ending = 2}),
    [](const auto& info) { return std::string(info.param.label); });

struct RepeatCase {
    const char* label;
    bool answered;
    bool evicted;
    bool repeat;
};

class HandshakeFromAClientWithATransfer : public testing::TestWithParam<RepeatCase> {};

TEST_P(HandshakeFromAClientWithATransfer, IsARepeatOnlyWhileTheClientIsSilentAndHoldsItsSlot) {
    const RepeatCase& c = GetParam();
    const auto t = transfer({"192.0.2.1", 1, 1, false, false, c.evicted, c.answered});
    EXPECT_EQ(t->handshake_is_repeat(), c.repeat);
}

INSTANTIATE_TEST_SUITE_P(TransferTable, HandshakeFromAClientWithATransfer,
                         testing::Values(RepeatCase{"SilentClientMissedTheAck", false, false, true},
                                         RepeatCase{"AnsweredClientAsksAgain", true, false, false},
                                         RepeatCase{"EvictedTransfer", false, true, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// A worker that has already ended, as a finished transfer's is.
std::shared_ptr<Transfer> finished_with_worker(const char* ip, std::uint16_t port) {
    auto t = transfer({ip, port, 1, true, true});
    t->worker = std::thread([] {});
    return t;
}

TEST(TransferTable, FindsAClientsRunningTransferByItsAddressAndPort) {
    TransferTable table(4, 4);
    const auto t = transfer({"192.0.2.1", 1000, 1});
    table.add(t);
    EXPECT_EQ(table.running(ft::Endpoint::from_ip("192.0.2.1", 1000)), t.get());
    EXPECT_EQ(table.running(ft::Endpoint::from_ip("192.0.2.1", 1001)), nullptr);
    EXPECT_EQ(table.running(ft::Endpoint::from_ip("192.0.2.2", 1000)), nullptr);
}

// So that the client's next HANDSHAKE starts a new transfer.
TEST(TransferTable, AFinishedTransferIsJoinedAndForgottenWhenItsClientAsksAgain) {
    TransferTable table(4, 4);
    const auto t = finished_with_worker("192.0.2.1", 1000);
    table.add(t);
    EXPECT_EQ(table.running(t->client), nullptr);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(t->worker.joinable());
}

TEST(TransferTable, ReapJoinsAndForgetsTheFinishedOnly) {
    TransferTable table(4, 4);
    const auto done = finished_with_worker("192.0.2.1", 1000);
    const auto going = transfer({"192.0.2.2", 1000, 1});
    const auto evicted = transfer({"192.0.2.3", 1000, 1, false, false, true});
    for (const auto& t : {done, going, evicted}) table.add(t);

    table.reap();
    EXPECT_EQ(table.size(), 2u);
    EXPECT_FALSE(done->worker.joinable());
    EXPECT_EQ(table.running(going->client), going.get());
    // Until its worker ends, an evicted transfer still holds its address.
    EXPECT_EQ(table.running(evicted->client), evicted.get());
}

TEST(TransferTable, JoinAllWaitsForEveryWorker) {
    TransferTable table(4, 4);
    std::vector<std::shared_ptr<Transfer>> held;
    for (std::uint16_t port : {1000, 1001}) {
        held.push_back(transfer({"192.0.2.1", port, 1}));
        Transfer& t = *held.back();
        t.worker = std::thread([&t] { t.finished = true; });
        table.add(held.back());
    }
    table.join_all();
    for (const auto& t : held) {
        EXPECT_TRUE(t->finished);
        EXPECT_FALSE(t->worker.joinable());
    }
}

}  // namespace
