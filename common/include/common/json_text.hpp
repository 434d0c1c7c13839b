#pragma once
// JSON string text written as the JSON library writes it, for the hot paths (progress relays,
// engine replies) that build their JSON by hand.
#include <cstddef>
#include <string>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessaline {

// The index of the first byte at or after `from` that JSON escapes (a control byte, '"' or '\\'),
// or the text's size: sixteen bytes a step where the processor allows, as bodies are long runs.
inline std::size_t json_escape_at(std::string_view text, std::size_t from) {
    const char* data = text.data();
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi8(0x1f);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; i + 16 <= text.size(); i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, low), low),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (int mask = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    for (; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(data[i]);
        if (c < 0x20 || c == '"' || c == '\\') return i;
    }
    return i;
}

// Appends `text` (valid UTF-8) as a quoted JSON string: the same escapes and lower-case hex as
// nlohmann's dump, runs of plain bytes copied whole.
inline void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    out.reserve(out.size() + text.size() + 2);
    std::size_t plain = 0;
    for (std::size_t i = json_escape_at(text, 0); i < text.size(); i = json_escape_at(text, i + 1)) {
        auto c = static_cast<unsigned char>(text[i]);
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

}  // namespace tessaline
