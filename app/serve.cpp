// serve: the companion file server. One UDP socket; a dispatcher routes each
// datagram by its source address, and every accepted download runs the
// library's sender on a worker thread of its own.
#include <getopt.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cli.hpp"
#include "ft/errors.hpp"
#include "ft/net.hpp"
#include "ft/packet.hpp"
#include "ft/protocol.hpp"
#include "logging.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* USAGE = "uso: {0} [-h] [-v | -q] [-H HOST] [-p PORT] [--max-transfers N] -d DIR\n";

constexpr const char* HELP = R"(uso: {0} [-h] [-v | -q] [-H HOST] [-p PORT] [--max-transfers N] -d DIR

Servidor de archivos UDP (Stop & Wait y Selective Repeat) - Ostrevan

opciones:
  -h, --help            muestra esta ayuda y termina
  -v, --verbose
  -q, --quiet
  -d DIR, --dir DIR     Directorio cuyos archivos se sirven
  -H HOST, --host HOST  Dirección IPv4 donde escuchar (default: 127.0.0.1; 0.0.0.0 para toda la red)
  -p PORT, --port PORT  Puerto (default: 9000; 0 elige uno libre)
  --max-transfers N     Transferencias simultáneas como máximo (default: 32)
)";

constexpr double DISPATCH_WAIT = 0.2;  // how often finished transfers are reaped
constexpr int RECEIVE_BUFFER = 4 << 20;

struct Options {
    bool verbose = false;
    bool quiet = false;
    std::string host = "127.0.0.1";
    long port = 9000;
    long max_transfers = 32;
    std::optional<std::string> dir;
};

[[noreturn]] void usage_error(const std::string& prog, const std::string& reason) {
    app::usage_error(USAGE, prog, reason);
}

Options parse_options(int argc, char** argv) {
    enum { MAX_TRANSFERS = 256 };
    static constexpr option long_opts[] = {
        {"help", no_argument, nullptr, 'h'},
        {"verbose", no_argument, nullptr, 'v'},
        {"quiet", no_argument, nullptr, 'q'},
        {"dir", required_argument, nullptr, 'd'},
        {"host", required_argument, nullptr, 'H'},
        {"port", required_argument, nullptr, 'p'},
        {"max-transfers", required_argument, nullptr, MAX_TRANSFERS},
        {nullptr, 0, nullptr, 0},
    };
    const std::string prog = app::program_name(argv[0]);
    Options opt;
    auto number = [&](const char* what, long low, long high) {
        auto n = app::parse_whole_number(optarg);
        if (!n || *n < low || *n > high)
            usage_error(prog, fmt::format("argumento {}: se espera un número entero de {} a {}: '{}'", what, low,
                                          high, optarg));
        return *n;
    };
    int c;
    opterr = 0;  // our own reasons, in Spanish
    while ((c = getopt_long(argc, argv, ":hvqd:H:p:", long_opts, nullptr)) != -1) {
        switch (c) {
            case 'h':  // --help
                fmt::print(HELP, prog);
                std::fflush(stdout);
                std::exit(0);
            case 'v':  // --verbose
                opt.verbose = true;
                break;
            case 'q':  // --quiet
                opt.quiet = true;
                break;
            case 'd':  // --dir
                opt.dir = optarg;
                break;
            case 'H':  // --host
                opt.host = optarg;
                break;
            case 'p':  // --port
                opt.port = number("-p/--port", 0, 65535);
                break;
            case MAX_TRANSFERS:  // --max-transfers
                opt.max_transfers = number("--max-transfers", 1, 4096);
                break;
            default:  // ':' or '?'
                usage_error(prog, app::option_error(c, long_opts, argv));
        }
    }
    if (optind < argc) usage_error(prog, fmt::format("argumento no reconocido: {}", argv[optind]));
    if (opt.verbose && opt.quiet) usage_error(prog, "argumento -q/--quiet: no se permite con -v/--verbose");
    if (!opt.dir) usage_error(prog, "falta el argumento obligatorio: -d/--dir");
    return opt;
}

// "{operation}|{filename}|{protocol}": the operation ends at the first bar and
// the protocol starts after the last, so a file name may contain bars.
struct Request {
    std::string operation;
    std::string filename;
    std::string protocol = "stop_and_wait";
};

Request parse_request(std::string_view text) {
    Request r;
    auto first = text.find('|');
    if (first == std::string_view::npos) {
        r.operation = text;
        return r;
    }
    r.operation = text.substr(0, first);
    auto rest = text.substr(first + 1);
    auto last = rest.rfind('|');
    if (last == std::string_view::npos) {
        r.filename = rest;
    } else {
        r.filename = rest.substr(0, last);
        r.protocol = rest.substr(last + 1);
    }
    return r;
}

// The served file that `name` names, or nothing. Only regular files that
// resolve inside `root` (canonical) qualify, symbolic links included.
std::optional<fs::path> resolve_inside(const fs::path& root, const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
    const fs::path relative(name);
    if (relative.is_absolute()) return std::nullopt;
    for (const auto& part : relative)
        if (part == "..") return std::nullopt;
    std::error_code ec;
    fs::path full = fs::canonical(root / relative, ec);
    if (ec) return std::nullopt;
    auto [root_end, _] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
    if (root_end != root.end() || !fs::is_regular_file(full, ec)) return std::nullopt;
    return full;
}

