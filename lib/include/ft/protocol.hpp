// The protocol interface shared by stop-and-wait and selective repeat, the
// options they are made with, their selection by name, and the machinery both
// use: the wait for datagrams (through the socket or a caller's receive hook),
// the driver of their senders' cores, the verbose-only trace and the adaptive
// retransmission timeout.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/logger.h>

#include "ft/backoff.hpp"
#include "ft/chunks.hpp"
#include "ft/digest.hpp"
#include "ft/errors.hpp"
#include "ft/file.hpp"
#include "ft/inbox.hpp"
#include "ft/link.hpp"
#include "ft/net.hpp"
#include "ft/packet.hpp"
#include "ft/reorder_window.hpp"
#include "ft/rtt.hpp"
#include "ft/proof.hpp"
#include "ft/protocol_receiver.hpp"
#include "ft/protocol_errors.hpp"
#include "ft/protocol_options.hpp"
#include "ft/send_events.hpp"
#include "ft/sender_core.hpp"
#include "ft/send_trace.hpp"

namespace ft {

// Returns the library's logger of that name, creating it with the default
// logger's sinks if the program has not registered one.
std::shared_ptr<spdlog::logger> named_logger(const std::string& name);

class BaseProtocol {
public:
    static constexpr double INITIAL_TIMEOUT = RttEstimator::INITIAL_TIMEOUT;
    static constexpr double ALPHA = RttEstimator::ALPHA;
    static constexpr double BETA = RttEstimator::BETA;
    static constexpr int MAX_RETRIES = 20;
    using SendPolicy = ft::SendPolicy;

    virtual ~BaseProtocol() = default;
    BaseProtocol(const BaseProtocol&) = delete;
    BaseProtocol& operator=(const BaseProtocol&) = delete;

    // Sends `file`, opened and checked by the caller (nothing names it
    // again, so no other file can take its place), to `link.peer` and
    // returns once the FIN phase is over. The file's size when the call
    // starts is what is sent; each chunk is read when it is first sent, so
    // memory stays bounded by the window whatever the file's size. With a
    // proof value in `link.offer`, the sender holds to it once the receiver
    // shows it (see ReceiverProof); with a digest, the file is hashed as it
    // is read, with the kind the receiver's word asks for. Returns that
    // digest once the whole file went out, absent when none was offered.
    // Only datagrams whose source is `link.peer` (as the socket, or the hook
    // when given, reports it) are heard: anyone else's ACKs acknowledge
    // nothing, end no FIN phase and do not count as an answer, so an
    // unconnected socket is as safe as a connected one. Throws when a
    // datagram cannot be delivered, the file cannot be read, or a send fails.
    std::optional<Digest> send(InputFile& file, const Link& link);
    // The same for a caller's chunks, sent in their order with their sizes
    // as they are, in place of a file's contents.
    std::optional<Digest> send(const ChunkList& chunks, const Link& link);

    // Receives one file into `filepath` (created or truncated) and returns
    // once the sender's FIN has been answered. `sender_addr` is the peer that
    // agreed to send, and `offer` what it offered in its acceptance, taken
    // up. Until the first DATA only its host is heard (any port: a server
    // may answer from another one), or, when it offered the same port,
    // `sender_addr` itself; an ERROR only from `sender_addr` either way. From
    // the first DATA on, only that DATA's source. When it offered a proof
    // value, its datagrams must show it as SenderProof says, the ACKs show
    // it, and a selective-repeat FIN ends the reception only when its count
    // is the number of chunks stored. `request` is what the receiver's
    // word asks of a sender that offered a proof, each part only when the
    // offer has it (DIGEST, RESUME). Returns the digest the sender's FIN
    // carried for a request that asked for it. Throws PeerError on that ERROR,
    // IncompleteTransfer once the sender has been silent for silence_limit()
    // seconds, and an OS error of the receive as it is.
    std::optional<Digest> receive_file(const std::string& filepath, UdpSocket& sock, const PeerAddress& sender_addr,
                                       ReceiveHook recvfrom_fn = {}, const Offer& offer = {},
                                       const WordRequest& request = {});
    // The same into a file the caller has already opened and checked, so no
    // other file can take its place. A reception that ends closes it; after
    // a failure it holds the prefix and closes with the caller's object.
    std::optional<Digest> receive_file(OutputFile& file, UdpSocket& sock, const PeerAddress& sender_addr,
                                       ReceiveHook recvfrom_fn = {}, const Offer& offer = {},
                                       const WordRequest& request = {});

    // The trace level, ProtocolOptions::verbose.
    int verbose() const { return verbose_; }
    const SendPolicy& send_policy() const { return send_policy_; }
    // What the transfers to the same host share; null: nothing.
    PathShare* path() const { return path_; }
    // Seconds of silence from the sender after which a reception gives up;
    // under the outage policy, from the receiver after which a send does.
    double silence_limit() const { return silence_limit_; }
    // The most datagrams a reception may ask a sender to have outstanding.
    std::size_t receive_window() const { return receive_window_; }
    // Seconds since the running (or last) reception last heard from its
    // sender, on the object's clock: what counts against silence_limit(). 0
    // before any reception. Safe to call from another thread meanwhile.
    double silent_for() const;
    // The retransmission timeout now, in seconds. It outlives calls on
    // purpose: the next transfer to the same peer starts from it.
    double timeout() const { return rtt_.timeout(); }

protected:
    // `default_silence` stands where the options give no silence limit;
    // `style`: how the trace words a send's events.
    BaseProtocol(ProtocolOptions options, double default_silence, const char* logger_name, SendTrace::Style style);

    // The timer state, for a sender core that feeds it itself.
    RttEstimator& _rtt() { return rtt_; }

