// The command line of serve.
#pragma once

#include <sys/socket.h>

#include <string>

#include "cli.hpp"

namespace app {

struct ServeOptions {
    int verbose = 0;  // 1: what changes (-v); 2: every datagram too (-vv)
    bool quiet = false;
    std::string host = "127.0.0.1";
    int family = AF_UNSPEC;  // AF_INET or AF_INET6 with -4 or -6
    long port = 9000;
    std::string dir;
    long max_transfers = 32;
    long max_per_client = 4;  // per client network
    long ipv4_prefix = 32;    // bits of an IPv4 address that make its network
    long ipv6_prefix = 64;
    long request_rate = 20;   // requests a second per network, lasting
    long request_burst = 60;  // requests at once per network
    long total_request_rate = 200;   // requests a second of all networks together, lasting
    long total_request_burst = 600;  // requests at once of all networks together
    long max_rate = 0;        // bytes a second each transfer sends at most; 0: no cap
    bool fast_retransmit = true;
};

// The options, or how the program ends instead: help and --version (status
// 0), usage errors (status 2).
Parsed<ServeOptions> parse_serve_options(int argc, char** argv);

}  // namespace app
