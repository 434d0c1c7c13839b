#include "shell/display_text.hpp"

namespace tessaline::shell {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes one sequence at i: returns its end and whether it was valid. An invalid sequence ends
// after its longest valid-looking beginning (one U+FFFD for it, as browsers decode).
std::pair<std::size_t, bool> next_sequence(const unsigned char* p, std::size_t size, std::size_t i) {
    unsigned char b = p[i];
    if (b < 0x80) return {i + 1, true};
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 3;
        if (b == 0xE0) lo = 0xA0;  // no overlong forms
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
        return {i + 1, false};
    }
    std::size_t j = i + 1;
    for (std::size_t k = 1; k < need; ++k, ++j) {
        if (j >= size || p[j] < lo || p[j] > hi) return {j, false};
        lo = 0x80;
        hi = 0xBF;
    }
    return {j, true};
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    // Most names are valid already: find the first fault before copying anything.
    std::size_t i = 0;
    while (i < size) {
        auto [end, ok] = next_sequence(p, size, i);
        if (!ok) break;
        i = end;
    }
    if (i == size) return std::string(bytes);
    std::string out(bytes.substr(0, i));
    while (i < size) {
        auto [end, ok] = next_sequence(p, size, i);
        if (ok) {
            out.append(bytes.substr(i, end - i));
        } else {
            out += kReplacement;
        }
        i = end;
    }
    return out;
}

}  // namespace tessaline::shell
