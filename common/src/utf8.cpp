#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tessaline {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Sequence {
    std::size_t end;  // one past the sequence, or past its ill-formed subpart
    bool valid;
};

// The sequence at i. An ill-formed one ends before the first byte that cannot continue it, so a
// cut-short character costs one U+FFFD, not one per byte.
Sequence sequence_at(std::string_view bytes, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return {i + 1, true};
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {i + 1, false};  // a continuation byte, C0, C1 or F5..FF
    }
    std::size_t j = i + 1;
    for (; j < i + length; ++j) {
        if (j >= bytes.size() || byte(j) < low || byte(j) > high) return {j, false};
        low = 0x80;
        high = 0xBF;
    }
    return {j, true};
}

// Where the first ill-formed sequence starts, or the size when there is none.
std::size_t valid_prefix(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Runs of ASCII, the bulk of every engine line and mail body, 32 bytes and then eight
        // at a time.
        while (i + 32 <= bytes.size()) {
            std::uint64_t words[4];
            std::memcpy(words, bytes.data() + i, sizeof words);
            if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) break;
            i += 32;
        }
        while (i + 8 <= bytes.size()) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i == bytes.size()) break;
        Sequence s = sequence_at(bytes, i);
        if (!s.valid) break;
        i = s.end;
    }
    return i;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    // Nearly every text is valid: copy it whole once the scan finds no fault.
    std::size_t i = valid_prefix(bytes);
    std::string out(bytes.substr(0, i));
    if (i == bytes.size()) return out;
    out.reserve(bytes.size() + 8);
    while (i < bytes.size()) {
        Sequence s = sequence_at(bytes, i);
        if (s.valid) {
            out.append(bytes.substr(i, s.end - i));
        } else {
            out += kReplacement;
        }
        i = s.end;
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) { return valid_prefix(bytes) == bytes.size(); }

char32_t next_code_point(std::string_view bytes, std::size_t& i) {
    const std::size_t start = i;
    Sequence s = sequence_at(bytes, start);
    i = s.end;
    if (!s.valid) return 0xFFFD;
    auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[k])); };
    const std::size_t length = s.end - start;
    if (length == 1) return byte(start);
    char32_t cp = byte(start) & (0x7F >> length);
    for (std::size_t k = start + 1; k < s.end; ++k) cp = (cp << 6) | (byte(k) & 0x3F);
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace tessaline
