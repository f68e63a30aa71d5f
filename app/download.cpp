// download: fetches one named file from a file-transfer server over UDP, on IPv4 or IPv6.
#include "download.hpp"

#include <fcntl.h>
#include <getopt.h>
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
#include "ft/errors.hpp"
#include "ft/net.hpp"
#include "ft/packet.hpp"
#include "ft/protocol.hpp"
#include "logging.hpp"
#include "progress.hpp"
#include "text.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int HANDSHAKE_RETRIES = 5;
constexpr double HANDSHAKE_TIMEOUT = 2.0;
// The wait that takes only a datagram already queued.
constexpr double ALREADY_QUEUED = 1e-6;
constexpr const char* OPERATION = "DOWNLOAD";

constexpr const char* USAGE =
    "uso: {0} [-h] [--version] [-v | -q] [-4 | -6] [-r PROTOCOL] [-H HOST] [-p PORT] (-d DST | -o FILE) -n NAME\n";

constexpr const char* HELP = R"(uso: {0} [-h] [--version] [-v | -q] [-4 | -6] [-r PROTOCOL] [-H HOST] [-p PORT] (-d DST | -o FILE) -n NAME

Cliente download Stop & Wait UDP - Ostrevan

opciones:
  -h, --help            muestra esta ayuda y termina
  --version             muestra la versión y termina
  -v, --verbose
  -q, --quiet
  -r PROTOCOL, --protocol PROTOCOL
                        Protocolo de recuperación: stop_and_wait | selective_repeat (default: stop_and_wait)
  -H HOST, --host HOST  IP del servidor (default: 127.0.0.1)
  -p PORT, --port PORT  Puerto (default: 9000)
  -d DST, --dst DST     Directorio destino donde guardar el archivo
  -n NAME, --name NAME  Nombre del archivo a descargar
  -o FILE, --output FILE
                        Archivo local donde guardarlo, en lugar de DST/NAME; - para la salida estándar (los
                        registros y el progreso van entonces a la salida de errores). Con -d, gana -o
  -4, --ipv4            Solo IPv4: HOST se resuelve a una dirección IPv4
  -6, --ipv6            Solo IPv6: HOST se resuelve a una dirección IPv6
)";

struct Options {
    bool verbose = false;
    bool quiet = false;
    std::string protocol = "stop_and_wait";
    std::string host = "127.0.0.1";
    int family = AF_UNSPEC;  // AF_INET or AF_INET6 with -4 or -6
    long port = 9000;
    std::optional<std::string> dst;
    std::optional<std::string> name;
    std::optional<std::string> output;  // -o: a local path, or "-" for standard output

    bool to_stdout() const { return output == "-"; }
};

[[noreturn]] void usage_error(const std::string& prog, const std::string& reason) {
    app::usage_error(USAGE, prog, reason);
}

