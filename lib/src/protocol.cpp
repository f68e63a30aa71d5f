#include "ft/protocol.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <mutex>

#include <locale.h>
#include <wctype.h>

#include <utf8.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ft/errors.hpp"
#include "ft/selective_repeat.hpp"
#include "ft/stop_and_wait.hpp"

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
      clock_(std::move(options.clock)),
      logger_(named_logger(logger_name)),
      rto_trace_(rto_trace) {}

double BaseProtocol::silent_for() const {
    const double at = heard_at_.load(std::memory_order_relaxed);
    return std::isnan(at) ? 0.0 : now() - at;
}

void BaseProtocol::_update_rto(double sample_rtt) {
    rtt_.update(sample_rtt);
    if (verbose_) logger_->debug(fmt::runtime(rto_trace_), rtt_.timeout(), sample_rtt);
}

void BaseProtocol::send_file(const std::string& filepath, const std::string& /*filename*/,
                             const PeerAddress& destination, UdpSocket& sock, const ChunkList* chunks,
                             ReceiveHook recvfrom_fn) {
    if (chunks) {
        ChunkSource source(*chunks);
        return _send(source, destination, sock, recvfrom_fn);
    }
    InputFile file;
    file.open(filepath);
    send_file(file, filepath, destination, sock, std::move(recvfrom_fn));
}

void BaseProtocol::send_file(InputFile& file, const std::string& /*filename*/, const PeerAddress& destination,
                             UdpSocket& sock, ReceiveHook recvfrom_fn) {
    ChunkSource source(file);
    _send(source, destination, sock, recvfrom_fn);
}

void BaseProtocol::receive_file(const std::string& filepath, UdpSocket& sock, const PeerAddress& sender_addr,
                                ReceiveHook recvfrom_fn) {
    OutputFile file(filepath);
    _receive(file, sock, sender_addr, recvfrom_fn);
}

void BaseProtocol::receive_file(OutputFile& file, UdpSocket& sock, const PeerAddress& sender_addr,
                                ReceiveHook recvfrom_fn) {
    _receive(file, sock, sender_addr, recvfrom_fn);
}

void BaseProtocol::_fail_delivery(std::size_t seq, int tries) {
    throw DeliveryFailed(fmt::format("No se pudo entregar el paquete seq: {} tras {} intentos", seq, tries));
}

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lower case for any letter, not only ASCII, so that the name in the error
// reads as the user typed it ("Ñ" becomes "ñ"). A text that is not UTF-8, or a
// system without a UTF-8 locale, gets its ASCII letters lowered only.
std::string lower_case(std::string_view name) {
    std::string out(name);
    const bool ascii = std::all_of(out.begin(), out.end(), [](char c) { return (c & 0x80) == 0; });
    static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (ascii || !utf8_locale || !utf8::is_valid(out.begin(), out.end())) {
        std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
        return out;
    }
    std::string lowered;
    lowered.reserve(out.size());
    for (auto it = out.begin(); it != out.end();) {
        const auto cp = utf8::next(it, out.end());
        utf8::append(static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale)),
                     std::back_inserter(lowered));
    }
    return lowered;
}

}  // namespace

std::unique_ptr<BaseProtocol> get_protocol(std::string_view name, ProtocolOptions options) {
    const std::string lower = lower_case(name);
    if (lower == "stop_and_wait" || lower == "snw" || lower == "s&w")
        return std::make_unique<StopAndWait>(std::move(options));
    if (lower == "selective_repeat" || lower == "sr") return std::make_unique<SelectiveRepeat>(std::move(options));
    throw UnknownProtocol("Protocolo desconocido: " + lower);
}

}  // namespace ft
