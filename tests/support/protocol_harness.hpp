// Drives a protocol object without a real peer: loopback sockets that capture
// what it sends, a scripted receive hook, a clock moved by hand, a log sink
// that records its lines, and a loopback transfer between two objects.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "ft/errors.hpp"
#include "ft/net.hpp"
#include "ft/packet.hpp"
#include "ft/protocol.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

inline ft::Bytes bytes(std::string_view text) {
    auto view = ft::as_bytes(text);
    return {view.begin(), view.end()};
}

inline std::string text(const ft::Bytes& data) { return std::string(ft::as_text(data)); }

// A UDP socket bound to a free port on 127.0.0.1.
inline ft::UdpSocket loopback_socket() {
    ft::UdpSocket sock;
    sock.bind(ft::Endpoint::from_ipv4("127.0.0.1", 0));
    return sock;
}

// Every datagram that `from` sent to `sock` so far; whatever else reached
// `sock` is dropped (other programs on the host may send to any port).
// Loopback normally delivers a datagram before sendto returns; a marker sent
// last covers the rare case where the kernel finishes a delivery a moment
// later. The queue is emptied first so that the marker always finds room.
inline std::vector<ft::Bytes> drain_raw(ft::UdpSocket& sock, const ft::Endpoint& from) {
    std::vector<ft::Bytes> out;
    ft::Bytes buf(65536);
    struct Got {
        ft::Bytes data;
        ft::Endpoint from;
    };
    // A failed receive (an ICMP error kept on the socket) ends a sweep like an empty queue.
    auto take = [&]() -> std::optional<Got> {
        try {
            if (auto r = sock.try_receive(buf)) return Got{ft::Bytes(buf.begin(), buf.begin() + r->size), r->from};
        } catch (const std::system_error&) {
        }
        return std::nullopt;
    };
    while (auto d = take())
        if (d->from == from) out.push_back(std::move(d->data));

    static thread_local ft::UdpSocket marker_socket = loopback_socket();
    static thread_local std::uint64_t markers = 0;
    const ft::Bytes marker = bytes("\xff drain marker " + std::to_string(++markers));
    marker_socket.send_to(marker, sock.local_endpoint());
    for (;;) {
        const auto ready = sock.wait_ready(5.0);
        if (!ready.datagram && !ready.error) {
            ADD_FAILURE() << "the drain marker never arrived";
            break;
        }
        auto d = take();
        if (!d) continue;
        if (d->from == marker_socket.local_endpoint() && d->data == marker) break;
        if (d->from == from) out.push_back(std::move(d->data));
    }
    return out;
}

// Like drain_raw, parsed; a datagram that does not parse fails the test.
inline std::vector<ft::Packet> drain(ft::UdpSocket& sock, const ft::Endpoint& from) {
    std::vector<ft::Packet> out;
    for (const auto& raw : drain_raw(sock, from)) {
        auto p = ft::parse_packet(raw);
        EXPECT_TRUE(p.has_value()) << "the protocol sent a datagram that does not parse";
        if (p) out.push_back(std::move(*p));
    }
    return out;
}

// The `ack` numbers of the ACK datagrams among `packets`; anything else fails the test.
inline std::vector<int> ack_numbers(const std::vector<ft::Packet>& packets) {
    std::vector<int> out;
    for (const auto& p : packets) {
        EXPECT_EQ(p.flags, ft::FLAG_ACK) << "expected only ACK datagrams";
        out.push_back(p.ack);
    }
    return out;
}

// The socket under test and a peer that sees what it sends.
struct Loopback {
    ft::UdpSocket self = loopback_socket();
    ft::UdpSocket peer = loopback_socket();
    ft::Endpoint self_ep() const { return self.local_endpoint(); }
    ft::Endpoint peer_ep() const { return peer.local_endpoint(); }
    ft::PeerAddress peer_addr() const { return ft::PeerAddress(peer_ep()); }
};

// Time that moves only when a test (or its hook) moves it.
struct FakeClock {
    double t = 1000.0;
    ft::Clock fn() {
        return [this] { return t; };
    }
};

// A receive hook that plays a list of steps, one per call: a datagram (after
// moving the fake clock by `advance`), a timeout (moving the clock by the
// wait the protocol asked for), or an action run in place with the next step
// played after it. Once the steps are used up every call is a timeout; after
// `overrun_limit` such calls it throws Overrun, so a protocol that never stops
// fails the test instead of hanging it.
class Script {
public:
    struct Overrun : std::runtime_error {
        Overrun() : std::runtime_error("script overrun: the protocol kept waiting") {}
    };

    explicit Script(FakeClock* clock = nullptr, std::size_t overrun_limit = 1000)
        : clock_(clock), overrun_limit_(overrun_limit) {}

