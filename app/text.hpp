// Text that came from the network, made safe to show: in a log line, on a
// terminal, or echoed back in a datagram.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace app {

// `text` with every control character written as an escape (\n, \r, \t,
// \xNN; C1 controls as \u0080..\u009F), every format character (Unicode's
// Cf: bidirectional overrides and isolates, zero-width characters, the byte
// order mark, tags) and the line and paragraph separators U+2028, U+2029 as
// \uNNNN, or \UNNNNNNNN beyond U+FFFF, and every byte that is not UTF-8 as
// \xNN, so that it can neither start a forged log line, nor drive a
// terminal, nor read otherwise than it is.
std::string escape_control(std::string_view text);

// `text` cut to at most `limit` bytes at a character boundary, ending in "…"
// when something was cut. `text` must be valid UTF-8.
std::string cut_utf8(std::string_view text, std::size_t limit);

// The columns `text` takes on a terminal: one per character. (Wide
// characters take two; the lines this counts are the programs' own words,
// numbers and a host name.)
std::size_t columns_of(std::string_view text);

// `text` cut at a character boundary to at most `columns` columns, as
// columns_of counts them; nothing added.
std::string cut_columns(std::string_view text, std::size_t columns);

}  // namespace app
