// The trace of a send, written from its events: each event as the line
// -v or -vv shows, in the wording of the protocol that sent it.
#include "ft/send_trace.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "support/protocol_harness.hpp"

using Style = ft::SendTrace::Style;

namespace {

// One row of the table: the event is played into a fresh trace, and the captured log must equal
// the lines exactly, in order and with nothing extra. An empty list therefore asserts that the
// event writes nothing.
struct TraceCase {
    // Becomes the suffix of the test's name, so googletest needs it unique within the suite and
    // made of letters, digits and underscores.
    const char* name;
    Style style;
    std::function<void(ft::SendObserver&)> event;
    std::vector<std::string> lines;  // the messages, at debug level
    // The least level that shows them: CHANGES (-v) or DATAGRAMS (-vv).
    int from = ft::SendTrace::CHANGES;
    // Found by googletest through argument-dependent lookup; without it a failure would print the
    // row as raw bytes.
    friend void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }
};

class SendTraceLines : public ::testing::TestWithParam<TraceCase> {};

// No level is passed here, so rows marked DATAGRAMS pass only if the constructor's default shows
// them too.
TEST_P(SendTraceLines, AreTheProtocolsOwn) {
    const TraceCase& c = GetParam();
    // The capture comes before the lookup: spdlog::get returns an empty pointer for a name that is
    // not registered, and the next line dereferences the result.
    testing_support::LogCapture log{"TRACED"};
    // The 20 is the limit that selective repeat's resend lines print after the slash, as in
    // "(1/20)"; expired() brings its own limit with the event.
    ft::SendTrace trace(*spdlog::get("TRACED"), c.style, 20);
    c.event(trace);
    std::vector<std::string> want;
    // debug() puts the bare message in the form that lines() returns, so both sides of the
    // comparison are built alike.
    for (const auto& line : c.lines) want.push_back(log.debug(line));
    EXPECT_EQ(log.lines(), want);
}

// At -v only what changes shows; a line for every datagram waits for -vv.
TEST_P(SendTraceLines, ShowFromTheirLevelOn) {
    const TraceCase& c = GetParam();
    for (int level : {ft::SendTrace::CHANGES, ft::SendTrace::DATAGRAMS}) {
        SCOPED_TRACE(level);
        // Built anew on each pass, so that lines written at the first level cannot count towards
        // the second.
        testing_support::LogCapture log{"TRACED"};
        ft::SendTrace trace(*spdlog::get("TRACED"), c.style, 20, level);
        c.event(trace);
        std::vector<std::string> want;
        // Below the row's level want stays empty, so the test demands silence there as well:
        // snw_acked must write nothing at CHANGES and its one line at DATAGRAMS.
        if (level >= c.from)
            for (const auto& line : c.lines) want.push_back(log.debug(line));
        EXPECT_EQ(log.lines(), want);
    }
}

constexpr int DATAGRAMS = ft::SendTrace::DATAGRAMS;
constexpr Style SNW = Style::stop_and_wait;
constexpr Style SR = Style::selective_repeat;

// Values that show the formatting: 8839.2 is printed as 8839 packets/s and 0.0502 s as 50.2 ms.
// The report's 4096 appears in neither of its lines; the 4096 that row expects comes from
// window_agreed().
ft::CongestionReport report() {
    return {ft::CongestionControl::State::probe, 886, 1070, 4096, 8839.2, 0.0502};
}

