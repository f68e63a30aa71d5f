// The command line of download.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

#include "cli.hpp"
#include "ft/digest.hpp"

namespace app {

struct DownloadOptions {
    int verbose = 0;  // 1: what changes (-v); 2: every datagram too (-vv)
    bool quiet = false;
    std::string protocol = "stop_and_wait";
    std::string host = "127.0.0.1";
    int family = AF_UNSPEC;  // AF_INET or AF_INET6 with -4 or -6
    long port = 9000;  // any whole number: one out of range fails at the lookup, naming it
    std::optional<std::string> dst;
    std::optional<std::string> name;
    std::optional<std::string> output;  // -o: a local path, or "-" for standard output
    // --any-server-port: the handshake's reply may come from any port of
    // the server's host, not only from the port it was sent to.
    bool any_server_port = false;
    // -c/--continue: keep the whole chunks of an existing file and ask the
    // server for the rest.
    bool resume = false;
    // --sha256: the digest the user expects of the whole file.
    std::optional<ft::Digest> sha256;
    // --retry: attempts after the first when a failure may be cured by one.
    int retry = 0;
    // --retry-max-time: seconds from the start in which a retry may begin; 0: no bound.
    long retry_max_time = 0;

    bool to_stdout() const { return output == "-"; }
};

// The options, or how the program ends instead: help and --version (status
// 0), usage errors (status 2).
Parsed<DownloadOptions> parse_download_options(int argc, char** argv);

}  // namespace app
