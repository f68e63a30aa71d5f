/*
 * Holds what the protocols have in common around their own transfer loops: construction, logging,
 * observers, silence tracking and the errors that end a transfer. The public send and receive
 * calls prepare the source or file, then hand control to the protocol's _send or _receive, and
 * sends read the digest back from the source afterwards.
 */
#include "ft/protocol.hpp"

#include <chrono>
#include <cmath>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ft/errors.hpp"
#include "ft/start_request.hpp"

namespace ft {

// The epoch is arbitrary, so only differences between two readings mean anything; wall clock
// changes don't disturb them.
double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::shared_ptr<spdlog::logger> named_logger(const std::string& name) {
    // Lookup and registration must be one step: two threads could both miss the name, and spdlog
    // throws when a name is registered twice.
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

// The base is built first, so the message copies the text before the member takes it over.
PeerError::PeerError(std::string text)
    : std::runtime_error("el emisor terminó la transferencia con un error: " + text), text_(std::move(text)) {}

BaseProtocol::BaseProtocol(ProtocolOptions options, double default_silence, const char* logger_name,
                           SendTrace::Style style)
    : verbose_(options.verbose),
      send_policy_(options.send_policy),
      silence_limit_(options.silence_limit.value_or(default_silence)),
      receive_window_(options.receive_window),
      clock_(std::move(options.clock)),
      logger_(named_logger(logger_name)),
      trace_style_(style),
      observer_(options.observer),
      path_(options.path) {}

// Events go through the tee only when both trace and observer exist; a lone one is called
// directly, and with neither, none_ takes them. The pointers aim into this object, so it must stay
// where it was built.
BaseProtocol::Report::Report(BaseProtocol& protocol)
    : trace_(protocol.verbose_ ? std::optional<SendTrace>(std::in_place, *protocol.logger_, protocol.trace_style_,
                                                          MAX_RETRIES, protocol.verbose_)
                               : std::nullopt),
      tee_(trace_ ? &*trace_ : nullptr, protocol.observer_),
      target_(trace_ && protocol.observer_ ? &tee_
              : trace_                     ? &*trace_
              : protocol.observer_         ? protocol.observer_
                                           : &none_) {}

BaseProtocol::Report::~Report() {
    if (trace_) trace_->finished();
}

double BaseProtocol::silent_for() const {
    const double at = heard_at_.load(std::memory_order_relaxed);
    // NaN means nothing has been timed yet and counts as no silence. Heard at 12.0 and asked at
    // 15.5, the answer is 3.5.
    return std::isnan(at) ? 0.0 : now() - at;
}

std::optional<Digest> BaseProtocol::send(InputFile& file, const Link& link) {
    ChunkSource source(file);
    // Hashed from the start whoever asks: the receiver says which digest it
    // wants only once the first chunk has gone out. What was read is hashed
    // while the sender waits for its receiver.
    std::optional<IdleWork> hashing;
    if (const auto kind = first_digest(link.offer)) {
        source.start_digest(*kind);
        // Declared after source so that it is destroyed first: its callback holds a reference to
        // source.
        hashing.emplace(link.sock, [&source] { return source.hash_waiting(); });
    }
    _send(source, link.peer, link.sock, link.receive, link.offer);
    return source.digest();
}

std::optional<Digest> BaseProtocol::send(const ChunkList& chunks, const Link& link) {
    ChunkSource source(chunks);
    if (const auto kind = first_digest(link.offer)) source.start_digest(*kind);
    _send(source, link.peer, link.sock, link.receive, link.offer);
    return source.digest();
}

std::optional<Digest> BaseProtocol::receive_file(const std::string& filepath, UdpSocket& sock,
                                                 const PeerAddress& sender_addr, ReceiveHook recvfrom_fn,
                                                 const Offer& offer, const WordRequest& request) {
    // The file lives only for this call, whereas the other overload leaves it to its caller.
    OutputFile file(filepath);
    return receive_file(file, sock, sender_addr, std::move(recvfrom_fn), offer, request);
}

std::optional<Digest> BaseProtocol::receive_file(OutputFile& file, UdpSocket& sock, const PeerAddress& sender_addr,
                                                 ReceiveHook recvfrom_fn, const Offer& offer,
                                                 const WordRequest& request) {
    return _receive(file, sock, sender_addr, recvfrom_fn, offer, request);
}

// Returned, not thrown, so that a sender core can store it as its failure.
DeliveryFailed undelivered(std::size_t seq, int tries) {
    return DeliveryFailed(fmt::format("No se pudo entregar el paquete seq: {} tras {} intentos", seq, tries));
}

DeliveryFailed receiver_gone(double silence_limit) {
    return DeliveryFailed(fmt::format("El receptor no responde desde hace {:g} s; se abandona el envío", silence_limit));
}

}  // namespace ft
