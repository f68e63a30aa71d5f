// A selective-repeat sender driven by the scripted receive hook, on a clock
// that moves only when told, with helpers to look at what it sent and
// reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ft/selective_repeat.hpp"
#include "support/protocol_harness.hpp"
#include "support/send_record.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

struct Stop {};  // thrown by a script to end a send once the test has seen enough

class SelectiveRepeatSender : public ::testing::Test {
protected:
    LogCapture log{"SELECTIVEREPEAT"};
    Loopback net;
    FakeClock clock;
    Script script{&clock};
    SendRecord events;  // what the latest sender made reported
    std::unique_ptr<ft::SelectiveRepeat> sender_ = make_sender({});
    ft::ChunkList chunks;

    std::unique_ptr<ft::SelectiveRepeat> make_sender(ft::SendPolicy policy) {
        return std::make_unique<ft::SelectiveRepeat>(
            ft::ProtocolOptions{.verbose = true, .send_policy = policy, .clock = clock.fn(), .observer = &events});
    }
    ft::SelectiveRepeat& sr() { return *sender_; }
    // Makes the sender anew under `p`, before a test sends anything.
    void policy(ft::SendPolicy p) { sender_ = make_sender(p); }
    TempDir dir;

    void make_chunks(std::size_t n) {
        chunks.clear();
        // Indices that are not positions: the sender must ignore them.
        for (std::size_t i = 0; i < n; ++i) chunks.push_back({1000 + i, {static_cast<std::uint8_t>(i)}});
    }
    Script& ack(std::uint16_t n, double advance = 0) {
        return script.datagram(ft::create_ack_packet(n), net.peer_ep(), advance);
    }
    void send(ft::SelectiveRepeat& proto, Script& s) {
        proto.send(chunks, {net.self, net.peer_addr(), s.hook()});
    }
    void send() { send(sr(), script); }
    // The seq of every DATA sent since the last look.
    std::vector<int> data_sent() {
        std::vector<int> out;
        for (const auto& p : drain(net.peer, net.self_ep())) {
            EXPECT_EQ(p.flags, ft::FLAG_DATA);
            out.push_back(p.seq);
        }
        return out;
    }
    // Every resend, in order, whatever prompted it (see SendRecord::resend_names).
    std::vector<std::string> resends() const { return events.resend_names(); }
    static std::vector<int> range(int from, int to) {
        std::vector<int> out;
        for (int i = from; i < to; ++i) out.push_back(i);
        return out;
    }
};

}  // namespace testing_support
