// serve's loop. A dispatcher socket takes HANDSHAKEs; every accepted download
// runs the library's sender on a worker thread with a socket of its own
// (binding.hpp, worker.hpp). Under pressure a HANDSHAKE gets an acceptance
// that holds no slot, and the client's word, which shows its value, comes
// back to the dispatcher and commits one.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "admission.hpp"
#include "binding.hpp"
#include "cookie.hpp"
#include "ft/net.hpp"
#include "ft/packet.hpp"
#include "ft/protocol.hpp"
#include "path_table.hpp"
#include "pending.hpp"
#include "served_dir.hpp"
#include "serve_options.hpp"
#include "transfer_table.hpp"

namespace app {

class Server {
public:
    Server(const ServeOptions& opt, const ServedDirectory& dir, ft::UdpSocket& sock);

    // Serves until SIGINT or SIGTERM; then every running transfer tells its
    // client "Servidor detenido" and ends.
    void run();

private:
    // Requests taken by new transfers' sockets, waiting for the dispatcher.
    // Only those sent in the moment between a socket's bind and connect land
    // there: a few at most, even under a flood.
    static constexpr std::size_t MAX_STRAYS = 256;

    // A client and the address and port it asked, which every reply to it
    // leaves from: a client may hear that address alone.
    struct Asked {
        ft::Endpoint client;
        ft::Endpoint server;
    };
    // A client whose word showed its value while no slot gave way yet.
    struct Waiting {
        Asked asked;
        Pending pending;
        std::uint32_t value;
        ft::Bytes word;
        double until;
    };
    // Who a client is for the limits: its network and its site.
    struct Where {
        Network network;
        Network site;
    };

    void dispatch(ft::ByteView datagram, const Asked& asked);
    Where where(const ft::Endpoint& client) const;
    // A HANDSHAKE's text, `size` bytes in all; `quiet` as Admission::Verdict tells.
    void handshake(std::string_view text, std::size_t size, const Asked& asked, const Where& at, bool quiet);
    // Answers without a slot: the request is kept, the acceptance is no
    // larger than the request's `size`.
    void accept_without_slot(std::string_view text, std::size_t size, bool selective_repeat, std::uint64_t file_size,
                             const Asked& asked);
    // A datagram other than a HANDSHAKE: the word of a client accepted
    // without a slot, when it shows that acceptance's value.
    void word(ft::ByteView datagram, const Asked& asked);
    // Starts the transfer of a client whose word showed its value, or
    // refuses it once it cannot wait any longer: true; false while it may
    // still have a slot by waiting.
    bool try_commit(const Waiting& w);
    // Those who wait, in order, as far as slots give way.
    void serve_waiting();
    // Opens the file again and starts the transfer of `w` with its slot taken.
    void start_committed(const Waiting& w);
    // Binds the transfer's socket and starts its worker.
    void launch(const std::shared_ptr<Transfer>& t, std::unique_ptr<ft::BaseProtocol> protocol, ft::InputFile file,
                const Asked& asked);
    ft::ProtocolOptions protocol_options(Transfer& t) const;
    // Counts a refusal of `network`; true when it is the first of its
    // interval, to be logged in full (the rest are summed in one line).
    bool refusal_logged(const Network& network);
    // Sends the ERROR (showing `proof`); logs it when `logged`, or when it
    // is the first of `network`'s interval.
    void refuse(const Asked& asked, const Network& network, const std::string& reason,
                const std::string& shown_name, const ft::Proof& proof = {});
    void refuse(const Asked& asked, bool logged, const std::string& reason, const std::string& shown_name,
                const ft::Proof& proof = {});
    void send(ft::ByteView datagram, const Asked& asked);

    const ServeOptions& opt_;
    const ServedDirectory& dir_;
    ft::UdpSocket& sock_;
    const ft::Endpoint local_;  // the dispatcher's address and port
    const bool wildcard_;       // `local_` takes every address of the host
    // Requests that transfers' sockets took, at their connect or later,
    // dispatched before the next receive.
    std::shared_ptr<StrayBox> strays_;
    PathTable paths_;  // what each client host's transfers share
    std::shared_ptr<spdlog::logger> log_;
    Admission admission_;
    NetworkTallies refusals_;
    TransferTable transfers_;
    CookieJar cookies_;
    PendingRequests unslotted_;
    std::deque<Waiting> waiting_;
};

}  // namespace app
