#include "text/strings.hpp"

#include "common/json.hpp"
#include "common/json_text.hpp"

namespace vanta {

std::string utf8_prefix(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return std::string(text);
    std::size_t cut = bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut));
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool is_field_line(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ':') return i > 0;
        if (line[i] < '!' || line[i] > '~') return false;
    }
    return false;
}

// nlohmann's serializer looks at every byte through its UTF-8 decoder; mail bodies are long runs
// of bytes that need no escape, copied here whole. The output is the serializer's own, byte for
// byte: the same escapes, the same hex case, and text with invalid UTF-8 left to nlohmann.
void append_json_text(std::string& out, std::string_view text) {
    if (!is_valid_utf8(text)) {
        out += tessaline::Json(std::string(text)).dump(-1, ' ', false, tessaline::Json::error_handler_t::replace);
        return;
    }
    tessaline::append_json_string(out, text);
}

}  // namespace vanta
