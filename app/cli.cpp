/*
 * Supplies the steps of a getopt_long parse and the texts that end one early. An OptionTable gives
 * getopt_long its long and short options; each result then goes to take_common_option or, on
 * failure, to option_error, and check_common_options runs after the last. Early ends travel as a
 * thrown CliExit, which finish prints. The steps share getopt's globals optind and optopt, so they
 * must run in that order, with no other getopt call in between.
 */
#include "cli.hpp"

#include <sys/socket.h>

#include <charconv>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace app {

long option_number(const char* usage, const std::string& prog, const char* what, const char* text, long low,
                   long high) {
    // Both bounds are accepted; text that is no number and a number out of range get the same
    // message.
    const auto n = parse_whole_number(text);
    if (!n || *n < low || *n > high)
        throw usage_error(usage, prog,
                          fmt::format("argumento {}: se espera un número entero de {} a {}: '{}'", what, low, high,
                                      text));
    return *n;
}

std::optional<long> parse_whole_number(const char* text) {
    const char* first = text;
    const char* last = text + std::strlen(text);
    if (first != last && *first == '+') {
        ++first;
        // from_chars takes a '-' but no '+', so the plus is skipped by hand; without this test
        // "+-5" would then be read as -5.
        if (first != last && *first == '-') return std::nullopt;
    }
    long value = 0;
    auto [end, ec] = std::from_chars(first, last, value);
    // Refuses a value too large for long, trailing characters as in "12x", and text with no
    // digits, such as "" or "+".
    if (ec != std::errc() || end != last || first == last) return std::nullopt;
    return value;
}

namespace {
// "-d/--dst" for 'd'; a long-only option has a value outside the char range.
std::string option_names(const option* opts, int val) {
    for (; opts->name; ++opts) {
        if (opts->val != val) continue;
        return val < 256 ? fmt::format("-{}/--{}", static_cast<char>(val), opts->name) : fmt::format("--{}", opts->name);
    }
    return fmt::format("-{}", static_cast<char>(val));
}

bool takes_no_value(const option* opts, int val) {
    for (; opts->name; ++opts)
        if (opts->val == val) return opts->has_arg == no_argument;
    return false;
}
}  // namespace

const CommonOption COMMON_OPTIONS[8] = {
    {{"help", no_argument, nullptr, 'h'}, "  -h, --help            muestra esta ayuda y termina\n"},
    {{"version", no_argument, nullptr, VERSION_OPTION}, "  --version             muestra la versión y termina\n"},
    {{"verbose", no_argument, nullptr, 'v'}, "  -v, --verbose         Muestra lo que cambia en cada transferencia; -vv, también cada paquete\n"},
    {{"quiet", no_argument, nullptr, 'q'}, "  -q, --quiet\n"},
    {{"host", required_argument, nullptr, 'H'}, ""},
    {{"port", required_argument, nullptr, 'p'}, ""},
    {{"ipv4", no_argument, nullptr, '4'}, "  -4, --ipv4            Solo IPv4: HOST se resuelve a una dirección IPv4\n"},
    {{"ipv6", no_argument, nullptr, '6'}, ""},
};

const char* common_help(int val) {
    for (const auto& o : COMMON_OPTIONS)
        if (o.entry.val == val) return o.help;
    return "";
}

// The common options alone give ":hvqH:p:46": --version is left out because its value is above
// 127, and H and p get a colon for their value.
OptionTable::OptionTable(std::initializer_list<option> own) : shorts(":") {
    for (const auto& o : COMMON_OPTIONS) entries.push_back(o.entry);
    entries.insert(entries.end(), own.begin(), own.end());
    for (const auto& o : entries) {
        if (o.val <= 0 || o.val >= 128) continue;  // long-only
        shorts += static_cast<char>(o.val);
        if (o.has_arg == required_argument) shorts += ':';
    }
    entries.push_back({nullptr, 0, nullptr, 0});
}

int finish(const CliExit& exit) {
    std::fputs(exit.out.c_str(), stdout);
    // Flushed before standard error is written, so the two keep their order when both go to the
    // same place.
    std::fflush(stdout);
    std::fputs(exit.err.c_str(), stderr);
    return exit.status;
}

CliExit version_exit(const std::string& prog) {
    return {0, fmt::format("{} ({}) {}\n", prog, FT_PACKAGE_NAME, FT_PACKAGE_VERSION), ""};
}

CliExit usage_error(const char* usage, const std::string& prog, const std::string& reason) {
    // `usage` is parsed as a format at run time, so a literal brace in it must be doubled.
    std::string err = fmt::format(fmt::runtime(usage), prog);
    if (!reason.empty()) err += fmt::format("{}: error: {}\n", prog, reason);
    return {2, "", err};
}

bool take_common_option(int c, CommonFlags& flags, const char* help, const std::string& prog, const char* name) {
    switch (c) {
        // Thrown at once, so help wins over any mistake that only later arguments or
        // check_common_options would reveal.
        case 'h':
            throw CliExit{0, fmt::format(fmt::runtime(help), prog), ""};
        case VERSION_OPTION:
            throw version_exit(name);
        case 'v':
            ++flags.verbose;
            return true;
        case 'q':
            flags.quiet = true;
            return true;
        case '4':
            flags.ipv4 = true;
            return true;
        case '6':
            flags.ipv6 = true;
            return true;
        // -H and -p also end up here: they are in the shared table, but each program reads their
        // values itself.
        default:
            return false;
    }
}

int check_common_options(int argc, char** argv, const CommonFlags& flags, const char* usage, const std::string& prog) {
    // getopt_long leaves optind at the first operand; only that one is named, however many follow.
    if (optind < argc) throw usage_error(usage, prog, fmt::format("argumento no reconocido: {}", argv[optind]));
    if (flags.verbose && flags.quiet)
        throw usage_error(usage, prog, "argumento -q/--quiet: no se permite con -v/--verbose");
    if (flags.ipv4 && flags.ipv6) throw usage_error(usage, prog, "argumento -6/--ipv6: no se permite con -4/--ipv4");
    return flags.ipv4 ? AF_INET : flags.ipv6 ? AF_INET6 : AF_UNSPEC;
}

// Call it right after the failing getopt_long, since the next call overwrites optopt and optind.
std::string option_error(int result, const option* long_opts, char** argv) {
    if (result == ':') return fmt::format("argumento {}: se esperaba un valor", option_names(long_opts, optopt));
    if (optopt == 0)  // a long option, unknown or an ambiguous prefix; getopt has passed it
        return fmt::format("argumento no reconocido o ambiguo: {}", argv[optind - 1]);
    // "--quiet=yes" arrives with optopt 'q', a known flag, while an unknown "-x" matches no entry
    // and falls through. Testing first also keeps --version, whose value is no character, out of
    // the last message.
    if (takes_no_value(long_opts, optopt))  // a flag written --flag=value
        return fmt::format("argumento {}: no admite un valor", option_names(long_opts, optopt));
    return fmt::format("argumento no reconocido: -{}", static_cast<char>(optopt));
}

std::string program_name(const char* argv0) {
    std::string name = argv0 ? argv0 : "";
    auto slash = name.find_last_of('/');
    // "/usr/bin/serve" gives "serve"; a name without a slash is returned whole, and a null argv0
    // gives an empty one.
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace app
