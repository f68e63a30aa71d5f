#include "handshake.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "ft/errors.hpp"
#include "retry_schedule.hpp"
#include "text.hpp"

namespace app {

namespace {

// The wait that takes only a datagram already queued.
constexpr double ALREADY_QUEUED = 1e-6;

// While it lives, the socket keeps the ICMP errors about what it sends;
// afterwards none is kept or pending, so the receivers never meet one.
// Where the kernel refuses, the handshake finds out by its attempts alone.
class IcmpErrorsKept {
public:
    explicit IcmpErrorsKept(ft::UdpSocket& sock) : sock_(sock) {
        try {
            sock_.keep_icmp_errors(true);
        } catch (const std::system_error&) {
        }
    }
    ~IcmpErrorsKept() {
        try {
            sock_.keep_icmp_errors(false);
        } catch (const std::system_error&) {
            // The option was set a moment ago; a failure now leaves it on,
            // and an error it reports later fails the transfer as any
            // socket error does.
        }
    }
    IcmpErrorsKept(const IcmpErrorsKept&) = delete;
    IcmpErrorsKept& operator=(const IcmpErrorsKept&) = delete;

private:
    ft::UdpSocket& sock_;
};

// What an ICMP error says about the server, in the user's words.
std::string unreachable_reason(const ft::IcmpError& e) {
    switch (e.error) {
        case ECONNREFUSED:
            return fmt::format("nadie escucha en el puerto {} (ICMP de {})", e.destination.port(), e.reporter.host());
        case EHOSTUNREACH:
            return fmt::format("máquina inalcanzable (ICMP de {})", e.reporter.host());
        case ENETUNREACH:
            return fmt::format("red inalcanzable (ICMP de {})", e.reporter.host());
        default:
            return fmt::format("{} (ICMP de {})", std::system_category().message(e.error), e.reporter.host());
    }
}

// One handshake's exchange, with what it has learnt of the server so far.
class Exchange {
public:
    Exchange(spdlog::logger& log, const DownloadLimits& limits, ft::UdpSocket& sock, const ft::PeerAddress& server,
             RepliesFrom from, const AttemptStarted& started)
        : log_(log), limits_(limits), sock_(sock), server_(server), from_(from), started_(started) {}

    HandshakeResult run(const ft::Bytes& request) {
        using Outcome = HandshakeResult::Outcome;
        const IcmpErrorsKept icmp_errors(sock_);
        HandshakeResult result;
        const int attempts = limits_.handshake_attempts;
        const double budget = attempts * limits_.handshake_timeout;
        const double start = limits_.clock();
        bool busy = false;  // the latest attempt was refused as busy
        for (int attempt = 1; attempt <= attempts; ++attempt) {
            log_.debug("HANDSHAKE intento {}/{}", attempt, attempts);
            if (started_) started_(attempt, attempts, busy);
            send(request);
            const double sent = limits_.clock();
            const double deadline = sent + handshake_wait(attempt, attempts, budget, sent - start, limits_.draw());
            const Heard heard = hear(deadline, result);
            if (heard == Heard::ended) return result;
            if (nobody_there_) break;
            busy = heard == Heard::busy;
            if (heard == Heard::nothing) log_.debug("HANDSHAKE timeout, reintentando...");
        }
        if (nobody_there_) {
            result.outcome = Outcome::unreachable;
        } else if (ever_busy_) {
            log_.error("Error del servidor: {}", BUSY_REFUSAL);
            result.outcome = Outcome::busy;
        } else {
            result.outcome = Outcome::unanswered;
        }
        result.unreachable = std::move(unreachable_);
        result.dropped_other_ports = dropped_other_ports_;
        return result;
    }

private:
    // What one attempt heard before its deadline.
    enum class Heard {
        nothing,  // no reply
        unusable, // a reply that costs the attempt: the next goes out at once
        busy,     // a refusal as busy, and nothing better until the deadline
        ended,    // an acceptance or a refusal, in the result
    };

