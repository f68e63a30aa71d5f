// The protocol interface shared by stop-and-wait and selective repeat, the
// options they are made with, their selection by name, and the machinery both
// use: the wait for datagrams (through the socket or a caller's receive hook),
// the verbose-only trace and the adaptive retransmission timeout.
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
#include "ft/net.hpp"
#include "ft/packet.hpp"
#include "ft/reorder_window.hpp"
#include "ft/rtt.hpp"
#include "ft/proof.hpp"
#include "ft/protocol_errors.hpp"
#include "ft/protocol_options.hpp"
#include "ft/send_events.hpp"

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

    // Sends one file (or `chunks`, when given, in place of its contents) to
    // `destination` and returns once the FIN phase is over. `offered` is
    // what the acceptance offered the receiver: with a proof value, the
    // sender holds to it once the receiver shows it (see ReceiverProof). Only datagrams
    // whose source is `destination` (as the socket, or the hook when given,
    // reports it) are heard: anyone else's ACKs acknowledge nothing, end no
    // FIN phase and do not count as an answer, so an unconnected socket is
    // as safe as a connected one. Throws when a datagram cannot be
    // delivered, the file cannot be opened or read, or a send fails. Each
    // chunk is read when it is first sent, so memory stays bounded by the
    // window whatever the file's size.
    void send_file(const std::string& filepath, const std::string& filename, const PeerAddress& destination,
                   UdpSocket& sock, const ChunkList* chunks = nullptr, ReceiveHook recvfrom_fn = {},
                   const Offer& offered = {});
    // The same for a file the caller has already opened and checked: nothing
    // names it again, so no other file can take its place. The file's size
    // when the call starts is what is sent. When `offered` has a digest,
    // the file is hashed as it is read, with the kind the receiver's word
    // asks for; returns the digest once the whole file went out, absent when
    // none was offered.
    std::optional<Digest> send_file(InputFile& file, const std::string& filename, const PeerAddress& destination,
                                    UdpSocket& sock, ReceiveHook recvfrom_fn = {}, const Offer& offered = {});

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

    bool verbose() const { return verbose_; }
    const SendPolicy& send_policy() const { return send_policy_; }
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
    // `default_silence` stands where the options give no silence limit.
    BaseProtocol(ProtocolOptions options, double default_silence, const char* logger_name,
                 std::string_view rto_trace);

    // Feeds one round-trip sample to the timeout and traces the result.
    void _update_rto(double sample_rtt);
    // Traces the timeout after `sample_rtt` was fed to _rtt().
    void _trace_rto(double sample_rtt);
    // The timer state, for a sender core that feeds it itself.
    RttEstimator& _rtt() { return rtt_; }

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
    // protocol's own (its DATA, above all); defined in the library's
    // receive_loop.hpp, for the protocols' sources alone.
    template <typename Receiver>
    std::optional<Digest> _receive_loop(OutputFile& file, UdpSocket& sock, const PeerAddress& sender_addr,
                                        const ReceiveHook& recvfrom_fn, const Offer& offer,
                                        const WordRequest& request, Receiver& rx);

    // The protocol's own sending, for either kind of source.
    virtual void _send(ChunkSource& source, const PeerAddress& destination, UdpSocket& sock,
                       const ReceiveHook& recvfrom_fn, const Offer& offered) = 0;
    // "No se pudo entregar el paquete seq: {seq} tras {tries} intentos".
    [[noreturn]] static void _fail_delivery(std::size_t seq, int tries);
    // "El receptor no responde desde hace {silence_limit()} s; se abandona el envío".
    [[noreturn]] void _fail_silence() const;
    // The sender's backoff for one send, under this object's policy.
    Backoff _backoff() const { return Backoff(send_policy_.ride_out_outages, silence_limit_); }

    // One datagram within `timeout` seconds, from the hook when given (the
    // socket is then left alone), else from the socket. The returned view is
    // valid until the next call.
    using Received = Inbox::Received;
    Received _recv(UdpSocket& sock, double timeout, const ReceiveHook& recvfrom_fn) {
        return inbox_.receive_one(sock, timeout, recvfrom_fn);
    }
    // Like _recv, but also takes every datagram already queued behind the
    // first (up to `max`, at most RX_BATCH), with one system call. Datagram i
    // is _batch(i), valid until the next call. Returns the count.
    static constexpr std::size_t RX_BATCH = Inbox::CAPACITY;
    std::size_t _recv_batch(UdpSocket& sock, double timeout, const ReceiveHook& recvfrom_fn,
                            std::size_t max = RX_BATCH) {
        return inbox_.receive(sock, timeout, recvfrom_fn, max);
    }
    Received _batch(std::size_t i) const { return inbox_[i]; }

    // How a wait for an ACK ended.
    enum class Awaited {
        acked,
        expired,  // its deadline passed, or the receive failed
        // The receiver has just shown the proof: what went out before
        // without it was dropped, and goes again at once, with it.
        proof_shown,
        // Under an active backoff, the deadline passed after the kernel said
        // the peer's port is closed (an ICMP error in reply to a send).
        refused,
    };
    // Waits for an ACK from `peer`, as `proof` hears it, that `accept`
    // approves until `wait` seconds after `sent_at`, ignoring every other
    // datagram. A stale ACK, garbage or a stranger's datagram never shortens
    // the wait; any ACK of the peer's tells `backoff` it is alive.
    template <typename Accept>
    Awaited _await_ack(UdpSocket& sock, const PeerAddress& peer, double sent_at, double wait,
                       const ReceiveHook& recvfrom_fn, ReceiverProof& proof, Backoff& backoff, Accept accept) {
        // The first wait takes the timeout as it is, so the socket's timeout
        // only changes when the RTO does.
        double left = wait;
        bool refused = false;
        const auto expired = [&] { return refused ? Awaited::refused : Awaited::expired; };
        for (;;) {
            Received r;
            try {
                r = _recv(sock, left, recvfrom_fn);
            } catch (const ReceiveTimeout&) {
                return expired();
            } catch (const std::system_error& e) {
                // A failed receive ends the wait, except under an active
                // backoff: the kernel answers every send to a closed port at
                // once, and the resends would then go out without a pause.
                if (!backoff.active()) return Awaited::expired;
                refused = refused || e.code() == std::errc::connection_refused;
                left = sent_at + wait - now();
                if (left <= 0) return expired();
                continue;
            }
            if (_from_peer(r, peer)) {
                const bool shown = proof.shown();
                auto p = proof.parse(r.data);
                if ((p && is_ack(*p)) || proof.shown() != shown) backoff.heard(now());
                if (p && is_ack(*p) && accept(*p)) return Awaited::acked;
                if (proof.shown() != shown) return Awaited::proof_shown;
            }
            left = sent_at + wait - now();
            if (left <= 0) return Awaited::expired;
        }
    }
    // True for a datagram that the peer a transfer sends to may have sent:
    // only it acknowledges, whatever the socket lets through. Otherwise
    // anyone who can reach an unconnected socket could forge the ACKs that
    // end a transfer or open the window to a peer that never asked.
    static bool _from_peer(const Received& r, const PeerAddress& peer) { return r.from == peer.endpoint(); }

    // How many times a datagram may go out before the transfer fails:
    // MAX_RETRIES, or the policy's unanswered_limit while the peer has
    // acknowledged nothing (it may never have asked for the file).
    int _send_limit(bool answered) const { return answered ? MAX_RETRIES : send_policy_.unanswered_limit; }

    // The end of every send: the FIN numbered `seq` goes out up to `tries`
    // times (and once more when the receiver shows the proof meanwhile),
    // showing `proof` as it stands, each followed by a wait of
    // timeout() for the peer's ACK numbered `ack` (traced "FIN enviado",
    // "FIN ACK recibido"); while `backoff` is active, with its waits instead,
    // until the receiver has been silent for its limit. A FIN never answered
    // ends the send all the same: every DATA was acknowledged, so only the
    // receiver's answer is missing; so does a FIN that cannot be sent, or
    // one that the kernel says reached a closed port. A FIN that shows the
    // proof to a receiver that asked for the digest, when `offered` had
    // DIGEST, carries `source`'s digest.
    void _send_fin(std::uint16_t seq, std::uint16_t ack, int tries, const PeerAddress& destination,
                   UdpSocket& sock, const ReceiveHook& recvfrom_fn, ReceiverProof& proof, ChunkSource& source,
                   const Offer& offered, Backoff& backoff);
    // The chunk the receiver's word asked to start at, when `offered` had
    // RESUME: absent when it asked for none, or for byte 0. A start that is
    // not a multiple of MAX_PAYLOAD or lies past `source`'s end is told to
    // the receiver with an ERROR that shows the proof, then thrown as
    // RequestRefused.
    std::optional<std::size_t> _start_chunk(const ChunkSource& source, const ReceiverProof& proof,
                                            const Offer& offered, UdpSocket& sock, const PeerAddress& destination);

    template <typename... Args>
    void _log(fmt::format_string<Args...> format, Args&&... args) {
        if (verbose_) logger_->debug(format, std::forward<Args>(args)...);
    }

    double now() const { return clock_(); }
    spdlog::logger& logger() { return *logger_; }
    // The caller's observer of the senders (ProtocolOptions::observer), or null.
    SendObserver* send_observer() const { return observer_; }
    // The receivers' record of their last sign of life from the sender, for
    // silent_for(); returns `at`.
    double _heard(double at) {
        heard_at_.store(at, std::memory_order_relaxed);
        return at;
    }

private:
    const bool verbose_;
    const SendPolicy send_policy_;
    const double silence_limit_;
    const std::size_t receive_window_;
    Clock clock_;
    SendObserver* observer_;
    std::shared_ptr<spdlog::logger> logger_;
    std::string_view rto_trace_;
    RttEstimator rtt_;
    std::atomic<double> heard_at_{std::numeric_limits<double>::quiet_NaN()};  // NaN: no reception yet
    Inbox inbox_;
};

// "stop_and_wait", "snw", "s&w" or "selective_repeat", "sr", in any letter
// case. Throws UnknownProtocol("Protocolo desconocido: {lower-cased name}").
std::unique_ptr<BaseProtocol> get_protocol(std::string_view name, ProtocolOptions options = {});

}  // namespace ft