// One running download. Its worker has a socket of its own, bound to the
// server's address and connected to the client, so the kernel hands that
// client's datagrams straight to the worker: no hand-off through the
// dispatcher on the path of every exchange.
struct Transfer {
    ft::Endpoint client;
    std::string name;
    std::string protocol;
    ft::Bytes accept;  // the ACK, sent again for a repeated HANDSHAKE
    std::atomic<bool> finished{false};
    std::thread worker;
};

std::uint64_t key_of(const ft::Endpoint& e) {
    return (std::uint64_t{e.sockaddr().sin_addr.s_addr} << 16) | e.sockaddr().sin_port;
}

// The dispatcher's socket. It shares its address with the transfers'
// sockets, so it needs SO_REUSEADDR; a plain bind first still reports a port
// that another program holds.
ft::UdpSocket bind_shared(const ft::Endpoint& where) {
    ft::Endpoint local;
    {
        ft::UdpSocket probe;
        probe.bind(where);
        local = probe.local_endpoint();
    }
    ft::UdpSocket sock;
    sock.set_reuse_address();
    sock.bind(local);
    return sock;
}

class Server {
public:
    Server(const Options& opt, fs::path root, ft::UdpSocket& sock)
        : opt_(opt), root_(std::move(root)), sock_(sock), log_(spdlog::get("SERVER")) {}

    // Serves until SIGINT or SIGTERM; then abandons the running transfers.
    void run() {
        std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf{};
        try {
            for (;;) {
                reap();
                ft::ReceivedFrom r;
                try {
                    r = sock_.receive(buf, DISPATCH_WAIT);
                } catch (const ft::ReceiveTimeout&) {
                    continue;
                } catch (const std::system_error& e) {
                    log_->debug("Error al recibir: {}", e.what());
                    continue;
                }
                dispatch(ft::ByteView(buf.data(), r.size), r.from);
            }
        } catch (const ft::Interrupted&) {
            log_->info("Deteniendo el servidor");
        }
        // The workers see the same interrupt at their next receive, within
        // one retransmission timeout, and abandon their transfers.
        for (auto& [_, t] : transfers_) t->worker.join();
    }

private:
    void dispatch(ft::ByteView datagram, const ft::Endpoint& from) {
        auto found = transfers_.find(key_of(from));
        if (found != transfers_.end() && found->second->finished) {
            found->second->worker.join();
            transfers_.erase(found);
            found = transfers_.end();
        }
        auto packet = ft::parse_packet_view(datagram);
        if (found != transfers_.end()) {
            // Only a HANDSHAKE sent before the worker's socket existed lands
            // here: the client missed our ACK.
            if (packet && ft::is_handshake(*packet)) send(found->second->accept, from);
            return;
        }
        if (packet && ft::is_handshake(*packet)) handshake(ft::as_text(packet->payload), from);
    }

    void handshake(std::string_view text, const ft::Endpoint& from) {
        try {
            ft::check_utf8(text);
        } catch (const ft::Utf8Error&) {
            return refuse(from, "Solicitud no válida: el texto no es UTF-8", "?");
        }
        const Request req = parse_request(text);
        if (req.operation != "DOWNLOAD")
            return refuse(from, fmt::format("Operación no soportada: {}", req.operation), req.filename);
        std::unique_ptr<ft::BaseProtocol> protocol;
        try {
            protocol = ft::get_protocol(req.protocol, opt_.verbose);
        } catch (const ft::UnknownProtocol& e) {
            return refuse(from, e.what(), req.filename);
        }
        if (running() >= static_cast<std::size_t>(opt_.max_transfers))
            return refuse(from, "Servidor ocupado", req.filename);
        auto path = resolve_inside(root_, req.filename);
        ft::InputFile file;
        try {
            if (!path) throw std::runtime_error("fuera del directorio o inexistente");
            file.open_regular(path->string());
        } catch (const std::exception& e) {
            log_->debug("'{}' rechazado: {}", req.filename, e.what());
            return refuse(from, fmt::format("Archivo no encontrado: {}", req.filename), req.filename);
        }

        auto t = std::make_shared<Transfer>();
        t->client = from;
        t->name = req.filename;
        t->protocol = req.protocol;
        t->accept = ft::create_ack_packet(0);
        ft::UdpSocket own;
        try {
            own.set_reuse_address();
            own.bind(sock_.local_endpoint());
            own.connect(from);
            own.set_receive_buffer(RECEIVE_BUFFER);
            // Sent after the connect: whatever the client says next reaches the worker.
            own.send_to(t->accept, from);
        } catch (const std::system_error& e) {
            log_->error("No se pudo atender a {}: {}", from.to_string(), e.what());
            return;
        }
        start_worker(t, std::move(protocol), std::move(file), std::move(own));
        transfers_[key_of(from)] = t;
    }

