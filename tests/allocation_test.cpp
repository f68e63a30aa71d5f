// Nothing on the path of a datagram allocates: a transfer of many datagrams
// makes as many allocations as one of a few. This binary counts every call
// of the global operator new, so it holds only these tests.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ft/net.hpp"
#include "ft/packet.hpp"
#include "ft/protocol.hpp"
#include "support/in_process.hpp"
#include "support/protocol_harness.hpp"
#include "support/serve_process.hpp"
#include "support/temp_dir.hpp"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// The array and nothrow forms call this one. GCC takes malloc and free under
// these names for a mismatch; they are the pair on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using testing_support::TempDir;

// Files of few and of many datagrams: the difference between their
// transfers' allocations is what the datagrams themselves cost.
constexpr std::size_t FEW = 4 * ft::MAX_PAYLOAD + 1;
constexpr std::size_t MANY = 3000 * ft::MAX_PAYLOAD + 1;
// Room for what grows by doubling or is made once per transfer but depends on
// timing (a retransmission's log-free path, a second batch size); a single
// allocation per datagram would add thousands.
constexpr std::uint64_t SLACK = 16;

struct LibraryCase {
    const char* label;
    const char* protocol;
    bool receive_offload;  // the receiver takes coalesced datagrams
    bool sender_hook;      // the sender reads its ACKs through a batch hook, as serve does
};

class LibraryTransfer : public testing::TestWithParam<LibraryCase> {
protected:
    // Allocations made while a file of `size` bytes goes from one protocol
    // object to another over loopback.
    std::uint64_t allocations_for(std::size_t size) {
        const auto& c = GetParam();
        TempDir tmp;
        const std::string source = tmp.file("source");
        testing_support::write_file(source, testing_support::random_bytes(size));
        auto sender = ft::get_protocol(c.protocol);
        auto receiver = ft::get_protocol(c.protocol);
        ft::UdpSocket rx = testing_support::loopback_socket();
        ft::UdpSocket tx = testing_support::loopback_socket();
        if (c.receive_offload) rx.enable_receive_offload();
        tx.enable_receive_offload();
        const ft::PeerAddress to_receiver(rx.local_endpoint());
        const ft::PeerAddress to_sender(tx.local_endpoint());
        ft::ReceiveHook hook;
        if (c.sender_hook)
            hook = [&tx](std::span<const std::span<std::uint8_t>> bufs, std::span<ft::ReceivedFrom> got,
                         double timeout) { return tx.receive_many(bufs, got, timeout); };

        const std::uint64_t before = allocations.load();
        std::thread receiving([&] { receiver->receive_file(tmp.file("copy"), rx, to_sender); });
        ft::InputFile file;
        file.open(source);
        sender->send(file, {tx, to_receiver, hook});
        receiving.join();
        const std::uint64_t made = allocations.load() - before;

        EXPECT_EQ(testing_support::read_file(tmp.file("copy")), testing_support::read_file(source));
        return made;
    }
};

TEST_P(LibraryTransfer, MakesNoAllocationPerDatagram) {
    const std::uint64_t few = allocations_for(FEW);
    const std::uint64_t many = allocations_for(MANY);
    EXPECT_LE(many, few + SLACK) << "few datagrams: " << few << " allocations, many: " << many;
}

INSTANTIATE_TEST_SUITE_P(Protocols, LibraryTransfer,
                         testing::Values(LibraryCase{"StopAndWait", "snw", false, false},
                                         LibraryCase{"StopAndWaitOffloadHook", "snw", true, true},
                                         LibraryCase{"SelectiveRepeat", "sr", false, false},
                                         LibraryCase{"SelectiveRepeatOffload", "sr", true, false},
                                         LibraryCase{"SelectiveRepeatHook", "sr", false, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// The client program as shipped, run in this process against a real serve:
// its socket, file and log lines included.
class Client : public testing::TestWithParam<const char*> {};

TEST_P(Client, MakesNoAllocationPerDatagram) {
    TempDir served;
    testing_support::write_file(served.file("few"), testing_support::random_bytes(FEW));
    testing_support::write_file(served.file("many"), testing_support::random_bytes(MANY));
    testing_support::ServeProcess server(served.path().string());
    auto allocations_for = [&](const std::string& name) {
        TempDir into;
        const std::uint64_t before = allocations.load();
        const auto ran = testing_support::run_download({"-q", "-r", GetParam(), "-p", std::to_string(server.port()),
                                                        "-d", into.path().string(), "-n", name},
                                                       app::shipped_limits());
        const std::uint64_t made = allocations.load() - before;
        EXPECT_EQ(ran.status, 0) << ran.log;
        EXPECT_EQ(testing_support::read_file(into.file(name)), testing_support::read_file(served.file(name)));
        return made;
    };
    const std::uint64_t few = allocations_for("few");
    const std::uint64_t many = allocations_for("many");
    EXPECT_LE(many, few + SLACK) << "few datagrams: " << few << " allocations, many: " << many;
}

INSTANTIATE_TEST_SUITE_P(Protocols, Client, testing::Values("stop_and_wait", "selective_repeat"));

}  // namespace