    Script& datagram(ft::Bytes data, const ft::Endpoint& from, double advance = 0) {
        steps_.push_back(Step{Kind::Datagram, std::move(data), from, advance, {}});
        return *this;
    }
    Script& timeout() {
        steps_.push_back(Step{Kind::Timeout, {}, {}, 0, {}});
        return *this;
    }
    Script& action(std::function<void()> fn) {
        steps_.push_back(Step{Kind::Action, {}, {}, 0, std::move(fn)});
        return *this;
    }
    // Throws `failure` from the hook when reached.
    template <typename E>
    Script& fail(E failure) {
        auto ptr = std::make_exception_ptr(std::move(failure));
        return action([ptr] { std::rethrow_exception(ptr); });
    }

    ft::RecvFn hook() {
        return [this](double timeout) { return next(timeout); };
    }

    // The timeout of every call, in order.
    const std::vector<double>& requested() const { return requested_; }
    bool finished() const { return steps_.empty(); }

private:
    enum class Kind { Datagram, Timeout, Action };
    struct Step {
        Kind kind;
        ft::Bytes data;
        ft::Endpoint from;
        double advance;
        std::function<void()> fn;
    };

    ft::Datagram next(double timeout) {
        requested_.push_back(timeout);
        for (;;) {
            if (steps_.empty()) {
                if (++overruns_ > overrun_limit_) throw Overrun();
                timed_out(timeout);
            }
            Step step = std::move(steps_.front());
            steps_.pop_front();
            switch (step.kind) {
                case Kind::Action:
                    step.fn();
                    continue;
                case Kind::Timeout:
                    timed_out(timeout);
                case Kind::Datagram:
                    if (clock_) clock_->t += step.advance;
                    return ft::Datagram{std::move(step.data), step.from};
            }
        }
    }

    [[noreturn]] void timed_out(double timeout) {
        if (clock_) clock_->t += timeout;
        throw ft::ReceiveTimeout();
    }

    FakeClock* clock_;
    std::size_t overrun_limit_;
    std::size_t overruns_ = 0;
    std::deque<Step> steps_;
    std::vector<double> requested_;
};

// Records the lines of one library logger as "level logger message". It must
// exist before the protocol object, which looks its logger up when built.
class LogCapture {
public:
    explicit LogCapture(const std::string& name) : name_(name) {
        spdlog::drop(name_);
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink->set_pattern("%l %n %v");
        auto logger = std::make_shared<spdlog::logger>(name_, sink);
        logger->set_level(spdlog::level::debug);
        spdlog::register_logger(logger);
    }
    ~LogCapture() { spdlog::drop(name_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const { return testing_support::lines(out_.str()); }
    // The messages of the lines that start with `prefix` (prefix included).
    std::vector<std::string> messages_starting(std::string_view prefix) const {
        std::vector<std::string> out;
        const std::string head = "debug " + name_ + " ";
        for (const auto& line : lines())
            if (line.rfind(head, 0) == 0 && line.compare(head.size(), prefix.size(), prefix) == 0)
                out.push_back(line.substr(head.size()));
        return out;
    }
    std::string debug(std::string_view message) const { return "debug " + name_ + " " + std::string(message); }
    std::string error(std::string_view message) const { return "error " + name_ + " " + std::string(message); }

private:
    std::string name_;
    std::ostringstream out_;
};

// Sends `source` (or `chunks`, when given) from `sender` to `receiver` over
// two loopback sockets, the receiver on a thread of its own, and rethrows the
// first failure of either side. `via`, when given, turns the receiver's
// address into the one the sender sends to (a relay's, in between).
inline void loopback_transfer(ft::BaseProtocol& sender, ft::BaseProtocol& receiver, const std::string& source,
                              const std::string& destination, const ft::ChunkList* chunks = nullptr,
                              const std::function<ft::Endpoint(const ft::Endpoint&)>& via = {}) {
    ft::UdpSocket rx = loopback_socket();
    ft::UdpSocket tx = loopback_socket();
    const ft::PeerAddress to_receiver(via ? via(rx.local_endpoint()) : rx.local_endpoint());
    const ft::PeerAddress to_sender(tx.local_endpoint());

    std::exception_ptr receiver_failure;
    std::thread rx_thread([&] {
        try {
            receiver.receive_file(destination, rx, to_sender);
        } catch (...) {
            receiver_failure = std::current_exception();
        }
    });
    std::exception_ptr sender_failure;
    try {
        if (chunks) {
            sender.send(*chunks, {tx, to_receiver});
        } else {
            ft::InputFile file;
            file.open(source);
            sender.send(file, {tx, to_receiver});
        }
    } catch (...) {
        sender_failure = std::current_exception();
        // Rather than wait out the receiver's silence limit, end it at once.
        try {
            tx.send_to(ft::create_fin_packet(), to_receiver);
        } catch (...) {
        }
    }
    rx_thread.join();
    if (sender_failure) std::rethrow_exception(sender_failure);
    if (receiver_failure) std::rethrow_exception(receiver_failure);
}

// File sizes for sender-to-receiver transfers: empty, one byte, one full
// chunk, one byte past it, and a few megabytes.
inline const std::vector<std::size_t> kTransferSizes = {0, 1, ft::MAX_PAYLOAD, ft::MAX_PAYLOAD + 1,
                                                        3 * 1024 * 1024 + 17};

}  // namespace testing_support
