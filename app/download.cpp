// download: fetches one named file from a file-transfer server over UDP, on IPv4 or IPv6.
#include "download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cli.hpp"
#include "destination.hpp"
#include "download_options.hpp"
#include "ft/errors.hpp"
#include "ft/net.hpp"
#include "ft/packet.hpp"
#include "ft/protocol.hpp"
#include "logging.hpp"
#include "progress.hpp"
#include "text.hpp"

namespace {

namespace fs = std::filesystem;

// The wait that takes only a datagram already queued.
constexpr double ALREADY_QUEUED = 1e-6;
constexpr const char* OPERATION = "DOWNLOAD";

using Options = app::DownloadOptions;

enum class Handshake { accepted, refused, unanswered, unreachable };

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

// Announces the download up to `limits.handshake_attempts` times. Only the server's host is heard
// (any port of it): a datagram from anyone else is dropped without spending
// the attempt, and the wait for the server goes on. A DATA or FIN that arrives
// first also means the server accepted (its ACK was lost): it is kept in
// `first` for the receiver. On acceptance, `accepted_by` is the address it
// came from.
//
// The server's own host saying by ICMP that nobody is there (port or host
// unreachable, about a datagram to the server's address and port) ends the
// handshake at once, with the reason in `unreachable`; a reply already
// queued still wins. An ICMP error about anything else, or from another
// host, which anyone on the way could forge, is only noted.
Handshake handshake(spdlog::logger& log, const app::DownloadLimits& limits, ft::UdpSocket& sock,
                    const ft::PeerAddress& server, const ft::Bytes& request, std::optional<ft::Datagram>& first, ft::Endpoint& accepted_by,
                    std::string& unreachable) {
    std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf{};
    const IcmpErrorsKept icmp_errors(sock);
    bool nobody_there = false;
    // Reads the ICMP errors kept so far; false when there were none.
    auto read_icmp_errors = [&] {
        bool any = false;
        while (auto e = sock.next_icmp_error()) {
            any = true;
            if (e->destination == server.endpoint() && e->reporter.same_host(server.endpoint())) {
                log.debug("Error ICMP del servidor: {}", unreachable_reason(*e));
                if (!nobody_there) unreachable = unreachable_reason(*e);
                nobody_there = true;
            } else {
                log.debug("Error ICMP de {} sobre {} descartado: no viene del servidor", e->reporter.host(),
                          e->destination.to_string());
            }
        }
        return any;
    };
    // A kept ICMP error fails the next send once: the send is made again.
    auto send_request = [&] {
        try {
            sock.send_to(request, server);
        } catch (const std::system_error&) {
            if (!read_icmp_errors()) throw;
            sock.send_to(request, server);
        }
    };
    // The next datagram from the server's host before `deadline`, if any;
    // once nobody is there, only one already queued.
    auto reply_from_server = [&](double deadline) -> std::optional<ft::ReceivedFrom> {
        for (;;) {
            const double left = nobody_there ? ALREADY_QUEUED : deadline - limits.clock();
            if (left <= 0) return std::nullopt;
            ft::ReceivedFrom r;
            try {
                r = sock.receive(buf, left);
            } catch (const ft::ReceiveTimeout&) {
                return std::nullopt;
            } catch (const std::system_error&) {
                // A kept ICMP error fails the receive once, ahead of the
                // datagrams queued behind it.
                if (read_icmp_errors()) continue;
                return std::nullopt;
            }
            if (r.from.same_host(server.endpoint())) return r;
            log.debug("Datagrama de {} descartado: no viene del servidor", r.from.to_string());
        }
    };
    for (int attempt = 1; attempt <= limits.handshake_attempts; ++attempt) {
        log.debug("HANDSHAKE intento {}/{}", attempt, limits.handshake_attempts);
        send_request();
        const auto r = reply_from_server(limits.clock() + limits.handshake_timeout);
        if (!r) {
            if (nobody_there) return Handshake::unreachable;
            log.debug("HANDSHAKE timeout, reintentando...");
            continue;
        }
        const ft::ByteView data(buf.data(), r->size);
        auto reply = ft::parse_packet_view(data);
        if (!reply) continue;
        if (ft::is_error(*reply)) {
            auto text = ft::as_text(reply->payload);
            ft::check_utf8(text);
            log.error("Error del servidor: {}", app::escape_control(text));
            return Handshake::refused;
        }
        if (ft::is_ack(*reply) || ft::is_data(*reply) || ft::is_fin(*reply)) {
            log.debug("HANDSHAKE exitoso");
            if (!ft::is_ack(*reply)) first = ft::Datagram{ft::Bytes(data.begin(), data.end()), r->from};
            accepted_by = r->from;
            return Handshake::accepted;
        }
    }
    return nobody_there ? Handshake::unreachable : Handshake::unanswered;
}

// Hands the receiver the datagram the handshake kept, then reads the socket
// straight into the receiver's buffers.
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

// Where the file goes: `name` beneath `dir`, or standard output when `dir`
// is absent. `shown` is what the log lines call it.
struct Local {
    std::optional<app::Destination> dir;
    std::string name;
    std::string shown;

    // Created only once the server has accepted, so that a refusal leaves no
    // file behind. Standard output is a copy of descriptor 1, so that closing
    // the file cannot hand that number to anything else.
    ft::OutputFile open() const {
        if (dir) return dir->create(name);
        const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) throw ft::os_error(errno, "no se pudo usar la salida estándar");
        return ft::OutputFile(ft::FileDescriptor(fd), shown);
    }
};

constexpr const char* STANDARD_OUTPUT = "salida estándar";

