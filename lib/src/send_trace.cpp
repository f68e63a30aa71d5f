/*
 * Turns the events of a send into Spanish debug lines and keeps the totals for the line that
 * closes it. sent(), resent() and round_trip() update their figures before looking at the log
 * detail, so finished() reports full totals even when single datagrams are not logged. Lines per
 * datagram depend on every_datagram(), and their wording on stop_and_wait(): that style names its
 * transmissions in transmitting(), the other in sent() and resent().
 */
#include "ft/send_trace.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "ft/packet.hpp"

namespace ft {

namespace {

// Stop-and-wait's number for a position: they alternate from the first
// chunk sent (or the one a continued download starts at) on.
int alternating(std::size_t pos) { return static_cast<int>(pos % 2); }

// What made a resend, as the summaries say it.
const char* cause_name(ResendCause cause) {
    switch (cause) {
        case ResendCause::fast_retransmit: return "retransmisión rápida";
        case ResendCause::time_loss: return "pérdida por tiempo";
        case ResendCause::probe: return "sondeo";
        // Falls out to the return below, so the function yields a name on every path.
        case ResendCause::timeout: break;
    }
    return "timeout";
}

// The order in which resends() lists the causes. A cause left out here would still count in the
// total but be absent from the breakdown.
constexpr ResendCause CAUSES[] = {ResendCause::fast_retransmit, ResendCause::time_loss, ResendCause::probe,
                                  ResendCause::timeout};

}  // namespace

const char* SendTrace::state_name(CongestionControl::State state) {
    switch (state) {
        case CongestionControl::State::startup: return "arranque";
        case CongestionControl::State::drain: return "drenaje";
        case CongestionControl::State::make_way: return "paso a otra transferencia";
        case CongestionControl::State::probe: break;
    }
    return "sondeo del ancho de banda";
}

void SendTrace::divided(std::size_t total) {
    logger_.debug("Archivo dividido en {} chunks de hasta {} bytes", total, MAX_PACKET_SIZE);
}

void SendTrace::sent(std::size_t pos, std::size_t base) {
    ++sent_;
    // Stop-and-wait names each transmission, first or not, in transmitting().
    if (every_datagram() && !stop_and_wait()) logger_.debug("SR send seq={} base={}", pos, base);
}

// Stop-and-wait logs the alternating number instead of the position, so position 5 shows as seq 1;
// the base is of use only to selective repeat.
void SendTrace::acked(std::size_t pos, std::size_t base) {
    if (!every_datagram()) return;
    if (stop_and_wait()) {
        logger_.debug("ACK recibido seq: {}", alternating(pos));
    } else {
        logger_.debug("SR ack seq={} (base={})", pos, base);
    }
}

// The total and the count per cause go up together, before any return; resends() relies on that
// when it closes its parenthesis.
void SendTrace::resent(std::size_t pos, ResendCause cause, int tries, bool counted) {
    ++resent_;
    ++by_cause_[static_cast<std::size_t>(cause)];
    // Resending is how loss is recovered, not news: -v counts it in summary.
    if (!every_datagram()) {
        // One line each time the total, all causes together, reaches a multiple of RESEND_SUMMARY.
        if (resent_ % RESEND_SUMMARY == 0) logger_.debug("Reenvíos hasta ahora: {}", resends());
        return;
    }
    // Counted above, but not logged here: transmitting() names the resend when it goes out.
    if (stop_and_wait()) return;
    // Under a backoff, tries are not counted against a limit: they go past
    // the limit, and "(23/20)" would read as a bug.
    const std::string count = counted ? fmt::format("{}/{}", tries, max_retries_) : fmt::format("{}", tries);
    switch (cause) {
        case ResendCause::fast_retransmit: logger_.debug("SR fast retransmit seq={} ({})", pos, count); break;
        case ResendCause::time_loss: logger_.debug("SR time loss seq={} ({})", pos, count); break;
        case ResendCause::probe: logger_.debug("SR probe seq={} ({})", pos, count); break;
        case ResendCause::timeout: logger_.debug("SR timeout seq={} -> resend ({})", pos, count); break;
    }
}

void SendTrace::transmitting(std::size_t pos, std::size_t total, std::size_t bytes) {
    // Selective repeat names its first sends and resends in sent() and resent().
    if (!every_datagram() || !stop_and_wait()) return;
    logger_.debug("Paquete enviado seq: {} | chunk {}/{} | size: {} bytes", alternating(pos), pos + 1, total, bytes);
}

// Without a limit the line gives the seconds waited instead of "tries/limit". The stop-and-wait
// core passes none while its backoff is active, since tries do not end the send then.
void SendTrace::expired(std::size_t pos, int tries, double waited, std::optional<int> limit) {
    if (!every_datagram() || !stop_and_wait()) return;
    if (limit) {
        logger_.debug("Timeout esperando ACK seq: {}, reintentando... (intento {}/{})", alternating(pos), tries, *limit);
    } else {
        logger_.debug("Timeout esperando ACK seq: {} tras {:.3f}s, reintentando... (intento {})", alternating(pos),
                      waited, tries);
    }
}

// Times are in seconds. The three values are set together, so a minimum being present means that
// the other two are as well.
void SendTrace::round_trip(double sample, double timeout) {
    min_rtt_ = min_rtt_ ? std::min(*min_rtt_, sample) : sample;
    last_rtt_ = sample;
    timeout_ = timeout;
    if (!every_datagram()) return;
    if (stop_and_wait()) {
        logger_.debug("Nuevo RTO adaptativo: {:.3f}s (RTT={:.3f}s)", timeout, sample);
    } else {
        logger_.debug("Nuevo RTO: {:.3f}s (RTT={:.3f}s)", timeout, sample);
    }
}

// Logged whatever the detail, as it does not recur per datagram. Stop-and-wait reports the event
// too, with 0 or 1 packets, but gets no line.
void SendTrace::proof_shown(std::size_t resent) {
    if (!stop_and_wait()) logger_.debug("SR prueba del receptor: {} paquetes reenviados con ella", resent);
}

void SendTrace::resumed(std::uint64_t start, std::size_t chunk) {
    logger_.debug("Se continúa desde el byte {} (trozo {})", start, chunk);
}

void SendTrace::request_refused(std::string_view why) { logger_.debug("{}", why); }

void SendTrace::window_agreed(std::size_t window) {
    logger_.debug("SR ventana acordada con el receptor: {} paquetes", window);
}

// The threshold shown is the bound if there is one, otherwise the agreed window.
void SendTrace::congestion(const CongestionReport& r) {
    logger_.debug("SR control de congestión: {}, ventana {} paquetes, umbral {}", state_name(r.state), r.window,
                  r.bound.value_or(r.agreed));
    // A minimum RTT not yet measured is printed as 0.0 ms; 0.025 s is printed as 25.0 ms.
    logger_.debug("SR modelo del camino: {:.0f} paquetes/s, RTT mínimo {:.1f} ms", r.bandwidth,
                  r.min_rtt.value_or(0) * 1000);
}

void SendTrace::fin_sent() { logger_.debug("FIN enviado"); }
void SendTrace::fin_acked() { logger_.debug("FIN ACK recibido"); }
void SendTrace::fin_port_closed() { logger_.debug("FIN sin respuesta: el puerto del receptor está cerrado"); }
void SendTrace::fin_not_sent(std::string_view why) { logger_.debug("FIN no enviado: {}", why); }

// Builds, for example, "3 reenviados (2 por retransmisión rápida, 1 por timeout)". The first cause
// with a count opens the parenthesis through the separator, later ones get a comma, and with no
// resends the text is just "0 reenviados".
std::string SendTrace::resends() const {
    std::string text = fmt::format("{} reenviados", resent_);
    const char* separator = " (";
    for (const ResendCause cause : CAUSES) {
        const std::size_t n = by_cause_[static_cast<std::size_t>(cause)];
        if (n == 0) continue;
        text += fmt::format("{}{} por {}", separator, n, cause_name(cause));
        separator = ", ";
    }
    if (resent_ > 0) text += ")";
    return text;
}

// Testing the minimum alone guards all three dereferences, because round_trip() sets them
// together. A send without samples says so instead.
void SendTrace::finished() {
    const std::string rtt = min_rtt_ ? fmt::format("RTT mínimo {:.2f} ms, último {:.2f} ms, RTO {:.3f}s",
                                                   *min_rtt_ * 1000, *last_rtt_ * 1000, *timeout_)
                                     : std::string("sin muestras de RTT");
    logger_.debug("Envío terminado: {} paquetes enviados, {}; {}", sent_, resends(), rtt);
}

}  // namespace ft