    // Where one send's events go: the trace, when the object is verbose, and
    // the observer its options name. Made before the send's core, which
    // reports to observer() from its construction on.
    class Report {
    public:
        explicit Report(BaseProtocol& protocol);
        // The trace's summary of the send, however it ended.
        ~Report();
        Report(const Report&) = delete;
        Report& operator=(const Report&) = delete;
        SendObserver& observer() { return *target_; }

    private:
        std::optional<SendTrace> trace_;
        ObserverTee tee_;
        SendObserver none_;  // hears nothing
        // The one that hears, the tee only when both do: events come at
        // every datagram.
        SendObserver* target_;
    };

    // Drives a sender's core (StopAndWaitSender, SelectiveRepeatSender) to
    // the end of its send, defined in the library's send_loop.hpp: the core
    // decides; this loop sends what it says to `destination`, sleeps through
    // its pacing pauses, waits for datagrams as long as it says, and hands
    // it what the destination sent. Throws what ended a failed send, or a
    // failed send or read as it is.
    template <SenderCore Core>
    void _drive(Core& core, UdpSocket& sock, const PeerAddress& destination, const ReceiveHook& recvfrom_fn);

    // True for an ERROR datagram that ends the reception: it comes from the
    // locked sender, or, while none is locked, from `sender_addr`.
    static bool _ends_with_error(const Header& p, const Endpoint& from, const std::optional<Endpoint>& sender,
                                 const PeerAddress& sender_addr) {
        return is_error(p) && (sender ? from == *sender : from == sender_addr.endpoint());
    }
    // True for a datagram the receiver may look at: from the locked sender,
    // or, while none is locked, from `sender_addr` itself when it offered
    // the same port, else from its host. Anyone else could otherwise forge
    // the first DATA or a FIN and have their bytes stored.
    static bool _from_sender(const Endpoint& from, const std::optional<Endpoint>& sender,
                             const PeerAddress& sender_addr, const Offer& offer) {
        if (sender) return from == *sender;
        return offer.same_port ? from == sender_addr.endpoint() : from.same_host(sender_addr.endpoint());
    }

    // The protocol's own reception into an open file; it closes the file
    // when the reception ends, and after a failure leaves it holding the
    // prefix for its owner to close.
    virtual std::optional<Digest> _receive(OutputFile& file, UdpSocket& sock, const PeerAddress& sender_addr,
                                           const ReceiveHook& recvfrom_fn, const Offer& offer,
                                           const WordRequest& request) = 0;

    // The reception both protocols share, with `rx` handling what is each
    // protocol's own (its DATA, above all, as ProtocolReceiver says);
    // defined in the library's receive_loop.hpp, for the protocols' sources
    // alone.
    template <ProtocolReceiver Receiver>
    std::optional<Digest> _receive_loop(OutputFile& file, UdpSocket& sock, const PeerAddress& sender_addr,
                                        const ReceiveHook& recvfrom_fn, const Offer& offer,
                                        const WordRequest& request, Receiver& rx);

    // The protocol's own sending, for either kind of source.
    virtual void _send(ChunkSource& source, const PeerAddress& destination, UdpSocket& sock,
                       const ReceiveHook& recvfrom_fn, const Offer& offered) = 0;

    // One datagram within `timeout` seconds, from the hook when given (the
    // socket is then left alone), else from the socket, and every datagram
    // already queued behind it (up to `max`, at most RX_BATCH), with one
    // system call. Datagram i is _batch(i), valid until the next call.
    // Returns the count.
    using Received = Inbox::Received;
    static constexpr std::size_t RX_BATCH = Inbox::CAPACITY;
    std::size_t _recv_batch(UdpSocket& sock, double timeout, const ReceiveHook& recvfrom_fn,
                            std::size_t max = RX_BATCH) {
        return inbox_.receive(sock, timeout, recvfrom_fn, max);
    }
    Received _batch(std::size_t i) const { return inbox_[i]; }

    // True for a datagram that the peer a transfer sends to may have sent:
    // only it acknowledges, whatever the socket lets through. Otherwise
    // anyone who can reach an unconnected socket could forge the ACKs that
    // end a transfer or open the window to a peer that never asked.
    static bool _from_peer(const Received& r, const PeerAddress& peer) { return r.from == peer.endpoint(); }

    // A line of what changes (-v), and one about a single datagram (-vv).
    template <typename... Args>
    void _log(fmt::format_string<Args...> format, Args&&... args) {
        if (verbose_ >= SendTrace::CHANGES) logger_->debug(format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void _trace(fmt::format_string<Args...> format, Args&&... args) {
        if (verbose_ >= SendTrace::DATAGRAMS) logger_->debug(format, std::forward<Args>(args)...);
    }

    double now() const { return clock_(); }
    spdlog::logger& logger() { return *logger_; }
    // The receivers' record of their last sign of life from the sender, for
    // silent_for(); returns `at`.
    double _heard(double at) {
        heard_at_.store(at, std::memory_order_relaxed);
        return at;
    }

private:
    const int verbose_;
    const SendPolicy send_policy_;
    const double silence_limit_;
    const std::size_t receive_window_;
    Clock clock_;
    std::shared_ptr<spdlog::logger> logger_;
    const SendTrace::Style trace_style_;
    SendObserver* const observer_;
    PathShare* const path_;
    RttEstimator rtt_;
    std::atomic<double> heard_at_{std::numeric_limits<double>::quiet_NaN()};  // NaN: no reception yet
    Inbox inbox_;
};

// "stop_and_wait", "snw", "s&w" or "selective_repeat", "sr", in any letter
// case. Throws UnknownProtocol("Protocolo desconocido: {lower-cased name}").
std::unique_ptr<BaseProtocol> get_protocol(std::string_view name, ProtocolOptions options = {});

}  // namespace ft