// The local side of -d/-n or -o, checked before anything is created or sent;
// on a failure its reason is on standard error and nothing is returned.
std::optional<Local> prepare_local(const Options& opt, const std::string& prog) {
    Local local;
    std::string dir;
    if (opt.to_stdout()) {
        local.shown = STANDARD_OUTPUT;
        return local;
    }
    if (opt.output) {
        // -o FILE: its last component beneath its directory, with the same
        // rules as a name beneath -d.
        const fs::path path(*opt.output);
        local.name = path.filename().string();
        if (local.name.empty() || local.name == "." || local.name == "..") {
            fmt::print(stderr, "{}: '{}' no nombra un archivo\n", prog, app::escape_control(*opt.output));
            return std::nullopt;
        }
        dir = path.has_parent_path() ? path.parent_path().string() : ".";
        local.shown = *opt.output;
    } else {
        // Such a name would be stored outside the destination.
        if (auto why = app::unstorable_name(*opt.name)) {
            fmt::print(stderr, "{}: el nombre '{}' no se puede guardar dentro del directorio destino: {}\n", prog,
                       app::escape_control(*opt.name), *why);
            return std::nullopt;
        }
        dir = *opt.dst;
        local.name = *opt.name;
    }
    try {
        local.dir.emplace(dir);
    } catch (const std::system_error& e) {
        fmt::print(stderr, "{}: {}\n", prog, e.what());
        return std::nullopt;
    }
    if (!opt.output) local.shown = local.dir->path_of(local.name);
    return local;
}

int run(const Options& opt, const std::string& prog, const app::DownloadLimits& limits) {
    auto log = spdlog::get("DOWNLOAD");
    const ft::PeerAddress server(opt.host, opt.port, opt.family);

    const std::optional<Local> local = prepare_local(opt, prog);
    if (!local) return 1;
    const std::string& filepath = local->shown;
    log->info("Iniciando download '{}' <- {}", *opt.name, ft::host_and_port(opt.host, opt.port));
    log->info("Destino: {}", filepath);

    // Installed before the lookup, which may take long: Ctrl-C during it
    // ends the download like one during the handshake.
    app::InterruptHandler interrupt({SIGINT});
    // The socket takes the server's family. A host that does not resolve
    // (kept by `server`, not looked up again) fails at the first send.
    int family = AF_INET;
    try {
        family = server.endpoint().family();
    } catch (const std::exception&) {
    }
    std::optional<ft::UdpSocket> sock;
    try {
        sock.emplace(family);
        sock->enable_receive_offload();  // a window of DATA in one receive where the kernel can
    } catch (const std::system_error& e) {
        fmt::print(stderr, "{}: {}\n", prog, e.what());
        return 1;
    }

    const bool show_progress = !opt.quiet && !opt.verbose && isatty(STDERR_FILENO);
    try {
        // The one place the limits reach the protocol.
        auto protocol = ft::get_protocol(
            opt.protocol,
            {.verbose = opt.verbose, .silence_limit = limits.silence_limit, .clock = limits.clock});
        const ft::Bytes request = ft::create_handshake_packet(OPERATION, *opt.name, opt.protocol);
        std::optional<ft::Datagram> first;
        ft::Endpoint accepted_by;
        std::string unreachable;
        switch (handshake(*log, limits, *sock, server, request, first, accepted_by, unreachable)) {
            case Handshake::refused:
                return 1;
            case Handshake::unanswered:
                log->error("No se pudo conectar al servidor");
                return 1;
            case Handshake::unreachable:
                log->error("No se pudo conectar al servidor: {}", unreachable);
                return 1;
            case Handshake::accepted:
                break;
        }

        ft::OutputFile file = local->open();
        const double start = limits.clock();
        {
            app::ProgressLine progress(show_progress, file, *protocol);
            // The peer is whoever accepted: only it may end the transfer with
            // an ERROR before the first DATA. A server that answers from the
            // address it was asked at (as serve does) is the same `server`.
            protocol->receive_file(file, *sock, ft::PeerAddress(accepted_by),
                                   first ? replay_first(*sock, std::move(*first)) : ft::ReceiveHook{});
        }
        const double elapsed = limits.clock() - start;
        log->info("Archivo recibido: {} ({} bytes)", filepath, file.size());
        log->info("Tiempo: {:.2f} segundos", elapsed);
        return 0;
    } catch (const ft::Interrupted&) {
        log->info("Download interrumpido");
        // The user chose to stop, and a file keeps its prefix as after any
        // failure; a reader of standard output cannot tell a prefix from the
        // whole file, so for it the download failed.
        return opt.to_stdout() ? 1 : 0;
    } catch (const ft::PeerError& e) {
        log->error("Error del servidor: {}", app::escape_control(e.text()));
        return 1;
    } catch (const std::exception& e) {
        log->error("Error: {}", e.what());
        return 1;
    }
}

}  // namespace

app::DownloadLimits app::shipped_limits() { return {5, 2.0, std::nullopt, ft::monotonic_seconds}; }

int app::download_main(int argc, char** argv, const DownloadLimits& limits, std::FILE* log) {
    const auto parsed = parse_download_options(argc, argv);
    if (const auto* exit = std::get_if<CliExit>(&parsed)) return finish(*exit);
    const Options& opt = std::get<Options>(parsed);
    const auto level = opt.verbose ? spdlog::level::debug : opt.quiet ? spdlog::level::warn : spdlog::level::info;
    // With the file's bytes on standard output, every other line goes to
    // standard error, so that a pipe carries the file alone.
    app::setup_logging(level, {OPERATION, "STOPANDWAIT", "SELECTIVEREPEAT"}, log ? log : opt.to_stdout() ? stderr : stdout);
    // A reader that goes away makes the write fail (status 1, a line saying
    // so) instead of killing the program without a word.
    if (opt.to_stdout()) std::signal(SIGPIPE, SIG_IGN);
    return run(opt, app::program_name(argv[0]), limits);
}
