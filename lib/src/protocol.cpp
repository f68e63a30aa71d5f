#include "ft/protocol.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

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

BaseProtocol::BaseProtocol(bool verbose, const char* logger_name, std::string_view rto_trace, Clock clock)
    : verbose(verbose), logger_(named_logger(logger_name)), rto_trace_(rto_trace), clock_(std::move(clock)) {}

void BaseProtocol::_update_rto(double sample_rtt) {
    _estimated_rtt = (1 - ALPHA) * _estimated_rtt + ALPHA * sample_rtt;
    _dev_rtt = (1 - BETA) * _dev_rtt + BETA * std::fabs(sample_rtt - _estimated_rtt);
    _timeout = std::clamp(_estimated_rtt + 4 * _dev_rtt, 0.05, 1.0);
    if (verbose) logger_->debug(fmt::runtime(rto_trace_), _timeout, sample_rtt);
}

BaseProtocol::Received BaseProtocol::_recv(UdpSocket& sock, double timeout, const RecvFn& recvfrom_fn) {
    if (recvfrom_fn) {
        Datagram d = recvfrom_fn(timeout);
        hook_buf_ = std::move(d.data);
        return {hook_buf_, d.from};
    }
    ReceivedFrom r = sock.receive(rx_buf_, timeout);
    return {ByteView(rx_buf_.data(), r.size), r.from};
}

std::unique_ptr<BaseProtocol> get_protocol(std::string_view name, bool verbose) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    if (lower == "stop_and_wait" || lower == "snw" || lower == "s&w") return std::make_unique<StopAndWait>(verbose);
    if (lower == "selective_repeat" || lower == "sr") return std::make_unique<SelectiveRepeat>(verbose);
    throw UnknownProtocol("Protocolo desconocido: " + lower);
}

}  // namespace ft
