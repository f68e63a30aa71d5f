// download: fetches one named file from a file-transfer server over UDP, on IPv4 or IPv6.
#include "download.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cli.hpp"
#include "connect.hpp"
#include "destination.hpp"
#include "download_options.hpp"
#include "ft/errors.hpp"
#include "ft/net.hpp"
#include "ft/packet.hpp"
#include "ft/protocol.hpp"
#include "handshake.hpp"
#include "integrity.hpp"
#include "logging.hpp"
#include "outcome.hpp"
#include "progress.hpp"
#include "retry_schedule.hpp"
#include "signals.hpp"
#include "text.hpp"

namespace {

constexpr const char* OPERATION = "DOWNLOAD";
// The most selective-repeat datagrams asked of a server that offers a
// window: a 100 Mbit/s path of 460 ms, for at most 5.7 MB of reorder
// buffer, which only datagrams that arrive early ever touch.
constexpr std::size_t RECEIVE_WINDOW = 4096;
// Written bytes that may wait to be hashed: 1 MiB rides out a busy spell
// of the receive loop, in buffers of the output's size.
constexpr std::size_t HASH_BLOCKS = 16;
constexpr std::size_t HASH_BLOCK = 64 * 1024;

using Options = app::DownloadOptions;
using app::Outcome;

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

// What one attempt left behind.
struct Attempt {
    Outcome outcome = Outcome::failed;
    std::string why;  // a curable outcome's cause, in the user's words
    std::optional<app::StagedFile> staged;  // the file it wrote to, if any
    bool failed_check = false;              // that file failed its check and is read-only
    std::uint64_t written = 0;              // bytes handed to standard output
};

// The last line about what the download keeps: a file that failed its
// check, or a prefix that -c continues; a file that holds nothing goes.
void report_end(spdlog::logger& log, Attempt& a) {
    if (!a.staged) return;
    if (!a.failed_check) {
        report_kept(log, a.staged);
        return;
    }
    std::uint64_t stored = 0;
    try {
        stored = a.staged->size();
    } catch (const std::system_error&) {
    }
    if (stored > 0)
        log.info("Se conservan {} bytes en '{}', que no coinciden; con -c se descarga entero de nuevo", stored,
                 a.staged->part_shown());
    else
        a.staged->discard();
}

// What an attempt that is retried leaves for the next one: its file, unless
// it holds nothing.
void set_aside(Attempt& a) {
    if (!a.staged) return;
    try {
        if (a.staged->size() > 0) return;
    } catch (const std::system_error&) {
    }
    a.staged->discard();
}

// One download's attempts.
class Download {
public:
    Download(const Options& opt, const std::string& prog, const app::DownloadLimits& limits, app::Output& output,
             spdlog::logger& log)
        : opt_(opt),
          limits_(limits),
          output_(output),
          log_(log),
          show_progress_(!opt.quiet && !opt.verbose && isatty(STDERR_FILENO)),
          connector_(opt, prog, limits, log, show_progress_) {}

