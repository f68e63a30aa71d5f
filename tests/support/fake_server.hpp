// A fake file-transfer server that runs inside the test on a loopback
// socket and answers as each case scripts it (refusals, acceptances,
// hand-written datagrams, or the library's own senders), recording every
// datagram the client sends. The client is whoever sent the first
// HANDSHAKE (or, for a client that starts again from a new socket, the
// latest): other programs on the host may send to the server's port at any
// time, and their datagrams are neither recorded nor handed to the script.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ft/net.hpp"
#include "ft/packet.hpp"
#include "ft/protocol.hpp"

namespace testing_support {

struct Seen {
    std::optional<ft::Packet> packet;  // absent when it did not parse
    ft::Endpoint from;
};

struct Handshake {
    std::string payload;
    ft::Endpoint from;
};

// Datagrams sent in one go, then the ACK numbers expected back, in order.
struct Exchange {
    std::vector<ft::Bytes> send;
    std::vector<std::uint16_t> acks;
};

// `content` cut into the chunks a sender sends.
ft::ChunkList chunks_of(const ft::Bytes& content);

// Who the client is.
enum class ClientIs {
    first,   // whoever sent the first HANDSHAKE
    latest,  // whoever sent the latest HANDSHAKE: a client that asks again from a new port
};

class FakeServer {
public:
    using Script = std::function<void(FakeServer&)>;

    // `host`: the loopback address of either family to listen on.
    explicit FakeServer(Script script, const char* host = "127.0.0.1", ClientIs client = ClientIs::first);
    ~FakeServer() { finish(); }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::uint16_t port() const { return port_; }

    // Stops the script and records whatever the client sent that is still
    // queued (on loopback a datagram is queued by the time its sender exits).
    void finish();

    // --- script side ---

    // One datagram of the client's within `timeout` seconds; throws
    // ft::ReceiveTimeout, so it also serves as the receive hook of the
    // library's senders.
    ft::Datagram receive(double timeout);
    Handshake await_handshake(double timeout = 5.0);
    void send(const ft::Bytes& datagram, const ft::Endpoint& to) { sock_.send_to(datagram, to); }
    // Frees the server's port: what reaches it from now on is answered by
    // the kernel's ICMP "port unreachable". The script must not receive.
    void close() { sock_.close(); }
    // Records everything until the test stops the server.
    [[noreturn]] void idle();
    // Sends `content` with the library's sender chosen by `protocol`, as
    // one that made `offered` in its acceptance.
    void serve_file(std::string_view protocol, const ft::Bytes& content, const ft::Endpoint& client,
                    const ft::Offer& offered = {});
    // Plays hand-written exchanges without ever resending: a datagram the
    // client drops is never made good.
    bool play(const std::vector<Exchange>& exchanges, const ft::Endpoint& client);

    // --- test side ---

    std::vector<Seen> seen();
    std::vector<std::string> handshakes();
    // Where the client's first (ClientIs::latest: latest) HANDSHAKE came
    // from, once finish() has run; absent when none came.
    const std::optional<ft::Endpoint>& client() const { return client_; }
    bool wait_until(const std::function<bool(const std::vector<Seen>&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    // Whether a datagram is the client's: the first HANDSHAKE names the
    // client, and nothing a client sends comes before its HANDSHAKE.
    bool from_client(ft::ByteView data, const ft::Endpoint& from);
    void record(ft::ByteView data, const ft::Endpoint& from);

    ft::UdpSocket sock_;
    std::uint16_t port_ = 0;
    ClientIs client_is_ = ClientIs::first;
    std::optional<ft::Endpoint> client_;  // the script's thread's, then finish()'s
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
};

}  // namespace testing_support
