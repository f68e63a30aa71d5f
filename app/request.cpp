/*
 * Splits a request's text at its first and last bars, leaving later fields at their defaults when
 * bars are missing.
 */
#include "request.hpp"

namespace app {

Request parse_request(std::string_view text) {
    Request r;
    const auto first = text.find('|');
    if (first == std::string_view::npos) {
        r.operation = text;
        return r;
    }
    r.operation = text.substr(0, first);
    const auto rest = text.substr(first + 1);
    const auto last = rest.rfind('|');
    if (last == std::string_view::npos) {
        r.filename = rest;
    } else {
        // "get|a|b|p" gives filename "a|b" and protocol "p".
        r.filename = rest.substr(0, last);
        r.protocol = rest.substr(last + 1);
    }
    return r;
}

}  // namespace app
