// download: fetches one named file from a file-transfer server over UDP, on IPv4 or IPv6.
#include "download.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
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
#include "handshake.hpp"
#include "integrity.hpp"
#include "logging.hpp"
#include "progress.hpp"
#include "signals.hpp"
#include "text.hpp"

namespace {

constexpr const char* OPERATION = "DOWNLOAD";
// The most selective-repeat datagrams asked of a server that offers a
// window: a 100 Mbit/s path of 460 ms, for at most 5.7 MB of reorder
// buffer, which only datagrams that arrive early ever touch.
constexpr std::size_t RECEIVE_WINDOW = 4096;
constexpr int RECEIVE_BUFFER = 4 << 20;
// Written bytes that may wait to be hashed: 1 MiB rides out a busy spell
// of the receive loop, in buffers of the output's size.
constexpr std::size_t HASH_BLOCKS = 16;
constexpr std::size_t HASH_BLOCK = 64 * 1024;

using Options = app::DownloadOptions;

// Says what a download that did not complete left under the partial name,
// as its last line: what -c continues. A file that holds nothing goes.
void report_kept(spdlog::logger& log, std::optional<app::StagedFile>& staged) {
    if (!staged) return;
    try {
        if (const std::uint64_t size = staged->size(); size > 0) {
            log.info("Se conservan {} bytes en '{}'; con -c se continúa la descarga", size, staged->part_shown());
            return;
        }
    } catch (const std::system_error&) {
    }
    staged->discard();
}

int run(const Options& opt, const std::string& prog, const app::DownloadLimits& limits) {
    auto log = spdlog::get("DOWNLOAD");
    const ft::PeerAddress server(opt.host, opt.port, opt.family);

    const std::optional<app::Output> output = app::prepare_output(opt, prog);
    if (!output) return 1;
    const std::string& filepath = output->shown;
    log->info("Iniciando download '{}' <- {}", app::escape_control(*opt.name), ft::host_and_port(opt.host, opt.port));
    log->info("Destino: {}", filepath);
    // An earlier download's file, read before the handshake: a long prefix
    // is hashed before the server starts sending, not while it waits for
    // our word.
    std::optional<app::FoundPartial> found;
    std::optional<app::Partial> partial;
    if (opt.resume && output->dir) {
        try {
            app::PartialLookup lookup = output->dir->find_partial(output->name);
            if (lookup.refused)
                log->info("No se continúa '{}': {}; se descarga entero", output->part_shown(), *lookup.refused);
            if (lookup.found) {
                partial = app::read_partial(lookup.found->file.get(), output->part_shown(),
                                            app::expected_digest(opt.sha256.has_value()));
                found = std::move(lookup.found);
            }
        } catch (const std::exception& e) {
            log->error("Error: {}", e.what());
            return 1;
        }
    }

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
        // Room for the window it offers, as far as the host allows: with the
        // host's default a burst of a few hundred datagrams overflows the
        // socket while the loop writes, and each one dropped is a resend.
        sock->set_receive_buffer(RECEIVE_BUFFER);
    } catch (const std::system_error& e) {
        fmt::print(stderr, "{}: {}\n", prog, e.what());
        return 1;
    }