    void refuse(const ft::Endpoint& to, const std::string& reason, std::string_view name) {
        log_->info("Solicitud de {} rechazada ('{}'): {}", to.to_string(), name, reason);
        send(ft::create_error_packet(reason), to);
    }

    void send(ft::ByteView datagram, const ft::Endpoint& to) {
        try {
            sock_.send_to(datagram, to);
        } catch (const std::system_error& e) {
            log_->error("No se pudo responder a {}: {}", to.to_string(), e.what());
        }
    }

    void start_worker(const std::shared_ptr<Transfer>& t, std::unique_ptr<ft::BaseProtocol> protocol,
                      ft::InputFile file, ft::UdpSocket sock) {
        app::SignalsBlocked blocked;  // the dispatcher alone takes SIGINT/SIGTERM
        t->worker = std::thread([this, t, p = std::move(protocol), f = std::move(file), s = std::move(sock)]() mutable {
            serve_one(*t, *p, f, s);
            s.close();  // before `finished`: a new transfer of this client must not share it
            t->finished = true;
        });
    }

    void serve_one(Transfer& t, ft::BaseProtocol& protocol, ft::InputFile& file, ft::UdpSocket& sock) {
        const double start = ft::monotonic_seconds();
        std::uint64_t bytes = 0;
        const std::string who = fmt::format("'{}' -> {} ({})", t.name, t.client.to_string(), t.protocol);
        try {
            struct stat st {};
            if (::fstat(file.fd(), &st) == 0) bytes = static_cast<std::uint64_t>(st.st_size);
            log_->info("Transferencia iniciada: {}, {} bytes", who, bytes);
            // The sender reads the file itself, through the descriptor that
            // passed the checks: no other file can take its place meanwhile.
            protocol.send_file(fmt::format("/proc/self/fd/{}", file.fd()), t.name, ft::PeerAddress(t.client), sock,
                               nullptr, [&](double timeout) { return receive_answering_handshakes(t, sock, timeout); });
            log_->info("Transferencia completada: {}, {} bytes en {:.2f} s", who, bytes,
                       ft::monotonic_seconds() - start);
        } catch (const ft::Interrupted&) {
            log_->info("Transferencia abandonada: {}", who);
        } catch (const std::exception& e) {
            log_->error("Transferencia fallida: {}, {} bytes, {:.2f} s: {}", who, bytes,
                        ft::monotonic_seconds() - start, e.what());
        }
    }

    // The worker's receive hook: the client's next datagram, except that a
    // repeated HANDSHAKE (the client missed our ACK) is answered here with
    // the same ACK and the wait goes on.
    static ft::Datagram receive_answering_handshakes(const Transfer& t, ft::UdpSocket& sock, double timeout) {
        std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf;
        std::optional<double> deadline;  // only a HANDSHAKE needs the clock
        for (;;) {
            ft::ReceivedFrom r = sock.receive(buf, timeout);
            const ft::ByteView data(buf.data(), r.size);
            auto packet = ft::parse_packet_view(data);
            if (!packet || !ft::is_handshake(*packet)) return {ft::Bytes(data.begin(), data.end()), r.from};
            sock.send_to(t.accept, t.client);
            const double now = ft::monotonic_seconds();
            if (!deadline) deadline = now + timeout;
            timeout = *deadline - now;
            if (timeout <= 0) throw ft::ReceiveTimeout();
        }
    }

    std::size_t running() const {
        std::size_t n = 0;
        for (const auto& [_, t] : transfers_) n += !t->finished;
        return n;
    }

    void reap() {
        for (auto it = transfers_.begin(); it != transfers_.end();) {
            if (it->second->finished) {
                it->second->worker.join();
                it = transfers_.erase(it);
            } else {
                ++it;
            }
        }
    }

    const Options& opt_;
    fs::path root_;
    ft::UdpSocket& sock_;
    std::shared_ptr<spdlog::logger> log_;
    std::map<std::uint64_t, std::shared_ptr<Transfer>> transfers_;
};

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse_options(argc, argv);
    const std::string prog = app::program_name(argv[0]);
    const auto level = opt.verbose ? spdlog::level::debug : opt.quiet ? spdlog::level::warn : spdlog::level::info;
    app::setup_logging(level, {"SERVER", "STOPANDWAIT", "SELECTIVEREPEAT"});

    std::error_code ec;
    fs::path root = fs::canonical(*opt.dir, ec);
    if (ec || !fs::is_directory(root, ec)) {
        fmt::print(stderr, "{}: no se puede servir '{}': {}\n", prog, *opt.dir,
                   ec ? ec.message() : "no es un directorio");
        return 1;
    }
    try {
        ft::UdpSocket sock = bind_shared(ft::Endpoint::from_ipv4(opt.host, static_cast<std::uint16_t>(opt.port)));
        sock.set_receive_buffer(RECEIVE_BUFFER);
        app::InterruptHandler interrupt({SIGINT, SIGTERM});
        spdlog::get("SERVER")->info("Escuchando en {} (directorio: {})", sock.local_endpoint().to_string(),
                                    root.string());
        Server(opt, root, sock).run();
    } catch (const std::exception& e) {
        fmt::print(stderr, "{}: {}\n", prog, e.what());
        return 1;
    }
    return 0;
}
