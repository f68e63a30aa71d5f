// A transfer's worker: the library's sender on a thread of its own, with
// the transfer's socket, hearing its client through a receive hook that
// answers a repeated HANDSHAKE and ends the transfer once its slot has gone
// to someone else. The transfer's record (the proof shown, answers,
// progress) comes from the sender's events, which the Transfer hears.
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "ft/net.hpp"
#include "ft/packet.hpp"
#include "ft/protocol.hpp"
#include "transfer_table.hpp"

namespace app {

// An ERROR whose text is safe to show and fits one datagram.
ft::Bytes error_datagram(const std::string& reason, const ft::Proof& proof = {});

// Starts `t`'s worker: it sends the acceptance (unless `t` was accepted
// without a slot, and its word is what the sender hears first), then the
// file, and tells the client why when it cannot finish. Throws
// std::system_error when the thread cannot start.
void start_worker(const std::shared_ptr<Transfer>& t, std::unique_ptr<ft::BaseProtocol> protocol,
                  ft::InputFile file, ft::UdpSocket sock, std::shared_ptr<spdlog::logger> log);

}  // namespace app
