/*
 * Sorts how a download attempt ended: a system error becomes an Outcome, which then decides
 * whether to try again and what status to exit with.
 */
#include "outcome.hpp"

#include <cerrno>

namespace app {

Outcome outcome_of(const std::error_code& error) {
    // An errno value, whichever of the two categories the library put it in.
    if (error.category() != std::system_category() && error.category() != std::generic_category())
        return Outcome::failed;
    // ECONNREFUSED gives cut_short, which curable() accepts; ENOSPC falls to the default and is
    // final.
    switch (error.value()) {
        case ECONNREFUSED:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENETDOWN:
        case EHOSTDOWN:
            return Outcome::cut_short;
        default:
            return Outcome::failed;
    }
}

bool curable(Outcome outcome) {
    // With no default, a compiler that checks enum switches can point out a new Outcome left
    // unsorted here.
    switch (outcome) {
        case Outcome::unanswered:
        case Outcome::unreachable:
        case Outcome::busy:
        case Outcome::silent:
        case Outcome::cut_short:
        case Outcome::prefix_failed:
            return true;
        case Outcome::complete:
        case Outcome::interrupted:
        case Outcome::refused:
        case Outcome::mismatch:
        case Outcome::failed:
            break;
    }
    return false;
}

int exit_status(Outcome outcome, bool to_stdout) {
    if (outcome == Outcome::complete) return 0;
    if (outcome == Outcome::interrupted) return to_stdout ? 1 : 0;
    return 1;
}

}  // namespace app