    // Attempt `retry` (0: the first). Logs its failures as they happen;
    // what it kept is the caller's to report.
    Attempt attempt(int retry);

private:
    const Options& opt_;
    const app::DownloadLimits& limits_;
    app::Output& output_;
    spdlog::logger& log_;
    const bool show_progress_;
    app::Connector connector_;
    // Whether an attempt has written the file: a retry continues it then,
    // and never an earlier download's file that this one did not ask for.
    bool staged_before_ = false;
};

Attempt Download::attempt(int retry) {
    Attempt a;
    // A retry continues what an attempt before it stored, as -c does.
    const bool resume = opt_.resume || staged_before_;
    try {
        // An earlier download's file, read before the handshake: a long
        // prefix is hashed before the server starts sending, not while it
        // waits for our word.
        std::optional<app::FoundPartial> found;
        std::optional<app::Partial> partial;
        if (resume && output_.dir) {
            app::PartialLookup lookup = output_.dir->find_partial(output_.name);
            if (lookup.refused)
                log_.info("No se continúa '{}': {}; se descarga entero", output_.part_shown(), *lookup.refused);
            if (lookup.found) {
                partial = app::read_partial(lookup.found->file.get(), output_.part_shown(),
                                            app::expected_digest(opt_.sha256.has_value()));
                found = std::move(lookup.found);
            }
        }
        const std::string& filepath = output_.shown;
        // The one place the limits reach the protocol.
        auto protocol = ft::get_protocol(
            opt_.protocol,
            {.verbose = opt_.verbose,
             .silence_limit = limits_.silence_limit,
             .receive_window = RECEIVE_WINDOW,
             .clock = limits_.clock});
        const ft::Bytes request = ft::create_handshake_packet(OPERATION, *opt_.name, opt_.protocol);
        app::Connection c = connector_.connect(request, retry);
        if (c.outcome != Outcome::complete) {
            a.outcome = c.outcome;
            a.why = std::move(c.why);
            return a;
        }
        ft::UdpSocket& sock = *c.sock;
        app::HandshakeResult& hs = c.hs;

        // A server that says it sends everything from where it accepted
        // leaves nobody else on its host a first DATA or FIN to forge; one
        // that offers a value for this transfer leaves a stranger 32 bits
        // to guess for each datagram.
        const ft::Offer offer = hs.offer.value_or(ft::Offer{});
        if (offer.same_port)
            log_.debug("El servidor envía todo desde {}: solo se escucha esa dirección", hs.accepted_by.to_string());
        if (offer.proof) log_.debug("El servidor ofrece un valor de esta transferencia: cada datagrama lo muestra");
        // What the word asks for rides on the proof: a FIN without it could
        // be anyone's.
        const auto ask = app::digest_to_ask(offer, opt_.sha256.has_value());
        ft::WordRequest asked{.digest = ask == ft::DigestKind::sha256, .xxh3 = ask == ft::DigestKind::xxh3_128};
        // What is hashed here: what the server sends, or what the user gave.
        const auto kind = opt_.sha256 ? std::optional(ft::DigestKind::sha256) : ask;
        std::uint64_t kept = 0;
        if (partial && partial->size > 0) {
            if (!offer.proof || !offer.resume || !offer.size)
                log_.info("El servidor no permite continuar; se descarga entero");
            else if (partial->size > *offer.size)
                log_.info("El archivo local es mayor que el del servidor; se descarga entero");
            else
                kept = partial->kept;
        }
        if (kept > 0 && kind && partial->hash.kind() != *kind) {
            // The server offers another digest than the one the prefix was
            // hashed with: hashed again, the kept bytes as they are now.
            *partial = app::read_partial(found->file.get(), output_.part_shown(), *kind);
            kept = std::min(kept, partial->kept);
        }
        if (kept > 0) {
            asked.start = kept;
            log_.info("Se conservan los primeros {} bytes de '{}'", kept, output_.part_shown());
            log_.info("Se continúa desde el byte {}", kept);
        }
        // Opened only now that the server has accepted, so that a refusal
        // leaves no file behind.
        if (found) {
            a.staged.emplace(output_.dir->resume(output_.name, filepath, std::move(*found)));
            a.staged->cut_at(kept);
        } else if (output_.dir) {
            a.staged.emplace(output_.dir->create(output_.name, filepath));
        }
        staged_before_ = staged_before_ || a.staged.has_value();
        // Hashed only where there is a digest to compare with. A file is
        // hashed as it holds its bytes, each buffer read back from it once
        // written; standard output, which cannot be read back, as its bytes
        // pass. Either way each buffer waits for a moment when the receive
        // would wait anyway: hashed there, it costs the transfer next to
        // nothing.
        std::optional<ft::DeferredDigest> hash;
        if (kind) hash.emplace(HASH_BLOCKS, HASH_BLOCK, kept > 0 ? partial->hash : ft::Hasher(*kind));
        std::optional<ft::IdleWork> hashing;
        if (hash) hashing.emplace(sock, [&hash] { return hash->work(); });
        std::optional<ft::Digest> from_server;
        std::uint64_t received = 0;
        const double start = limits_.clock();
        {
            ft::OutputFile file = a.staged ? a.staged->output() : app::standard_output(filepath);
            if (hash && a.staged)
                file.hash_what_it_holds(&*hash);
            else if (hash)
                file.hash_with(&*hash);
            app::ProgressLine progress(show_progress_, file, *protocol, {offer.size, kept}, limits_.clock);
            // The peer is whoever accepted: only it may end the transfer with
            // an ERROR before the first DATA. A server that answers from the
            // address it was asked at (as serve does) is the same `server`.
            try {
                from_server = protocol->receive_file(
                    file, sock, ft::PeerAddress(hs.accepted_by),
                    hs.first ? app::replay_first(sock, std::move(*hs.first)) : ft::ReceiveHook{}, offer, asked);
            } catch (...) {
                // Standard output cannot take the same bytes twice.
                if (!a.staged) a.written = file.size();
                throw;
            }
            received = file.size();
        }
        const double elapsed = limits_.clock() - start;
        hashing.reset();
        // What the file holds, not what was handed to it.
        const std::uint64_t stored = a.staged ? a.staged->size() : kept + received;
        const app::Verdict verdict = app::verify(log_, {.stored = stored,
                                                       .offered_size = offer.size,
                                                       .computed = hash ? std::optional(hash->finish()) : std::nullopt,
                                                       .from_server = from_server,
                                                       .expected = opt_.sha256});
        if (limits_.checked) limits_.checked(verdict);
        if (verdict.status() != 0) {
            if (a.staged) {
                if (kept > 0)
                    log_.error("Error: los primeros {} bytes eran los que había en '{}' de una descarga anterior",
                               kept, a.staged->part_shown());
                // Continued, it would fail again the same way.
                a.staged->mark_failed();
                a.failed_check = true;
            }
            // The kept prefix may be what differs: fetched whole, the file
            // may pass. A file fetched whole would differ again.
            a.outcome = kept > 0 ? Outcome::prefix_failed : Outcome::mismatch;
            a.why = "el archivo recibido no coincide; se descarga entero";
            return a;
        }
        if (a.staged) a.staged->commit(app::created_file_mode());
        log_.info("Archivo recibido: {} ({} bytes)", filepath, stored);
        log_.info("Tiempo: {:.2f} segundos", elapsed);
        a.outcome = Outcome::complete;
    } catch (const ft::Interrupted&) {
        log_.info("Download interrumpido");
        a.outcome = Outcome::interrupted;
    } catch (const ft::PeerError& e) {
        log_.error("Error del servidor: {}", app::escape_control(e.text()));
        a.outcome = Outcome::cut_short;
        a.why = "el servidor terminó la transferencia: " + app::escape_control(e.text());
    } catch (const ft::IncompleteTransfer& e) {
        log_.error("Error: {}", e.what());
        a.outcome = Outcome::silent;
        a.why = "el servidor dejó de enviar";
    } catch (const std::system_error& e) {
        log_.error("Error: {}", e.what());
        a.outcome = app::outcome_of(e.code());
        a.why = e.what();
    } catch (const std::exception& e) {
        log_.error("Error: {}", e.what());
        a.outcome = Outcome::failed;
    }
    return a;
}

int run(const Options& opt, const std::string& prog, const app::DownloadLimits& limits) {
    auto log = spdlog::get("DOWNLOAD");
    std::optional<app::Output> output = app::prepare_output(opt, prog);
    if (!output) return 1;
    log->info("Iniciando download '{}' <- {}", app::escape_control(*opt.name), ft::host_and_port(opt.host, opt.port));
    log->info("Destino: {}", output->shown);
    // Installed before the first attempt, and kept for all: Ctrl-C during
    // any of them, or between two, ends the download.
    app::InterruptHandler interrupt({SIGINT});
    Download download(opt, prog, limits, *output, *log);
    const app::RetryLimits retries{opt.retry, static_cast<double>(opt.retry_max_time)};
    const double start = limits.clock();
    for (int done = 0;; ++done) {
        Attempt a = download.attempt(done);
        if (a.outcome == Outcome::complete) return 0;
        const bool restartable = !opt.to_stdout() || a.written == 0;
        const auto wait = app::next_retry(a.outcome, restartable, retries, done, limits.clock() - start, limits.draw());
        if (!wait) {
            if (app::curable(a.outcome) && !restartable && done < retries.retries)
                log->error("No se reintenta: la salida estándar ya recibió {} bytes", a.written);
            report_end(*log, a);
            return app::exit_status(a.outcome, opt.to_stdout());
        }
        set_aside(a);
        log->info("Reintento {}/{} en {:.1f} s: {}", done + 1, retries.retries, *wait, a.why);
        try {
            limits.pause(*wait);
        } catch (const ft::Interrupted&) {
            log->info("Download interrumpido");
            report_end(*log, a);
            return app::exit_status(Outcome::interrupted, opt.to_stdout());
        }
    }
}

}  // namespace

app::DownloadLimits app::shipped_limits() {
    auto generator = std::make_shared<std::mt19937_64>(std::random_device{}());
    return {.handshake_attempts = 5,
            .handshake_timeout = 2.0,
            .silence_limit = std::nullopt,
            .clock = ft::monotonic_seconds,
            .draw = [generator] { return std::uniform_real_distribution<double>(0, 1)(*generator); },
            .pause = app::sleep_unless_interrupted,
            .resolve = {}};
}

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
