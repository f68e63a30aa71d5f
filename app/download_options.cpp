/*
 * Turns download's command line into a DownloadOptions, or into the way the program ends instead.
 * parse() walks the arguments with getopt_long(): each option is offered first to the handler of
 * the common ones, then to a switch that fills one field. Checks that depend on several options
 * wait until the loop is done, since options may come in any order. A usage error leaves parse()
 * as an exception, and parse_download_options() runs it inside parse_command_line(), so that its
 * caller gets a value to inspect.
 */
#include "download_options.hpp"

#include <getopt.h>

#include <fmt/format.h>

namespace app {

namespace {

// {0} holds the place of the program's name; help_text() copies the line with it still unfilled.
constexpr const char* USAGE =
    "uso: {0} [-h] [--version] [-v | -q] [-4 | -6] [-r PROTOCOL] [-H HOST] [-p PORT] [--any-server-port] [-c] [--sha256 HEX] [--retry N] [--retry-max-time S] (-d DST | -o FILE) -n NAME\n";

// The usage line, then the description and each option's line.
std::string help_text() {
    return std::string(USAGE) +
           "\n"
           "Cliente download Stop & Wait UDP - Ostrevan\n"
           "\n"
           "opciones:\n" +
           common_help('h') + common_help(VERSION_OPTION) + common_help('v') + common_help('q') +
           "  -r PROTOCOL, --protocol PROTOCOL\n"
           "                        Protocolo de recuperación: stop_and_wait | selective_repeat (default: stop_and_wait)\n"
           "  -H HOST, --host HOST  IP del servidor (default: 127.0.0.1)\n"
           "  -p PORT, --port PORT  Puerto (default: 9000)\n"
           "  --any-server-port     Acepta la respuesta al HANDSHAKE desde cualquier puerto de HOST, no solo desde PORT\n"
           "  -d DST, --dst DST     Directorio destino donde guardar el archivo\n"
           "  -n NAME, --name NAME  Nombre del archivo a descargar\n"
           "  -o FILE, --output FILE\n"
           "                        Archivo local donde guardarlo, en lugar de DST/NAME; - para la salida estándar (los\n"
           "                        registros y el progreso van entonces a la salida de errores). Con -d, gana -o\n"
           "  -c, --continue        Continúa un archivo ya empezado: conserva sus trozos enteros y pide el resto\n"
           "                        (si el servidor lo permite; si no, lo descarga entero). No con -o -\n"
           "  --sha256 HEX          SHA-256 esperado del archivo (64 cifras hexadecimales); si no coincide, termina\n"
           "                        con estado 1\n"
           "  --retry N             Reintenta hasta N veces, desde un socket nuevo y continuando lo recibido, una\n"
           "                        descarga que falla por algo que otro intento puede remediar: el servidor no\n"
           "                        responde, está ocupado o corta la transferencia (default: 0)\n"
           "  --retry-max-time S    Ningún reintento empieza pasados S segundos del primer intento (default: 0, sin\n"
           "                        límite)\n" +
           common_help('4') + "  -6, --ipv6            Solo IPv6: HOST se resuelve a una dirección IPv6\n";
}

DownloadOptions parse(int argc, char** argv) {
    // Numbered from 256, past the values of a char, so that an option with only a long form cannot
    // be taken for one of the letters in the switch.
    enum { ANY_SERVER_PORT = 256, SHA256, RETRY, RETRY_MAX_TIME };
    static const OptionTable table({
        {"protocol", required_argument, nullptr, 'r'},
        {"dst", required_argument, nullptr, 'd'},
        {"name", required_argument, nullptr, 'n'},
        {"output", required_argument, nullptr, 'o'},
        {"any-server-port", no_argument, nullptr, ANY_SERVER_PORT},
        {"continue", no_argument, nullptr, 'c'},
        {"sha256", required_argument, nullptr, SHA256},
        {"retry", required_argument, nullptr, RETRY},
        {"retry-max-time", required_argument, nullptr, RETRY_MAX_TIME},
    });
    const std::string prog = program_name(argv[0]);
    DownloadOptions opt;
    CommonFlags flags;
    // Reads getopt's global optarg, so it may only be called while an option that takes an
    // argument is being handled.
    auto number = [&](const char* what, long low, long high) {
        return option_number(USAGE, prog, what, optarg, low, high);
    };
    int c;
    while ((c = getopt_long(argc, argv, table.shorts.c_str(), table.entries.data(), nullptr)) != -1) {
        // The help text is a temporary that lasts until this call returns. An option taken here
        // never reaches the switch.
        if (take_common_option(c, flags, help_text().c_str(), prog, "download")) continue;
        switch (c) {
            case 'r':  // --protocol
                opt.protocol = optarg;
                break;
            case 'H':  // --host
                opt.host = optarg;
                break;
            case 'p': {  // --port
                auto port = parse_whole_number(optarg);
                // Only text that is no whole number stops here: "abc" is a usage error, while
                // 70000 is stored as it is.
                if (!port)
                    throw usage_error(USAGE, prog, fmt::format("argumento -p/--port: número entero no válido: '{}'", optarg));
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
                // Stored apart from -d, whichever comes first; to_stdout() looks at this field
                // alone, so "-o -" means standard output even when -d is given too.
                opt.output = optarg;
                break;
            case ANY_SERVER_PORT:  // --any-server-port
                opt.any_server_port = true;
                break;
            case 'c':  // --continue
                opt.resume = true;
                break;
            case SHA256:  // --sha256
                opt.sha256 = ft::digest_from_hex(ft::DigestKind::sha256, optarg);
                // An empty result must not get past this point: later it would read as no digest
                // asked for, and the file would go unchecked against the user's.
                if (!opt.sha256)
                    throw usage_error(USAGE, prog,
                                      fmt::format("argumento --sha256: se esperan 64 cifras hexadecimales: '{}'", optarg));
                break;
            case RETRY:  // --retry
                // The upper bound of 10000 keeps the narrowing from long to int exact.
                opt.retry = static_cast<int>(number("--retry", 0, 10'000));
                break;
            case RETRY_MAX_TIME:  // --retry-max-time
                opt.retry_max_time = number("--retry-max-time", 0, 1'000'000);
                break;
            default:  // ':' or '?'
                throw usage_error(USAGE, prog, option_error(c, table.entries.data(), argv));
        }
    }
    // Needs the loop finished, when every common flag has been seen; an error it raises comes
    // before the one for missing arguments.
    settle_common_options(opt, argc, argv, flags, USAGE, prog);
    const bool where = opt.dst || opt.output;
    if (!where || !opt.name) {
        // Names just what is absent: "-n a" alone asks for -d or -o, "-d dir" alone asks for -n,
        // and an empty command line asks for both.
        std::string missing = !where && !opt.name ? "-d/--dst o -o/--output, -n/--name"
                              : !where            ? "-d/--dst o -o/--output"
                                                  : "-n/--name";
        throw usage_error(USAGE, prog, "faltan argumentos obligatorios: " + missing);
    }
    // Standard output cannot be read back or cut.
    if (opt.resume && opt.to_stdout()) throw usage_error(USAGE, prog, "-c/--continue no se puede usar con -o -");
    return opt;
}

}  // namespace

// download_main() tests the result for a CliExit before it reads the options.
Parsed<DownloadOptions> parse_download_options(int argc, char** argv) {
    return parse_command_line<DownloadOptions>([&] { return parse(argc, argv); });
}

}  // namespace app
