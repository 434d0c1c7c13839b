#pragma once
// Percent escapes of addresses and form values. A `%` that is not followed by two hex digits is no
// escape and stays as written, as browsers read it.
#include <string>
#include <string_view>

namespace tessaline {

inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An escape (`%` and two hex digits) starts at text[i].
inline bool escape_at(std::string_view text, std::size_t i) {
    return text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0;
}

// The bytes the escapes stand for; with `plus_is_blank` (form values) a `+` is a blank.
inline std::string percent_decode(std::string_view text, bool plus_is_blank = false) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (escape_at(text, i)) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += plus_is_blank && text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

}  // namespace tessaline