// Positions count from 0. Stop-and-wait shows a position's parity as seq and the position plus one
// as the chunk: transmitting(3, 10, 1400) reads seq 1, chunk 4/10, and expired(2, ...) reads seq
// 0. Selective repeat prints the position itself. An expiry without a limit drops the "/20" and
// gives the wait instead.
INSTANTIATE_TEST_SUITE_P(
    Events, SendTraceLines,
    ::testing::Values(
        // Stop-and-wait names every transmission and expiry, by its number.
        TraceCase{"snw_divided", SNW, [](auto& o) { o.divided(3); },
                  {"Archivo dividido en 3 chunks de hasta 1409 bytes"}},
        TraceCase{"snw_transmitting", SNW, [](auto& o) { o.transmitting(3, 10, 1400); },
                  {"Paquete enviado seq: 1 | chunk 4/10 | size: 1400 bytes"}, DATAGRAMS},
        TraceCase{"snw_first_sends_and_resends_are_its_transmissions", SNW,
                  [](auto& o) {
                      // Stop-and-wait already has its line from transmitting(), so a line here
                      // would report the same datagram twice.
                      o.sent(4, 4);
                      o.resent(4, ft::ResendCause::timeout, 1, true);
                      o.proof_shown(1);
                  },
                  {}},
        TraceCase{"snw_acked", SNW, [](auto& o) { o.acked(3, 3); }, {"ACK recibido seq: 1"}, DATAGRAMS},
        TraceCase{"snw_expired_counted", SNW, [](auto& o) { o.expired(2, 3, 0.5, 20); },
                  {"Timeout esperando ACK seq: 0, reintentando... (intento 3/20)"}, DATAGRAMS},
        TraceCase{"snw_expired_under_the_backoff", SNW, [](auto& o) { o.expired(1, 23, 0.8, std::nullopt); },
                  {"Timeout esperando ACK seq: 1 tras 0.800s, reintentando... (intento 23)"}, DATAGRAMS},
        TraceCase{"snw_round_trip", SNW, [](auto& o) { o.round_trip(0.1, 0.8); },
                  {"Nuevo RTO adaptativo: 0.800s (RTT=0.100s)"}, DATAGRAMS},
        // Selective repeat names first sends, ACKs and resends by position.
        TraceCase{"sr_sent_and_acked", SR,
                  [](auto& o) {
                      o.sent(5, 2);
                      o.acked(5, 2);
                  },
                  {"SR send seq=5 base=2", "SR ack seq=5 (base=2)"}, DATAGRAMS},
        TraceCase{"sr_resent", SR,
                  [](auto& o) {
                      // The cause picks the wording and the third argument is the attempt; only a
                      // timeout adds "-> resend".
                      o.resent(7, ft::ResendCause::fast_retransmit, 1, true);
                      o.resent(7, ft::ResendCause::time_loss, 2, true);
                      o.resent(7, ft::ResendCause::probe, 3, true);
                      o.resent(7, ft::ResendCause::timeout, 4, true);
                      // With false as the last argument the limit is left out, so attempt 23 reads
                      // "(23)" and not "(23/20)".
                      o.resent(7, ft::ResendCause::probe, 23, false);
                  },
                  {"SR fast retransmit seq=7 (1/20)", "SR time loss seq=7 (2/20)", "SR probe seq=7 (3/20)",
                   "SR timeout seq=7 -> resend (4/20)", "SR probe seq=7 (23)"}, DATAGRAMS},
        TraceCase{"sr_transmissions_and_expiries_are_its_sends_and_resends", SR,
                  [](auto& o) {
                      o.transmitting(3, 10, 1400);
                      o.expired(3, 1, 0.5, 20);
                  },
                  {}},
        TraceCase{"sr_round_trip", SR, [](auto& o) { o.round_trip(0.1, 0.8); }, {"Nuevo RTO: 0.800s (RTT=0.100s)"}, DATAGRAMS},
        TraceCase{"sr_proof_window_congestion", SR,
                  [](auto& o) {
                      // Three events make four lines, since one congestion report writes both the
                      // control's state and the path model. The row names no level, so all four
                      // must show at -v too.
                      o.proof_shown(16);
                      o.window_agreed(4096);
                      o.congestion(report());
                  },
                  {"SR prueba del receptor: 16 paquetes reenviados con ella",
                   "SR ventana acordada con el receptor: 4096 paquetes",
                   "SR control de congestión: sondeo del ancho de banda, ventana 886 paquetes, umbral 1070",
                   "SR modelo del camino: 8839 paquetes/s, RTT mínimo 50.2 ms"}},
        // The rest reads the same in both.
        TraceCase{"snw_start_and_fin", SNW,
                  [](auto& o) {
                      // The byte and the chunk agree: two whole chunks of 1409 bytes end at byte
                      // 2818.
                      o.resumed(2818, 2);
                      // The reason is logged as it comes, with no prefix, unlike the one given to
                      // fin_not_sent().
                      o.request_refused("Posición de inicio no válida");
                      o.fin_sent();
                      o.fin_acked();
                      o.fin_port_closed();
                      o.fin_not_sent("no se pudo enviar a 127.0.0.1:9");
                  },
                  {"Se continúa desde el byte 2818 (trozo 2)", "Posición de inicio no válida", "FIN enviado",
                   "FIN ACK recibido", "FIN sin respuesta: el puerto del receptor está cerrado",
                   "FIN no enviado: no se pudo enviar a 127.0.0.1:9"}},
        TraceCase{"sr_start_and_fin", SR,
                  [](auto& o) {
                      o.divided(3);
                      o.resumed(2818, 2);
                      o.fin_sent();
                      o.fin_acked();
                  },
                  {"Archivo dividido en 3 chunks de hasta 1409 bytes", "Se continúa desde el byte 2818 (trozo 2)",
                   "FIN enviado", "FIN ACK recibido"}}),
    [](const auto& info) { return std::string(info.param.name); });

