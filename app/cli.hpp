// Small pieces that both programs use: the options they share and the shape
// of a parsed command line, checked numbers and the program's name.
#pragma once

#include <getopt.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace app {

// The value of the long-only --version in both programs' option tables:
// outside the range of short options and of each program's own long-only ones.
inline constexpr int VERSION_OPTION = 0x1000;

// How parsing a command line ends when the program is not to run: help,
// --version (status 0) or a usage error (status 2), with what goes to
// standard output and to standard error. Returned rather than acted on, so
// that tests can read it in the process itself.
struct CliExit {
    int status = 0;
    std::string out;
    std::string err;
};

// The options to run with, or how to end instead.
template <typename Options>
using Parsed = std::variant<Options, CliExit>;

// Prints what `exit` says on standard output and error; returns its status.
int finish(const CliExit& exit);

// An option both programs take: its getopt_long entry and, where both word
// it alike, its line in the help ("" where each program words its own).
struct CommonOption {
    option entry;
    const char* help;
};

// -h --version -v -q -H -p -4 -6: one declaration for both programs'
// option tables and help texts.
extern const CommonOption COMMON_OPTIONS[8];

// The help line of the common option `val` (as COMMON_OPTIONS declares it).
const char* common_help(int val);

// A program's getopt_long table: the common options, then `own`, then the
// terminating entry; and its short options (with the leading ':' that makes
// getopt_long report a missing value apart), drawn from that table.
struct OptionTable {
    explicit OptionTable(std::initializer_list<option> own);
    std::vector<option> entries;
    std::string shorts;
};

// A usage error, which the parsers throw to end the parse: `usage` (a
// format with the program's name as {0}) and the reason on standard error,
// status 2.
CliExit usage_error(const char* usage, const std::string& prog, const std::string& reason);

// "<prog> (ostrevan) <version>" on standard output, status 0, as GNU
// programs answer --version.
CliExit version_exit(const std::string& prog);

// What the common options ask for, gathered as getopt_long reports them.
struct CommonFlags {
    int verbose = 0;  // -v given this many times
    bool quiet = false;
    bool ipv4 = false;
    bool ipv6 = false;
};

// Takes `c` when it is -v -q -4 or -6 (true), or ends the parse (throws a
// CliExit) when it is -h (`help`, a format with the program's name as {0})
// or --version (named `name`). Anything else is left to the program (false).
bool take_common_option(int c, CommonFlags& flags, const char* help, const std::string& prog, const char* name);

// The checks both programs make once getopt_long is done: no operand left
// over, not -v with -q, not -4 with -6 (each a usage error, thrown).
// Returns the address family that -4 and -6 force: AF_INET, AF_INET6, or
// AF_UNSPEC for neither.
int check_common_options(int argc, char** argv, const CommonFlags& flags, const char* usage, const std::string& prog);

// Makes those checks once getopt_long is done, and sets `opt`'s verbose,
// quiet and family from `flags`.
template <typename Options>
void settle_common_options(Options& opt, int argc, char** argv, const CommonFlags& flags, const char* usage,
                           const std::string& prog) {
    opt.family = check_common_options(argc, argv, flags, usage, prog);
    opt.verbose = flags.verbose;
    opt.quiet = flags.quiet;
}

// The whole number that `text` spells (an optional sign, then digits only).
std::optional<long> parse_whole_number(const char* text);

// The whole number `text` spells for option `what`, within low..high; a usage
// error naming the range otherwise.
long option_number(const char* usage, const std::string& prog, const char* what, const char* text, long low,
                   long high);

// Why getopt_long returned ':' or '?' (run with opterr = 0 and a leading ':'
// in the option string), in the programs' own words.
std::string option_error(int result, const struct option* long_opts, char** argv);

// Runs `parse` (which may throw a CliExit) from the first argument, with
// getopt's state reset so that a process may parse more than once.
template <typename Options, typename Parse>
Parsed<Options> parse_command_line(Parse&& parse) {
    optind = 0;  // glibc: start afresh from argv[1], whatever an earlier parse left
    opterr = 0;  // our own reasons instead of getopt's: in Spanish, naming the program as the usage line does
    try {
        return parse();
    } catch (const CliExit& exit) {
        return exit;
    }
}

// The last component of argv[0], as usage lines show it.
std::string program_name(const char* argv0);

}  // namespace app
