#include "serve_options.hpp"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cli.hpp"

namespace app {

namespace {

constexpr const char* USAGE =
    "uso: {0} [-h] [-v | -q] [-4 | -6] [-H HOST] [-p PORT] [--max-transfers N] [--max-per-client N]\n"
    "           [--ipv4-prefix N] [--ipv6-prefix N] [--request-rate N] [--request-burst N]\n"
    "           [--max-rate BYTES] [--no-fast-retransmit] -d DIR\n";

constexpr const char* HELP = R"(uso: {0} [-h] [-v | -q] [-4 | -6] [-H HOST] [-p PORT] [--max-transfers N] [--max-per-client N]
           [--ipv4-prefix N] [--ipv6-prefix N] [--request-rate N] [--request-burst N]
           [--max-rate BYTES] [--no-fast-retransmit] -d DIR

Servidor de archivos UDP (Stop & Wait y Selective Repeat) - Ostrevan

opciones:
  -h, --help            muestra esta ayuda y termina
  --version             muestra la versión y termina
  -v, --verbose
  -q, --quiet
  -d DIR, --dir DIR     Directorio cuyos archivos se sirven
  -H HOST, --host HOST  Dirección IPv4 o IPv6, o nombre, donde escuchar (default: 127.0.0.1; 0.0.0.0 para toda la
                        red IPv4; :: para toda la red en IPv4 e IPv6)
  -p PORT, --port PORT  Puerto (default: 9000; 0 elige uno libre)
  --max-transfers N     Transferencias simultáneas como máximo (default: 32)
  --max-per-client N    Transferencias simultáneas por red de cliente (default: 4)
  --ipv4-prefix N       Bits de una dirección IPv4 que forman la red del cliente (default: 32)
  --ipv6-prefix N       Bits de una dirección IPv6 que forman la red del cliente (default: 64)
  --request-rate N      Solicitudes por segundo que admite cada red, de forma sostenida (default: 20);
                        las que superan el ritmo se descartan sin respuesta
  --request-burst N     Solicitudes seguidas que admite cada red (default: 60)
  --max-rate BYTES      Bytes por segundo que envía cada transferencia como máximo (default: sin límite)
  --no-fast-retransmit  En selective repeat, reenviar un paquete perdido solo al vencer su temporizador
  -4, --ipv4            Solo IPv4: HOST se resuelve a una dirección IPv4
  -6, --ipv6            Solo IPv6: HOST se resuelve a una dirección IPv6, y :: no acepta clientes IPv4
)";

[[noreturn]] void usage_error(const std::string& prog, const std::string& reason) {
    app::usage_error(USAGE, prog, reason);
}

}  // namespace

ServeOptions parse_serve_options(int argc, char** argv) {
    enum {
        MAX_TRANSFERS = 256,
        MAX_PER_CLIENT,
        IPV4_PREFIX,
        IPV6_PREFIX,
        REQUEST_RATE,
        REQUEST_BURST,
        MAX_RATE,
        NO_FAST_RETRANSMIT
    };
    static constexpr option long_opts[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, VERSION_OPTION},
        {"verbose", no_argument, nullptr, 'v'},
        {"quiet", no_argument, nullptr, 'q'},
        {"dir", required_argument, nullptr, 'd'},
        {"host", required_argument, nullptr, 'H'},
        {"port", required_argument, nullptr, 'p'},
        {"max-transfers", required_argument, nullptr, MAX_TRANSFERS},
        {"max-per-client", required_argument, nullptr, MAX_PER_CLIENT},
        {"ipv4-prefix", required_argument, nullptr, IPV4_PREFIX},
        {"ipv6-prefix", required_argument, nullptr, IPV6_PREFIX},
        {"request-rate", required_argument, nullptr, REQUEST_RATE},
        {"request-burst", required_argument, nullptr, REQUEST_BURST},
        {"max-rate", required_argument, nullptr, MAX_RATE},
        {"no-fast-retransmit", no_argument, nullptr, NO_FAST_RETRANSMIT},
        {"ipv4", no_argument, nullptr, '4'},
        {"ipv6", no_argument, nullptr, '6'},
        {nullptr, 0, nullptr, 0},
    };
    const std::string prog = app::program_name(argv[0]);
    ServeOptions opt;
    bool have_dir = false;
    bool ipv4 = false, ipv6 = false;
    auto number = [&](const char* what, long low, long high) {
        auto n = app::parse_whole_number(optarg);
        if (!n || *n < low || *n > high)
            usage_error(prog, fmt::format("argumento {}: se espera un número entero de {} a {}: '{}'", what, low,
                                          high, optarg));
        return *n;
    };
    int c;
    opterr = 0;  // our own reasons, in Spanish
    while ((c = getopt_long(argc, argv, ":hvqd:H:p:46", long_opts, nullptr)) != -1) {
        switch (c) {
            case 'h':  // --help
                fmt::print(HELP, prog);
                std::fflush(stdout);
                std::exit(0);
            case VERSION_OPTION:  // --version
                print_version("serve");
            case 'v':  // --verbose
                opt.verbose = true;
                break;
            case 'q':  // --quiet
                opt.quiet = true;
                break;
            case 'd':  // --dir
                opt.dir = optarg;
                have_dir = true;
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
            case MAX_PER_CLIENT:  // --max-per-client
                opt.max_per_client = number("--max-per-client", 1, 4096);
                break;
            case IPV4_PREFIX:  // --ipv4-prefix
                opt.ipv4_prefix = number("--ipv4-prefix", 0, 32);
                break;
            case IPV6_PREFIX:  // --ipv6-prefix
                opt.ipv6_prefix = number("--ipv6-prefix", 0, 128);
                break;
            case REQUEST_RATE:  // --request-rate
                opt.request_rate = number("--request-rate", 1, 1'000'000);
                break;
            case REQUEST_BURST:  // --request-burst
                opt.request_burst = number("--request-burst", 1, 1'000'000);
                break;
            case MAX_RATE:  // --max-rate
                // Below two datagrams a second a transfer could not keep its peer's silence limit.
                opt.max_rate = number("--max-rate", 4'000, 100'000'000'000L);
                break;
            case NO_FAST_RETRANSMIT:  // --no-fast-retransmit
                opt.fast_retransmit = false;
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
    if (!have_dir) usage_error(prog, "falta el argumento obligatorio: -d/--dir");
    return opt;
}

}  // namespace app