// Help and usage errors end the program here, before anything else happens.
Options parse_options(int argc, char** argv) {
    static constexpr option long_opts[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, app::VERSION_OPTION},
        {"verbose", no_argument, nullptr, 'v'},
        {"quiet", no_argument, nullptr, 'q'},
        {"protocol", required_argument, nullptr, 'r'},
        {"host", required_argument, nullptr, 'H'},
        {"port", required_argument, nullptr, 'p'},
        {"dst", required_argument, nullptr, 'd'},
        {"name", required_argument, nullptr, 'n'},
        {"output", required_argument, nullptr, 'o'},
        {"ipv4", no_argument, nullptr, '4'},
        {"ipv6", no_argument, nullptr, '6'},
        {nullptr, 0, nullptr, 0},
    };
    const std::string prog = app::program_name(argv[0]);
    Options opt;
    bool ipv4 = false, ipv6 = false;
    int c;
    // Our own reasons instead of getopt's: they are in Spanish and name the
    // program as the usage line does.
    opterr = 0;
    while ((c = getopt_long(argc, argv, ":hvqr:H:p:d:n:o:46", long_opts, nullptr)) != -1) {
        switch (c) {
            case 'h':  // --help
                fmt::print(HELP, prog);
                std::fflush(stdout);
                std::exit(0);
            case app::VERSION_OPTION:  // --version
                app::print_version("download");
            case 'v':  // --verbose
                opt.verbose = true;
                break;
            case 'q':  // --quiet
                opt.quiet = true;
                break;
            case 'r':  // --protocol
                opt.protocol = optarg;
                break;
            case 'H':  // --host
                opt.host = optarg;
                break;
            case 'p': {  // --port
                auto port = app::parse_whole_number(optarg);
                if (!port) usage_error(prog, fmt::format("argumento -p/--port: número entero no válido: '{}'", optarg));
                opt.port = *port;
                break;
            }
            case 'd':  // --dst
                opt.dst = optarg;
                break;
            case 'n':  // --name
                opt.name = optarg;
                break;
            case 'o':  // --output
                opt.output = optarg;
                break;
            case '4':  // --ipv4
                ipv4 = true;
                break;
            case '6':  // --ipv6
                ipv6 = true;
                break;
            default:  // ':' or '?'
                usage_error(prog, app::option_error(c, long_opts, argv));
        }
    }
    opt.family = app::check_common_options(argc, argv, opt.verbose, opt.quiet, ipv4, ipv6, USAGE, prog);
    const bool where = opt.dst || opt.output;
    if (!where || !opt.name) {
        std::string missing = !where && !opt.name ? "-d/--dst o -o/--output, -n/--name"
                              : !where            ? "-d/--dst o -o/--output"
                                                  : "-n/--name";
        usage_error(prog, "faltan argumentos obligatorios: " + missing);
    }
    return opt;
}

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

// Announces the download up to five times. Only the server's host is heard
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
Handshake handshake(spdlog::logger& log, ft::UdpSocket& sock, const ft::PeerAddress& server,
                    const ft::Bytes& request, std::optional<ft::Datagram>& first, ft::Endpoint& accepted_by,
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
            const double left = nobody_there ? ALREADY_QUEUED : deadline - ft::monotonic_seconds();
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
    for (int attempt = 1; attempt <= HANDSHAKE_RETRIES; ++attempt) {
        log.debug("HANDSHAKE intento {}/{}", attempt, HANDSHAKE_RETRIES);
        send_request();
        const auto r = reply_from_server(ft::monotonic_seconds() + HANDSHAKE_TIMEOUT);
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

int run(const Options& opt, const std::string& prog, const app::ProtocolSetup& setup) {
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
        ft::ProtocolOptions options{.verbose = opt.verbose};
        if (setup) setup(options);
        auto protocol = ft::get_protocol(opt.protocol, std::move(options));
        const ft::Bytes request = ft::create_handshake_packet(OPERATION, *opt.name, opt.protocol);
        std::optional<ft::Datagram> first;
        ft::Endpoint accepted_by;
        std::string unreachable;
        switch (handshake(*log, *sock, server, request, first, accepted_by, unreachable)) {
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
        const double start = ft::monotonic_seconds();
        {
            app::ProgressLine progress(show_progress, file, *protocol);
            // The peer is whoever accepted: only it may end the transfer with
            // an ERROR before the first DATA. A server that answers from the
            // address it was asked at (as serve does) is the same `server`.
            protocol->receive_file(file, *sock, ft::PeerAddress(accepted_by),
                                   first ? replay_first(*sock, std::move(*first)) : ft::ReceiveHook{});
        }
        const double elapsed = ft::monotonic_seconds() - start;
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

int app::download_main(int argc, char** argv, const ProtocolSetup& setup) {
    const Options opt = parse_options(argc, argv);
    const auto level = opt.verbose ? spdlog::level::debug : opt.quiet ? spdlog::level::warn : spdlog::level::info;
    // With the file's bytes on standard output, every other line goes to
    // standard error, so that a pipe carries the file alone.
    app::setup_logging(level, {OPERATION, "STOPANDWAIT", "SELECTIVEREPEAT"}, opt.to_stdout() ? stderr : stdout);
    // A reader that goes away makes the write fail (status 1, a line saying
    // so) instead of killing the program without a word.
    if (opt.to_stdout()) std::signal(SIGPIPE, SIG_IGN);
    return run(opt, app::program_name(argv[0]), setup);
}