// At -v resends are recovery, not news: a line every thousand of them, and
// the send's counts once it is over; -vv names each resend instead.
struct SummaryCase {
    const char* name;
    int level;
    std::size_t resends;  // three in four for a timeout, the rest fast
    bool sampled;         // round-trip samples came
    // At CHANGES these are the whole output; at DATAGRAMS only its end.
    std::vector<std::string> tail;  // the lines after -vv's own, at the end
    friend void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }
};

class SendSummary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(SendSummary, CountsTheSend) {
    const SummaryCase& c = GetParam();
    testing_support::LogCapture log{"TRACED"};
    ft::SendTrace trace(*spdlog::get("TRACED"), SR, 20, c.level);
    for (std::size_t pos = 0; pos < 3000; ++pos) trace.sent(pos, pos);
    // Every fourth resend, from the first on, is fast: 2500 give 625 fast and 1875 for timeouts,
    // and the first thousand 250 and 750.
    for (std::size_t i = 0; i < c.resends; ++i)
        trace.resent(i, i % 4 == 0 ? ft::ResendCause::fast_retransmit : ft::ResendCause::timeout, 1, true);
    if (c.sampled) {
        // The smallest sample is in the middle, so a minimum taken from the first or last sample
        // would fail. The summary must show 10.20 ms as minimum, and 20.40 ms and 0.250s from the
        // last call.
        trace.round_trip(0.030, 0.5);
        trace.round_trip(0.0102, 0.4);
        trace.round_trip(0.0204, 0.25);
    }
    // Writes the summary from the counts so far, so it has to follow all the other events.
    trace.finished();
    const auto got = log.lines();
    // Must stop the test, not just record a failure: with fewer lines than the tail, the
    // subtraction from got.end() below would pass the beginning of the vector.
    ASSERT_GE(got.size(), c.tail.size());
    // The exact count catches stray lines that the tail comparison cannot see. With 2500 resends
    // at DATAGRAMS it is 1 + 3000 + 2500 + 3 = 5504, which leaves no room for the lines per
    // thousand.
    if (c.level < ft::SendTrace::DATAGRAMS) {
        EXPECT_EQ(got.size(), c.tail.size());
    } else {
        // every send, resend and sample as well
        EXPECT_EQ(got.size(), c.tail.size() + 3000 + c.resends + (c.sampled ? 3 : 0));
    }
    std::vector<std::string> want;
    for (const auto& line : c.tail) want.push_back(log.debug(line));
    EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<std::ptrdiff_t>(c.tail.size()), got.end()), want);
}

// With no resends the summary drops the breakdown in parentheses, and with no samples it says so
// in place of the times.
INSTANTIATE_TEST_SUITE_P(
    Levels, SendSummary,
    ::testing::Values(
        SummaryCase{"clean_at_v", ft::SendTrace::CHANGES, 0, true,
                    {"Envío terminado: 3000 paquetes enviados, 0 reenviados; RTT mínimo 10.20 ms, último 20.40 ms, "
                     "RTO 0.250s"}},
        SummaryCase{"nothing_sampled", ft::SendTrace::CHANGES, 0, false,
                    {"Envío terminado: 3000 paquetes enviados, 0 reenviados; sin muestras de RTT"}},
        SummaryCase{"resends_at_v_every_thousand", ft::SendTrace::CHANGES, 2500, true,
                    {"Reenvíos hasta ahora: 1000 reenviados (250 por retransmisión rápida, 750 por timeout)",
                     "Reenvíos hasta ahora: 2000 reenviados (500 por retransmisión rápida, 1500 por timeout)",
                     "Envío terminado: 3000 paquetes enviados, 2500 reenviados (625 por retransmisión rápida, "
                     "1875 por timeout); RTT mínimo 10.20 ms, último 20.40 ms, RTO 0.250s"}},
        SummaryCase{"resends_at_vv_each_named", ft::SendTrace::DATAGRAMS, 2500, true,
                    {"Envío terminado: 3000 paquetes enviados, 2500 reenviados (625 por retransmisión rápida, "
                     "1875 por timeout); RTT mínimo 10.20 ms, último 20.40 ms, RTO 0.250s"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
