// serve: the companion file server of download.
#include <cstdio>
#include <exception>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cli.hpp"
#include "ft/net.hpp"
#include "logging.hpp"
#include "process_limits.hpp"
#include "served_dir.hpp"
#include "serve_options.hpp"
#include "server.hpp"
#include "signals.hpp"

int main(int argc, char** argv) {
    const auto parsed = app::parse_serve_options(argc, argv);
    if (const auto* exit = std::get_if<app::CliExit>(&parsed)) return app::finish(*exit);
    const auto& opt = std::get<app::ServeOptions>(parsed);
    const std::string prog = app::program_name(argv[0]);
    app::setup_logging(app::log_level(opt.verbose, opt.quiet), {"SERVER", "STOPANDWAIT", "SELECTIVEREPEAT"});
    try {
        app::fit_descriptor_limit(opt.max_transfers);
        const app::ServedDirectory dir(opt.dir);
        const ft::Endpoint where = ft::PeerAddress(opt.host, opt.port, opt.family).endpoint();
        // "::" takes both families unless -6 asked for IPv6 alone.
        const bool dual_stack = where.is_unspecified_ipv6() && opt.family != AF_INET6;
        ft::UdpSocket sock = app::bind_dispatcher(where, dual_stack);
        app::InterruptHandler interrupt({SIGINT, SIGTERM});
        spdlog::get("SERVER")->info("Escuchando en {} (directorio: {})", sock.local_endpoint().to_string(), dir.path());
        app::Server(opt, dir, sock).run();
    } catch (const std::exception& e) {
        // Under systemd this is the one line that says why serve never
        // started: `journalctl -p err` must find it.
        fmt::print(stderr, "{}{}: {}\n", app::error_priority(stderr), prog, e.what());
        return 1;
    }
    return 0;
}
