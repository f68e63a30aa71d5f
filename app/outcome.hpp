// How one attempt of a download ended, in the one place that sorts the
// failures into those another attempt may cure and those it cannot.
#pragma once

#include <system_error>

namespace app {

enum class Outcome {
    complete,     // the file is stored and passed its check
    interrupted,  // Ctrl-C: the user chose to stop
    // Another attempt may cure these: the server, or the path to it, may be
    // back by then.
    unanswered,     // no reply to any HANDSHAKE, at any address of the server
    unreachable,    // the server's host says by ICMP that nobody listens, at every address
    busy,           // "Servidor ocupado", still after the handshake's own attempts
    silent,         // the server fell silent during the transfer for the whole limit
    cut_short,      // the transfer ended before its FIN: the server's ERROR, or the network's
    prefix_failed,  // the file failed its check with a kept prefix, which the next attempt does not keep
    // Another attempt would end the same way.
    refused,   // any other refusal: a missing file, a name the server refuses
    mismatch,  // a file fetched whole that failed its check
    failed,    // the destination, the command line, the lookup, a local error
};

// The outcome of an attempt that a system error ended: the network's
// (nobody listens, no route) is the path's or the server's, which may be
// back for another attempt, as the transfer cut short; this host's (a full
// disk, no descriptor left) would end the next one the same way.
Outcome outcome_of(const std::error_code& error);

// Whether another attempt may end otherwise.
bool curable(Outcome outcome);

// The exit status the download ends with after `outcome`: 0 once complete,
// and after Ctrl-C unless the file's bytes go to standard output, whose
// reader cannot tell a prefix from the whole file; 1 otherwise.
int exit_status(Outcome outcome, bool to_stdout);

}  // namespace app
