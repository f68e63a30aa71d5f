// The driver both senders' cores share. Private to the library: each
// protocol's source instantiates it with its own core, so nothing per
// datagram goes through a std::function call.
//
// A core provides what SelectiveRepeatSender and StopAndWaitSender do:
//   static constexpr std::size_t BATCH;  datagrams taken per receive
//   std::span<const ByteView> poll(double at);  what to send now
//   bool finished() const;  std::exception_ptr failure() const;
//   double wait(double at) const;  how long a receive may wait
//   void on_datagram(ByteView data, double at);  what the destination sent
//   void on_receive_error(const std::error_code&, double at);
//   bool on_send_error(const std::system_error&);  false: the send fails
// and, when it has them:
//   std::optional<double> pause(double at) const;  a sleep without listening
//   void on_timeout(double at);  a receive's wait went by
//   void on_stray(double at);  a datagram from anyone else arrived
#pragma once

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

#include "ft/errors.hpp"
#include "ft/protocol.hpp"

namespace ft {

template <typename Core>
void BaseProtocol::_drive(Core& core, UdpSocket& sock, const PeerAddress& destination,
                          const ReceiveHook& recvfrom_fn) {
    static_assert(Core::BATCH >= 1 && Core::BATCH <= RX_BATCH);
    for (;;) {
        for (auto out = core.poll(now()); !out.empty(); out = core.poll(now())) {
            try {
                if (out.size() == 1) {
                    sock.send_to(out[0], destination.endpoint());
                } else {
                    sock.send_many(out, destination.endpoint());
                }
            } catch (const std::system_error& e) {
                if (!core.on_send_error(e)) throw;
            }
        }
        if (core.finished()) break;
        if constexpr (requires { core.pause(0.0); }) {
            // Datagrams that arrive meanwhile wait on the socket, heard
            // after the send the pause is for.
            if (const auto pause = core.pause(now())) {
                std::this_thread::sleep_for(std::chrono::duration<double>(*pause));
                continue;
            }
        }
        std::size_t count = 0;
        try {
            count = _recv_batch(sock, core.wait(now()), recvfrom_fn, Core::BATCH);
        } catch (const ReceiveTimeout&) {
            // A core without the event decides at the next poll what the
            // silence means.
            if constexpr (requires { core.on_timeout(0.0); }) core.on_timeout(now());
        } catch (const std::system_error& e) {
            core.on_receive_error(e.code(), now());
        }
        for (std::size_t i = 0; i < count; ++i) {
            const Received r = _batch(i);
            if (_from_peer(r, destination)) {
                core.on_datagram(r.data, now());
            } else if constexpr (requires { core.on_stray(0.0); }) {
                core.on_stray(now());
            }
        }
    }
    if (const auto failure = core.failure()) std::rethrow_exception(failure);
}

}  // namespace ft
