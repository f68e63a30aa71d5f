#include "ft/protocol.hpp"

#include <chrono>
#include <cmath>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ft/errors.hpp"
#include "ft/start_request.hpp"

namespace ft {

double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::shared_ptr<spdlog::logger> named_logger(const std::string& name) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (auto found = spdlog::get(name)) return found;
    auto created = spdlog::default_logger()->clone(name);
    spdlog::initialize_logger(created);
    return created;
}

IncompleteTransfer::IncompleteTransfer(std::uint64_t bytes_stored)
    : std::runtime_error(fmt::format(
          "la transferencia terminó antes del FIN del emisor; se guardaron {} bytes", bytes_stored)),
      bytes_(bytes_stored) {}

PeerError::PeerError(std::string text)
    : std::runtime_error("el emisor terminó la transferencia con un error: " + text), text_(std::move(text)) {}

BaseProtocol::BaseProtocol(ProtocolOptions options, double default_silence, const char* logger_name,
                           std::string_view rto_trace)
    : verbose_(options.verbose),
      send_policy_(options.send_policy),
      silence_limit_(options.silence_limit.value_or(default_silence)),
      receive_window_(options.receive_window),
      clock_(std::move(options.clock)),
      observer_(options.observer),
      logger_(named_logger(logger_name)),
      rto_trace_(rto_trace) {}

double BaseProtocol::silent_for() const {
    const double at = heard_at_.load(std::memory_order_relaxed);
    return std::isnan(at) ? 0.0 : now() - at;
}

void BaseProtocol::_update_rto(double sample_rtt) {
    rtt_.update(sample_rtt);
    _trace_rto(sample_rtt);
}

void BaseProtocol::_trace_rto(double sample_rtt) {
    if (verbose_) logger_->debug(fmt::runtime(rto_trace_), rtt_.timeout(), sample_rtt);
}

void BaseProtocol::send_file(const std::string& filepath, const std::string& /*filename*/,
                             const PeerAddress& destination, UdpSocket& sock, const ChunkList* chunks,
                             ReceiveHook recvfrom_fn, const Offer& offered) {
    if (chunks) {
        ChunkSource source(*chunks);
        if (const auto kind = first_digest(offered)) source.start_digest(*kind);
        return _send(source, destination, sock, recvfrom_fn, offered);
    }
    InputFile file;
    file.open(filepath);
    send_file(file, filepath, destination, sock, std::move(recvfrom_fn), offered);
}

std::optional<Digest> BaseProtocol::send_file(InputFile& file, const std::string& /*filename*/,
                                              const PeerAddress& destination, UdpSocket& sock,
                                              ReceiveHook recvfrom_fn, const Offer& offered) {
    ChunkSource source(file);
    // Hashed from the start whoever asks: the receiver says which digest it
    // wants only once the first chunk has gone out. What was read is hashed
    // while the sender waits for its receiver.
    std::optional<IdleWork> hashing;
    if (const auto kind = first_digest(offered)) {
        source.start_digest(*kind);
        hashing.emplace(sock, [&source] { return source.hash_waiting(); });
    }
    _send(source, destination, sock, recvfrom_fn, offered);
    return source.digest();
}

std::optional<Digest> BaseProtocol::receive_file(const std::string& filepath, UdpSocket& sock,
                                                 const PeerAddress& sender_addr, ReceiveHook recvfrom_fn,
                                                 const Offer& offer, const WordRequest& request) {
    OutputFile file(filepath);
    return receive_file(file, sock, sender_addr, std::move(recvfrom_fn), offer, request);
}

std::optional<Digest> BaseProtocol::receive_file(OutputFile& file, UdpSocket& sock, const PeerAddress& sender_addr,
                                                 ReceiveHook recvfrom_fn, const Offer& offer,
                                                 const WordRequest& request) {
    return _receive(file, sock, sender_addr, recvfrom_fn, offer, request);
}

void BaseProtocol::_send_fin(std::uint16_t seq, std::uint16_t ack, int tries, const PeerAddress& destination,
                             UdpSocket& sock, const ReceiveHook& recvfrom_fn, ReceiverProof& proof,
                             ChunkSource& source, const Offer& offered, Backoff& backoff) {
    for (int i = 0; backoff.active() ? !backoff.gone(now()) : i < tries;) {
        _log("FIN enviado");
        const double sent_at = now();
        const auto digest = fin_digest(source, proof, offered);
        try {
            sock.send_to(create_fin_packet(seq, proof.outgoing(), digest ? digest->bytes() : ByteView{}), destination);
        } catch (const std::system_error& e) {
            // Most likely the receiver's port is closed: it got the last DATA
            // and left, its answer to the FIN lost or overtaken.
            _log("FIN no enviado: {}", e.what());
            return;
        }
        switch (_await_ack(sock, destination, sent_at, backoff.wait(timeout(), sent_at), recvfrom_fn, proof, backoff,
                           [ack](const Header& h) { return h.ack == ack; })) {
            case Awaited::acked:
                _log("FIN ACK recibido");
                return;
            case Awaited::proof_shown:
                // Every chunk went out already: a start can only be checked.
                hash_as_requested(source, proof, offered);
                _start_chunk(source, proof, offered, sock, destination);
                break;
            case Awaited::refused:
                // The receiver got the last DATA and left, its answer to the
                // FIN lost or overtaken, as when the send itself fails.
                _log("FIN sin respuesta: el puerto del receptor está cerrado");
                return;
            case Awaited::expired:
                ++i;
                backoff.expired(now());
                break;
        }
    }
}

std::optional<std::size_t> BaseProtocol::_start_chunk(const ChunkSource& source, const ReceiverProof& proof,
                                                      const Offer& offered, UdpSocket& sock,
                                                      const PeerAddress& destination) {
    const StartRequest start = requested_start(source, proof, offered);
    if (start.refusal) {
        _log("{}", *start.refusal);
        try {
            sock.send_to(create_error_packet(*start.refusal, proof.outgoing()), destination);
        } catch (const std::system_error&) {
            // The receiver may be gone; the transfer ends either way.
        }
        throw RequestRefused(*start.refusal);
    }
    if (start.chunk) _log("Se continúa desde el byte {} (trozo {})", *start.chunk * MAX_PAYLOAD, *start.chunk);
    return start.chunk;
}

DeliveryFailed undelivered(std::size_t seq, int tries) {
    return DeliveryFailed(fmt::format("No se pudo entregar el paquete seq: {} tras {} intentos", seq, tries));
}

DeliveryFailed receiver_gone(double silence_limit) {
    return DeliveryFailed(fmt::format("El receptor no responde desde hace {:g} s; se abandona el envío", silence_limit));
}

void BaseProtocol::_fail_delivery(std::size_t seq, int tries) { throw undelivered(seq, tries); }

void BaseProtocol::_fail_silence() const { throw receiver_gone(silence_limit_); }

}  // namespace ft
