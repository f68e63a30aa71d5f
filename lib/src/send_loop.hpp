// The driver both senders' cores share. Private to the library: each
// protocol's source instantiates it with its own core, so nothing per
// datagram goes through a std::function call.
//
// A core is a SenderCore (sender_core.hpp); the driver also honours the
// optional parts of one (PausingCore, TimedCore, StrayAwareCore).
#pragma once

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

#include "ft/errors.hpp"
#include "ft/protocol.hpp"

namespace ft {

template <SenderCore Core>
void BaseProtocol::_drive(Core& core, UdpSocket& sock, const PeerAddress& destination,
                          const ReceiveHook& recvfrom_fn) {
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
        if constexpr (PausingCore<Core>) {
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
            if constexpr (TimedCore<Core>) core.on_timeout(now());
        } catch (const std::system_error& e) {
            core.on_receive_error(e.code(), now());
        }
        for (std::size_t i = 0; i < count; ++i) {
            const Received r = _batch(i);
            if (_from_peer(r, destination)) {
                core.on_datagram(r.data, now());
            } else if constexpr (StrayAwareCore<Core>) {
                core.on_stray(now());
            }
        }
    }
    if (const auto failure = core.failure()) std::rethrow_exception(failure);
}

}  // namespace ft