    const bool show_progress = !opt.quiet && !opt.verbose && isatty(STDERR_FILENO);
    // The file being written, once there is one: what a failure leaves is
    // reported from it.
    std::optional<app::StagedFile> staged;
    try {
        // The one place the limits reach the protocol.
        auto protocol = ft::get_protocol(
            opt.protocol,
            {.verbose = opt.verbose,
             .silence_limit = limits.silence_limit,
             .receive_window = RECEIVE_WINDOW,
             .clock = limits.clock});
        const ft::Bytes request = ft::create_handshake_packet(OPERATION, *opt.name, opt.protocol);
        app::HandshakeResult hs;
        {
            app::ConnectingLine connecting(show_progress, ft::host_and_port(opt.host, opt.port));
            hs = app::handshake(
                *log, limits, *sock, server, request,
                opt.any_server_port ? app::RepliesFrom::server_host : app::RepliesFrom::server_address,
                [&connecting](int attempt, int attempts) { connecting.attempt_started(attempt, attempts); });
        }
        switch (hs.outcome) {
            case app::HandshakeResult::Outcome::refused:
                return 1;
            case app::HandshakeResult::Outcome::unanswered:
                log->error("No se pudo conectar al servidor");
                break;
            case app::HandshakeResult::Outcome::unreachable:
                log->error("No se pudo conectar al servidor: {}", hs.unreachable);
                break;
            case app::HandshakeResult::Outcome::accepted:
                break;
        }
        if (hs.outcome != app::HandshakeResult::Outcome::accepted) {
            // The one sign of a server that answers from another port.
            if (hs.dropped_other_ports)
                log->error("Se descartaron respuestas de otros puertos de {}; si el servidor responde desde otro "
                           "puerto, use --any-server-port",
                           server.endpoint().host());
            return 1;
        }

        // A server that says it sends everything from where it accepted
        // leaves nobody else on its host a first DATA or FIN to forge; one
        // that offers a value for this transfer leaves a stranger 32 bits
        // to guess for each datagram.
        const ft::Offer offer = hs.offer.value_or(ft::Offer{});
        if (offer.same_port)
            log->debug("El servidor envía todo desde {}: solo se escucha esa dirección", hs.accepted_by.to_string());
        if (offer.proof) log->debug("El servidor ofrece un valor de esta transferencia: cada datagrama lo muestra");
        // What the word asks for rides on the proof: a FIN without it could
        // be anyone's.
        const auto ask = app::digest_to_ask(offer, opt.sha256.has_value());
        ft::WordRequest asked{.digest = ask == ft::DigestKind::sha256, .xxh3 = ask == ft::DigestKind::xxh3_128};
        // What is hashed here: what the server sends, or what the user gave.
        const auto kind = opt.sha256 ? std::optional(ft::DigestKind::sha256) : ask;
        std::uint64_t kept = 0;
        if (partial && partial->size > 0) {
            if (!offer.proof || !offer.resume || !offer.size)
                log->info("El servidor no permite continuar; se descarga entero");
            else if (partial->size > *offer.size)
                log->info("El archivo local es mayor que el del servidor; se descarga entero");
            else
                kept = partial->kept;
        }
        if (kept > 0 && kind && partial->hash.kind() != *kind) {
            // The server offers another digest than the one the prefix was
            // hashed with: hashed again, the kept bytes as they are now.
            *partial = app::read_partial(found->file.get(), output->part_shown(), *kind);
            kept = std::min(kept, partial->kept);
        }
        if (kept > 0) {
            asked.start = kept;
            log->info("Se conservan los primeros {} bytes de '{}'", kept, output->part_shown());
            log->info("Se continúa desde el byte {}", kept);
        }
        // Opened only now that the server has accepted, so that a refusal
        // leaves no file behind.
        if (found) {
            staged.emplace(output->dir->resume(output->name, filepath, std::move(*found)));
            staged->cut_at(kept);
        } else if (output->dir) {
            staged.emplace(output->dir->create(output->name, filepath));
        }
        // Hashed only where there is a digest to compare with. A file is
        // hashed as it holds its bytes, each buffer read back from it once
        // written; standard output, which cannot be read back, as its bytes
        // pass. Either way each buffer waits for a moment when the receive
        // would wait anyway: hashed there, it costs the transfer next to
        // nothing.
        std::optional<ft::DeferredDigest> hash;
        if (kind) hash.emplace(HASH_BLOCKS, HASH_BLOCK, kept > 0 ? partial->hash : ft::Hasher(*kind));
        std::optional<ft::IdleWork> hashing;
        if (hash) hashing.emplace(*sock, [&hash] { return hash->work(); });
        std::optional<ft::Digest> from_server;
        std::uint64_t received = 0;
        const double start = limits.clock();
        {
            ft::OutputFile file = staged ? staged->output() : app::standard_output(filepath);
            if (hash && staged)
                file.hash_what_it_holds(&*hash);
            else if (hash)
                file.hash_with(&*hash);
            app::ProgressLine progress(show_progress, file, *protocol, {offer.size, kept}, limits.clock);
            // The peer is whoever accepted: only it may end the transfer with
            // an ERROR before the first DATA. A server that answers from the
            // address it was asked at (as serve does) is the same `server`.
            from_server = protocol->receive_file(
                file, *sock, ft::PeerAddress(hs.accepted_by),
                hs.first ? app::replay_first(*sock, std::move(*hs.first)) : ft::ReceiveHook{}, offer, asked);
            received = file.size();
        }
        const double elapsed = limits.clock() - start;
        hashing.reset();
        // What the file holds, not what was handed to it.
        const std::uint64_t stored = staged ? staged->size() : kept + received;
        const int status = app::verify(*log, {.stored = stored,
                                              .offered_size = offer.size,
                                              .computed = hash ? std::optional(hash->finish()) : std::nullopt,
                                              .from_server = from_server,
                                              .expected = opt.sha256});
        if (status != 0) {
            if (staged) {
                if (kept > 0)
                    log->error("Error: los primeros {} bytes eran los que había en '{}' de una descarga anterior",
                               kept, staged->part_shown());
                // Continued, it would fail again the same way.
                staged->mark_failed();
                if (stored > 0)
                    log->info("Se conservan {} bytes en '{}', que no coinciden; con -c se descarga entero de nuevo",
                              stored, staged->part_shown());
                else
                    staged->discard();
            }
            return status;
        }
        if (staged) staged->commit(app::created_file_mode());
        log->info("Archivo recibido: {} ({} bytes)", filepath, stored);
        log->info("Tiempo: {:.2f} segundos", elapsed);
        return 0;
    } catch (const ft::Interrupted&) {
        log->info("Download interrumpido");
        report_kept(*log, staged);
        // The user chose to stop, and a file keeps its prefix as after any
        // failure; a reader of standard output cannot tell a prefix from the
        // whole file, so for it the download failed.
        return opt.to_stdout() ? 1 : 0;
    } catch (const ft::PeerError& e) {
        log->error("Error del servidor: {}", app::escape_control(e.text()));
        report_kept(*log, staged);
        return 1;
    } catch (const std::exception& e) {
        log->error("Error: {}", e.what());
        report_kept(*log, staged);
        return 1;
    }
}

}  // namespace

app::DownloadLimits app::shipped_limits() { return {5, 2.0, std::nullopt, ft::monotonic_seconds}; }

int app::download_main(int argc, char** argv, const DownloadLimits& limits, std::FILE* log) {
    // A reader that goes away makes a write fail instead of killing the
    // program: the file's bytes on standard output then fail the download
    // (status 1, a line saying so), a log line lost does not.
    const app::SignalIgnored pipe_ignored(SIGPIPE);
    const auto parsed = parse_download_options(argc, argv);
    if (const auto* exit = std::get_if<CliExit>(&parsed)) return finish(*exit);
    const Options& opt = std::get<Options>(parsed);
    // With the file's bytes on standard output, every other line goes to
    // standard error, so that a pipe carries the file alone.
    app::setup_logging(app::log_level(opt.verbose, opt.quiet), {OPERATION, "STOPANDWAIT", "SELECTIVEREPEAT"},
                       log ? log : opt.to_stdout() ? stderr : stdout);
    return run(opt, app::program_name(argv[0]), limits);
}
