#include "cli.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "ft/errors.hpp"

namespace app {

std::optional<long> parse_whole_number(const char* text) {
    const char* first = text;
    const char* last = text + std::strlen(text);
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') return std::nullopt;
    }
    long value = 0;
    auto [end, ec] = std::from_chars(first, last, value);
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

void print_version(const std::string& prog) {
    fmt::print("{} ({}) {}\n", prog, FT_PACKAGE_NAME, FT_PACKAGE_VERSION);
    std::fflush(stdout);
    std::exit(0);
}

void usage_error(const char* usage, const std::string& prog, const std::string& reason) {
    fmt::print(stderr, fmt::runtime(usage), prog);
    if (!reason.empty()) fmt::print(stderr, "{}: error: {}\n", prog, reason);
    std::exit(2);
}

int check_common_options(int argc, char** argv, bool verbose, bool quiet, bool ipv4, bool ipv6, const char* usage,
                         const std::string& prog) {
    if (optind < argc) usage_error(usage, prog, fmt::format("argumento no reconocido: {}", argv[optind]));
    if (verbose && quiet) usage_error(usage, prog, "argumento -q/--quiet: no se permite con -v/--verbose");
    if (ipv4 && ipv6) usage_error(usage, prog, "argumento -6/--ipv6: no se permite con -4/--ipv4");
    return ipv4 ? AF_INET : ipv6 ? AF_INET6 : AF_UNSPEC;
}

std::string option_error(int result, const option* long_opts, char** argv) {
    if (result == ':') return fmt::format("argumento {}: se esperaba un valor", option_names(long_opts, optopt));
    if (optopt == 0)  // a long option, unknown or an ambiguous prefix; getopt has passed it
        return fmt::format("argumento no reconocido o ambiguo: {}", argv[optind - 1]);
    if (takes_no_value(long_opts, optopt))  // a flag written --flag=value
        return fmt::format("argumento {}: no admite un valor", option_names(long_opts, optopt));
    return fmt::format("argumento no reconocido: -{}", static_cast<char>(optopt));
}

std::string program_name(const char* argv0) {
    std::string name = argv0 ? argv0 : "";
    auto slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

namespace {
extern "C" void on_interrupt(int) { ft::request_interrupt(); }
}  // namespace

SignalsBlocked::SignalsBlocked() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &previous_);
}

SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

InterruptHandler::InterruptHandler(std::vector<int> signals) : signals_(std::move(signals)) {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked receive must return
    previous_.resize(signals_.size());
    for (std::size_t i = 0; i < signals_.size(); ++i) sigaction(signals_[i], &action, &previous_[i]);
}

InterruptHandler::~InterruptHandler() {
    for (std::size_t i = 0; i < signals_.size(); ++i) sigaction(signals_[i], &previous_[i], nullptr);
}

}  // namespace app
