// Protocol selection by name. Apart from the protocols' shared machinery so
// that it alone knows every protocol there is.
#include <algorithm>
#include <iterator>
#include <memory>
#include <string>

#include <locale.h>
#include <wctype.h>

#include <utf8.h>

#include "ft/protocol.hpp"
#include "ft/selective_repeat.hpp"
#include "ft/stop_and_wait.hpp"

namespace ft {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lower case for any letter, not only ASCII, so that the name in the error
// reads as the user typed it ("Ñ" becomes "ñ"). A text that is not UTF-8, or a
// system without a UTF-8 locale, gets its ASCII letters lowered only.
std::string lower_case(std::string_view name) {
    std::string out(name);
    const bool ascii = std::all_of(out.begin(), out.end(), [](char c) { return (c & 0x80) == 0; });
    static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (ascii || !utf8_locale || !utf8::is_valid(out.begin(), out.end())) {
        std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
        return out;
    }
    std::string lowered;
    lowered.reserve(out.size());
    for (auto it = out.begin(); it != out.end();) {
        const auto cp = utf8::next(it, out.end());
        utf8::append(static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale)),
                     std::back_inserter(lowered));
    }
    return lowered;
}

}  // namespace

std::unique_ptr<BaseProtocol> get_protocol(std::string_view name, ProtocolOptions options) {
    const std::string lower = lower_case(name);
    if (lower == "stop_and_wait" || lower == "snw" || lower == "s&w")
        return std::make_unique<StopAndWait>(std::move(options));
    if (lower == "selective_repeat" || lower == "sr") return std::make_unique<SelectiveRepeat>(std::move(options));
    throw UnknownProtocol("Protocolo desconocido: " + lower);
}

}  // namespace ft
