/*
 * Runs a test's script on its own thread, against a UDP socket bound to a port the kernel picks.
 * Datagrams taken in by receive(), or by finish() once the script has ended, pass from_client()
 * and are then stored by record(). The record is shared with the test thread under mutex_, and
 * changed_ wakes wait_until(). The socket and the client's address have no lock: they belong to
 * the script's thread until finish() has joined it.
 */
#include "support/fake_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace testing_support {

namespace {
// Thrown inside a script once the test has asked the server to stop; not a
// std::exception, so that no library loop swallows it.
struct Stopped {};

double seconds_until(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
}

// The cast is needed because a count of seconds held in a double does not convert implicitly to
// the clock's integer ticks.
std::chrono::steady_clock::time_point in(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}
}  // namespace

// Numbers the chunks from 0. Content of MAX_PAYLOAD + 1 bytes gives a full chunk 0 and a chunk 1
// of one byte; empty content gives an empty list.
ft::ChunkList chunks_of(const ft::Bytes& content) {
    ft::ChunkList chunks;
    for (std::size_t at = 0; at < content.size(); at += ft::MAX_PAYLOAD) {
        const auto end = std::min(content.size(), at + ft::MAX_PAYLOAD);
        chunks.emplace_back(chunks.size(), ft::Bytes(content.begin() + at, content.begin() + end));
    }
    return chunks;
}

FakeServer::FakeServer(Script script, const char* host, ClientIs client) : client_is_(client) {
    const ft::Endpoint local = ft::Endpoint::from_ip(host, 0);
    sock_ = ft::UdpSocket(local.family());
    sock_.bind(local);
    port_ = sock_.local_endpoint().port();
    // Started last, in the body: mutex_, changed_ and seen_ are declared after thread_, and the
    // script uses them. The port is already known by now, so port() needs no waiting.
    thread_ = std::thread([this, script = std::move(script)] {
        try {
            script(*this);
        } catch (const Stopped&) {
        } catch (const std::exception& e) {
            // An exception leaving a thread's function would terminate the whole program, so it is
            // reported as a test failure instead.
            ADD_FAILURE() << "fake server: " << e.what();
        }
    });
}

// A second call returns at once because the thread is no longer joinable; the destructor relies on
// that after an explicit call.
void FakeServer::finish() {
    if (!thread_.joinable()) return;
    stop_ = true;
    // The script notices stop_ inside receive(), so one busy with something else is waited for
    // until it gets there or returns.
    thread_.join();
    if (!sock_.is_open()) return;  // closed by the script
    std::array<std::uint8_t, 2048> buf;
    for (;;) {
        try {
            // Reads until a wait of 1 ms finds nothing, which empties the queue without holding
            // the test up.
            auto r = sock_.receive(buf, 0.001);
            const ft::ByteView data(buf.data(), r.size);
            if (from_client(data, r.from)) record(data, r.from);
        } catch (const ft::ReceiveTimeout&) {
            break;
        }
    }
}

// Datagrams that are not the client's are skipped under the same deadline, so they cannot lengthen
// the wait. A timeout of zero or less throws without reading.
ft::Datagram FakeServer::receive(double timeout) {
    std::array<std::uint8_t, 2048> buf;
    const auto deadline = in(timeout);
    for (;;) {
        if (stop_) throw Stopped{};
        const double left = seconds_until(deadline);
        if (left <= 0) throw ft::ReceiveTimeout();
        try {
            // A short wait at a time, so that a stop request is seen soon.
            auto r = sock_.receive(buf, std::min(left, 0.05));
            ft::ByteView data(buf.data(), r.size);
            if (!from_client(data, r.from)) continue;
            record(data, r.from);
            return {ft::Bytes(data.begin(), data.end()), r.from};
        } catch (const ft::ReceiveTimeout&) {
        }
    }
}

// The timeout covers the whole wait: what remains of it is passed to each receive(). Other
// datagrams of the client are skipped here but stay in the record.
Handshake FakeServer::await_handshake(double timeout) {
    const auto deadline = in(timeout);
    for (;;) {
        ft::Datagram d = receive(seconds_until(deadline));
        auto p = ft::parse_packet(d.data);
        if (p && ft::is_handshake(*p)) return {std::string(ft::as_text(p->payload)), d.from};
    }
}

// Left through Stopped, which the handler below does not catch.
void FakeServer::idle() {
    for (;;) {
        try {
            receive(1.0);
        } catch (const ft::ReceiveTimeout&) {
        }
    }
}

void FakeServer::serve_file(std::string_view protocol, const ft::Bytes& content, const ft::Endpoint& client,
                            const ft::Offer& offered) {
    ft::ChunkList chunks = chunks_of(content);
    auto sender = ft::get_protocol(protocol);
    const ft::PeerAddress to(client);
    // receive() is the sender's hook, so the client's ACKs are recorded too, and a stop request
    // ends the transfer by throwing through it.
    sender->send(chunks, {sock_, to, [this](double timeout) { return receive(timeout); }, offered});
}

bool FakeServer::play(const std::vector<Exchange>& exchanges, const ft::Endpoint& client) {
    for (const auto& ex : exchanges) {
        for (const auto& d : ex.send) send(d, client);
        // Each ACK has up to 3 s and must be the client's next datagram. The first mismatch ends
        // the play, and -1 in the message stands for a datagram that did not parse.
        for (auto want : ex.acks) {
            ft::Datagram got;
            try {
                got = receive(3.0);
            } catch (const ft::ReceiveTimeout&) {
                ADD_FAILURE() << "no ACK " << want << " from the client";
                return false;
            }
            auto p = ft::parse_packet(got.data);
            if (!p || !ft::is_ack(*p) || p->ack != want) {
                ADD_FAILURE() << "expected ACK " << want << ", got flags " << (p ? int{p->flags} : -1) << " ack "
                              << (p ? int{p->ack} : -1);
                return false;
            }
        }
    }
    return true;
}

std::vector<Seen> FakeServer::seen() {
    std::lock_guard lock(mutex_);
    return seen_;
}

std::vector<std::string> FakeServer::handshakes() {
    std::vector<std::string> out;
    for (const auto& s : seen())
        if (s.packet && ft::is_handshake(*s.packet)) out.emplace_back(ft::as_text(s.packet->payload));
    return out;
}

// `done` runs with mutex_ held, so it must use the vector it is given: calling seen() or
// handshakes() from it would lock the same mutex again. When the limit passes, the result is what
// `done` says at that moment.
bool FakeServer::wait_until(const std::function<bool(const std::vector<Seen>&)>& done,
                            std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(seen_); });
}

// Under ClientIs::first, the first HANDSHAKE settles the client and later ones from elsewhere are
// refused. Under ClientIs::latest, a HANDSHAKE from a new port replaces the client, and the old
// port is then ignored unless it sends a HANDSHAKE again.
bool FakeServer::from_client(ft::ByteView data, const ft::Endpoint& from) {
    if (client_ && from == *client_) return true;
    if (client_ && client_is_ == ClientIs::first) return false;
    const auto p = ft::parse_packet_view(data);
    if (!p || !ft::is_handshake(*p)) return false;
    client_ = from;
    return true;
}

void FakeServer::record(ft::ByteView data, const ft::Endpoint& from) {
    std::lock_guard lock(mutex_);
    seen_.push_back({ft::parse_packet(data), from});
    changed_.notify_all();
}

}  // namespace testing_support
