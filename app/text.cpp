#include "text.hpp"

#include <cstdint>

#include <fmt/format.h>
#include <utf8.h>

namespace app {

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
                else if (cp >= 0x80 && cp <= 0x9F)
                    out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
                else
                    out.append(start, it);
        }
    }
    return out;
}

std::string cut_utf8(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    static constexpr std::string_view ELLIPSIS = "…";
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
