// Small pieces that both programs use: checked numbers, the program's name,
// and the signal disposition that turns Ctrl-C into ft::Interrupted.
#pragma once

#include <getopt.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace app {

// The value of the long-only --version in both programs' option tables:
// outside the range of short options and of each program's own long-only ones.
inline constexpr int VERSION_OPTION = 0x1000;

// Writes "<prog> (ostrevan) <version>" to standard output and exits with
// status 0, as GNU programs answer --version.
[[noreturn]] void print_version(const std::string& prog);

// The whole number that `text` spells (an optional sign, then digits only).
std::optional<long> parse_whole_number(const char* text);

// Writes `usage` (a format with the program's name as {0}) and the reason
// to standard error, and exits with status 2.
[[noreturn]] void usage_error(const char* usage, const std::string& prog, const std::string& reason);

// The checks both programs make once getopt_long is done: no operand left
// over, not -v with -q, not -4 with -6 (each a usage error, see usage_error).
// Returns the address family that -4 and -6 force: AF_INET, AF_INET6, or
// AF_UNSPEC for neither.
int check_common_options(int argc, char** argv, bool verbose, bool quiet, bool ipv4, bool ipv6, const char* usage,
                         const std::string& prog);

// Why getopt_long returned ':' or '?' (run with opterr = 0 and a leading ':'
// in the option string), in the programs' own words.
std::string option_error(int result, const struct option* long_opts, char** argv);

// The last component of argv[0], as usage lines show it.
std::string program_name(const char* argv0);

// While it lives, SIGINT and SIGTERM are blocked on this thread, so the
// threads started meanwhile inherit the mask and never take them.
class SignalsBlocked {
public:
    SignalsBlocked();
    ~SignalsBlocked();
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

// While it lives, the given signals call ft::request_interrupt(). The handler
// is installed without SA_RESTART, so a blocked receive returns at once.
class InterruptHandler {
public:
    explicit InterruptHandler(std::vector<int> signals);
    ~InterruptHandler();
    InterruptHandler(const InterruptHandler&) = delete;
    InterruptHandler& operator=(const InterruptHandler&) = delete;

private:
    std::vector<int> signals_;
    std::vector<struct sigaction> previous_;
};

}  // namespace app
