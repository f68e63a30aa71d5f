#include "text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <utf8.h>

namespace app {

namespace {

struct CodeRange {
    std::uint32_t first, last;
};

// Characters that print nothing of their own but change how a line reads:
// Unicode 15's format characters (Cf: bidirectional overrides and isolates,
// zero-width characters, the byte order mark, tags...) and the line and
// paragraph separators (Zl, Zp), which some terminals and log viewers take
// as a line end. Sorted, not overlapping.
constexpr std::array<CodeRange, 22> INVISIBLE = {{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x2029},
    {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
}};

// The binary search needs each range to start past the one before it.
constexpr bool ascending(const auto& ranges) {
    for (std::size_t i = 0; i < ranges.size(); ++i)
        if (ranges[i].first > ranges[i].last || (i > 0 && ranges[i - 1].last >= ranges[i].first)) return false;
    return true;
}
static_assert(ascending(INVISIBLE));

bool invisible(std::uint32_t cp) {
    const auto found = std::ranges::lower_bound(INVISIBLE, cp, {}, &CodeRange::last);
    return found != INVISIBLE.end() && found->first <= cp;
}

}  // namespace

std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto it = text.begin();
    while (it != text.end()) {
        const auto start = it;
        std::uint32_t cp = 0;
        try {
            cp = utf8::next(it, text.end());
        } catch (const utf8::exception&) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(*start));
            it = start + 1;
            continue;
        }
        switch (cp) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (cp < 0x20 || cp == 0x7F)
                    out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
                else if ((cp >= 0x80 && cp <= 0x9F) || invisible(cp))
                    // Four digits as far as they go, eight beyond (tags), as C writes them.
                    out += cp <= 0xFFFF ? fmt::format("\\u{:04X}", cp) : fmt::format("\\U{:08X}", cp);
                else
                    out.append(start, it);
        }
    }
    return out;
}

std::string cut_utf8(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    static constexpr std::string_view ELLIPSIS = "…";
    // The ellipsis takes 3 bytes: with limit 10, end is 7, and a two-byte character at 6 and 7
    // moves it back to 6, for 9 bytes in all. A limit below 3 gives an empty string.
    std::size_t end = limit >= ELLIPSIS.size() ? limit - ELLIPSIS.size() : 0;
    // Back to the first byte of a character: continuation bytes are 10xxxxxx.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + (limit >= ELLIPSIS.size() ? std::string(ELLIPSIS) : "");
}

namespace {
// A byte that continues a UTF-8 character: 10xxxxxx.
bool continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::size_t columns_of(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) count += !continues(c);
    return count;
}

std::string cut_columns(std::string_view text, std::size_t columns) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (continues(text[i])) continue;
        if (seen++ == columns) return std::string(text.substr(0, i));
    }
    return std::string(text);
}

}  // namespace app
