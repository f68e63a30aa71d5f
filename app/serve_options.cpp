/*
 * Turns serve's command line into a ServeOptions, or into the way the program ends instead. Each
 * code that getopt_long returns goes first to take_common_option, and what that leaves reaches
 * serve's own switch, where numbers pass through option_number with their range. The flags
 * gathered on the way are settled once the loop is over, and a missing -d is looked for last.
 * Errors leave parse as exceptions, inside the callable handed to parse_command_line. The walk
 * relies on getopt's global state, so two threads must not parse at once.
 */
#include "serve_options.hpp"

#include <getopt.h>

#include <string>

#include <fmt/format.h>

#include "cli.hpp"

namespace app {

namespace {

// {0} stands for the program's name, which is handed over beside this text wherever it is used.
// help_text starts with the same string, so keep literal braces out of both.
constexpr const char* USAGE =
    "uso: {0} [-h] [-v | -q] [-4 | -6] [-H HOST] [-p PORT] [--max-transfers N] [--max-per-client N]\n"
    "           [--ipv4-prefix N] [--ipv6-prefix N] [--request-rate N] [--request-burst N]\n"
    "           [--total-request-rate N] [--total-request-burst N] [--max-rate BYTES]\n"
    "           [--no-fast-retransmit] -d DIR\n";

// The usage lines, then the description and each option's line.
std::string help_text() {
    // The defaults quoted here are plain text, repeated from the initializers of ServeOptions: a
    // change to one needs the other. The -6 line is written out because it explains what :: means
    // for a listening socket.
    return std::string(USAGE) +
                         "\n"
                         "Servidor de archivos UDP (Stop & Wait y Selective Repeat) - Ostrevan\n"
                         "\n"
                         "opciones:\n" +
                         common_help('h') + common_help(VERSION_OPTION) + common_help('v') + common_help('q') +
                         "  -d DIR, --dir DIR     Directorio cuyos archivos se sirven\n"
                         "  -H HOST, --host HOST  Dirección IPv4 o IPv6, o nombre, donde escuchar (default: 127.0.0.1; 0.0.0.0 para toda la\n"
                         "                        red IPv4; :: para toda la red en IPv4 e IPv6)\n"
                         "  -p PORT, --port PORT  Puerto (default: 9000; 0 elige uno libre)\n"
                         "  --max-transfers N     Transferencias simultáneas como máximo (default: 32)\n"
                         "  --max-per-client N    Transferencias simultáneas por red de cliente (default: 4)\n"
                         "  --ipv4-prefix N       Bits de una dirección IPv4 que forman la red del cliente (default: 32)\n"
                         "  --ipv6-prefix N       Bits de una dirección IPv6 que forman la red del cliente (default: 64)\n"
                         "  --request-rate N      Solicitudes por segundo que admite cada red, de forma sostenida (default: 20);\n"
                         "                        las que superan el ritmo se descartan sin respuesta\n"
                         "  --request-burst N     Solicitudes seguidas que admite cada red (default: 60)\n"
                         "  --total-request-rate N\n"
                         "                        Solicitudes por segundo que admiten todas las redes juntas, de forma sostenida\n"
                         "                        (default: 200); las que superan el ritmo se descartan sin respuesta\n"
                         "  --total-request-burst N\n"
                         "                        Solicitudes seguidas que admiten todas las redes juntas (default: 600)\n"
                         "  --max-rate BYTES      Bytes por segundo que envía cada transferencia como máximo (default: sin límite)\n"
                         "  --no-fast-retransmit  En selective repeat, reenviar un paquete perdido solo al vencer su temporizador\n" +
                         common_help('4') +
                         "  -6, --ipv6            Solo IPv6: HOST se resuelve a una dirección IPv6, y :: no acepta clientes IPv4\n";
}

ServeOptions parse(int argc, char** argv) {
    // Codes for options without a letter start above every character value, so they cannot collide
    // with a short option from the same getopt_long: 'd' is 100, while MAX_RATE is 264.
    enum {
        MAX_TRANSFERS = 256,
        MAX_PER_CLIENT,
        IPV4_PREFIX,
        IPV6_PREFIX,
        REQUEST_RATE,
        REQUEST_BURST,
        TOTAL_REQUEST_RATE,
        TOTAL_REQUEST_BURST,
        MAX_RATE,
        NO_FAST_RETRANSMIT
    };
    // The null third field makes getopt_long return the fourth, which the switch selects on. A new
    // entry needs its case there too, or it ends as a usage error.
    static const OptionTable table({
        {"dir", required_argument, nullptr, 'd'},
        {"max-transfers", required_argument, nullptr, MAX_TRANSFERS},
        {"max-per-client", required_argument, nullptr, MAX_PER_CLIENT},
        {"ipv4-prefix", required_argument, nullptr, IPV4_PREFIX},
        {"ipv6-prefix", required_argument, nullptr, IPV6_PREFIX},
        {"request-rate", required_argument, nullptr, REQUEST_RATE},
        {"request-burst", required_argument, nullptr, REQUEST_BURST},
        {"total-request-rate", required_argument, nullptr, TOTAL_REQUEST_RATE},
        {"total-request-burst", required_argument, nullptr, TOTAL_REQUEST_BURST},
        {"max-rate", required_argument, nullptr, MAX_RATE},
        {"no-fast-retransmit", no_argument, nullptr, NO_FAST_RETRANSMIT},
    });
    const std::string prog = program_name(argv[0]);
    ServeOptions opt;
    CommonFlags flags;
    // Kept apart from opt.dir so that an empty argument to -d still counts as given.
    bool have_dir = false;
    // Reads optarg when called, so it suits only options that require an argument, before the next
    // getopt_long replaces it.
    auto number = [&](const char* what, long low, long high) {
        return option_number(USAGE, prog, what, optarg, low, high);
    };
    int c;
    while ((c = getopt_long(argc, argv, table.shorts.c_str(), table.entries.data(), nullptr)) != -1) {
        // The help text is a temporary that lives until this call returns.
        if (take_common_option(c, flags, help_text().c_str(), prog, "serve")) continue;
        switch (c) {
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
                // The ceiling also bounds what fit_descriptor_limit asks for: 4096 transfers need
                // 8192 descriptors before the spare ones.
                opt.max_transfers = number("--max-transfers", 1, 4096);
                break;
            case MAX_PER_CLIENT:  // --max-per-client
                // Not compared with max_transfers. Server lets an IPv6 site hold the larger of
                // this and a quarter of max_transfers: max(4, 32 / 4) = 8 by default.
                opt.max_per_client = number("--max-per-client", 1, 4096);
                break;
            case IPV4_PREFIX:  // --ipv4-prefix
                // With 0 bits all IPv4 clients share one network and its limits; with 32 each
                // address is its own.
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
            case TOTAL_REQUEST_RATE:  // --total-request-rate
                // Independent of the per-network rate: by default, ten networks at 20 a second use
                // up the 200.
                opt.total_request_rate = number("--total-request-rate", 1, 1'000'000);
                break;
            case TOTAL_REQUEST_BURST:  // --total-request-burst
                opt.total_request_burst = number("--total-request-burst", 1, 1'000'000);
                break;
            // The 0 that means no cap is out of range here, so leaving the option out is how to
            // get it.
            case MAX_RATE:  // --max-rate
                // Below two datagrams a second a transfer could not keep its peer's silence limit.
                opt.max_rate = number("--max-rate", 4'000, 100'000'000'000L);
                break;
            case NO_FAST_RETRANSMIT:  // --no-fast-retransmit
                opt.fast_retransmit = false;
                break;
            default:  // ':' or '?'
                throw usage_error(USAGE, prog, option_error(c, table.entries.data(), argv));
        }
    }
    // Needs the flags of the whole command line, hence after the loop; an error it throws comes
    // ahead of the one for a missing -d.
    settle_common_options(opt, argc, argv, flags, USAGE, prog);
    if (!have_dir) throw usage_error(USAGE, prog, "falta el argumento obligatorio: -d/--dir");
    return opt;
}

}  // namespace

Parsed<ServeOptions> parse_serve_options(int argc, char** argv) {
    return parse_command_line<ServeOptions>([&] { return parse(argc, argv); });
}

}  // namespace app