    // The replies to one attempt until `deadline`, each judged as it comes.
    Heard hear(double deadline, HandshakeResult& result) {
        using Outcome = HandshakeResult::Outcome;
        bool busy = false;
        for (;;) {
            const auto r = reply_from_server(deadline);
            if (!r) return busy ? Heard::busy : Heard::nothing;
            const ft::ByteView data(buf_.data(), r->size);
            auto reply = ft::parse_packet_view(data);
            if (!reply) return Heard::unusable;
            if (ft::is_error(*reply)) {
                auto text = ft::as_text(reply->payload);
                ft::check_utf8(text);
                if (text == BUSY_REFUSAL) {
                    // Asked again once this attempt's wait is over: a slot
                    // may free meanwhile, and an acceptance may still come.
                    log_.debug("HANDSHAKE rechazado: {}; se reintenta", BUSY_REFUSAL);
                    busy = ever_busy_ = true;
                    continue;
                }
                log_.error("Error del servidor: {}", escape_control(text));
                result.outcome = Outcome::refused;
                return Heard::ended;
            }
            if (ft::is_ack(*reply) || ft::is_data(*reply) || ft::is_fin(*reply)) {
                log_.debug("HANDSHAKE exitoso");
                if (ft::is_ack(*reply))
                    result.offer = ft::parse_offer(reply->payload);
                else
                    result.first = ft::Datagram{ft::Bytes(data.begin(), data.end()), r->from};
                result.accepted_by = r->from;
                result.outcome = Outcome::accepted;
                return Heard::ended;
            }
            return Heard::unusable;
        }
    }

    // Reads the ICMP errors kept so far; false when there were none.
    bool read_icmp_errors() {
        bool any = false;
        while (auto e = sock_.next_icmp_error()) {
            any = true;
            if (e->destination == server_.endpoint() && e->reporter.same_host(server_.endpoint())) {
                log_.debug("Error ICMP del servidor: {}", unreachable_reason(*e));
                if (!nobody_there_) unreachable_ = unreachable_reason(*e);
                nobody_there_ = true;
            } else {
                log_.debug("Error ICMP de {} sobre {} descartado: no viene del servidor", e->reporter.host(),
                           e->destination.to_string());
            }
        }
        return any;
    }

    // A kept ICMP error fails the next send once: the send is made again.
    void send(const ft::Bytes& request) {
        try {
            sock_.send_to(request, server_);
        } catch (const std::system_error&) {
            if (!read_icmp_errors()) throw;
            sock_.send_to(request, server_);
        }
    }

    // The next datagram from the server before `deadline`, in buf_, if any;
    // once nobody is there, only one already queued.
    std::optional<ft::ReceivedFrom> reply_from_server(double deadline) {
        for (;;) {
            const double left = nobody_there_ ? ALREADY_QUEUED : deadline - limits_.clock();
            if (left <= 0) return std::nullopt;
            ft::ReceivedFrom r;
            try {
                r = sock_.receive(buf_, left);
            } catch (const ft::ReceiveTimeout&) {
                return std::nullopt;
            } catch (const std::system_error&) {
                // A kept ICMP error fails the receive once, ahead of the
                // datagrams queued behind it.
                if (read_icmp_errors()) continue;
                return std::nullopt;
            }
            if (r.from == server_.endpoint()) return r;
            if (!r.from.same_host(server_.endpoint())) {
                log_.debug("Datagrama de {} descartado: no viene del servidor", r.from.to_string());
                continue;
            }
            if (from_ == RepliesFrom::server_host) return r;
            dropped_other_ports_ = true;
            log_.debug("Datagrama de {} descartado: no viene del puerto del servidor", r.from.to_string());
        }
    }

    spdlog::logger& log_;
    const DownloadLimits& limits_;
    ft::UdpSocket& sock_;
    const ft::PeerAddress& server_;
    const RepliesFrom from_;
    const AttemptStarted& started_;
    std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf_{};
    bool nobody_there_ = false;
    std::string unreachable_;  // the first ICMP reason of the server's host
    bool dropped_other_ports_ = false;
    bool ever_busy_ = false;  // some attempt was refused as busy
};

}  // namespace

HandshakeResult handshake(spdlog::logger& log, const DownloadLimits& limits, ft::UdpSocket& sock,
                          const ft::PeerAddress& server, const ft::Bytes& request, RepliesFrom from,
                          const AttemptStarted& started) {
    return Exchange(log, limits, sock, server, from, started).run(request);
}

ft::ReceiveHook replay_first(ft::UdpSocket& sock, ft::Datagram first) {
    return [&sock, pending = std::optional<ft::Datagram>(std::move(first))](
               std::span<const std::span<std::uint8_t>> bufs, std::span<ft::ReceivedFrom> got,
               double timeout) mutable -> std::size_t {
        if (!pending) return sock.receive_many(bufs, got, timeout);
        const std::size_t n = std::min(pending->data.size(), bufs[0].size());
        std::copy_n(pending->data.begin(), n, bufs[0].begin());
        got[0] = {n, pending->from};
        pending.reset();
        return 1;
    };
}

}  // namespace app
