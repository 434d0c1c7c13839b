/*
 * Converts mailbox names between UTF-8 and IMAP's modified UTF-7. Encoding gathers each run of
 * code points outside printable ASCII as UTF-16 units and writes the run as base64 between '&' and
 * '-'. Decoding reverses this, checks every character and surrogate pair, and fails rather than
 * guess at a malformed name.
 */
#include "net/mutf7.hpp"

#include <cstdint>
#include <vector>

#include "text/text.hpp"
#include "text/base64.hpp"

namespace vanta::net {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";


// Packs the 16-bit units into 6-bit digits, high bits first, and pads the leftover bits with
// zeros, with no '='. U+00E9 gives 0000 0000 1110 1001: "A" and "O" take 12 bits, and the last 4
// bits shifted left by 2 give "k", so the result is "&AOk-".
void flush_run(std::string& out, const std::vector<std::uint16_t>& units) {
    out.push_back('&');
    std::uint32_t bits = 0;
    int count = 0;
    for (std::uint16_t unit : units) {
        bits = (bits << 16) | unit;
        count += 16;
        while (count >= 6) {
            count -= 6;
            out.push_back(kAlphabet[(bits >> count) & 0x3F]);
        }
    }
    if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 0x3F]);
    out.push_back('-');
}

}  // namespace

std::string mutf7_encode(std::string_view utf8) {
    std::string out;
    std::vector<std::uint16_t> run;
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp = next_code_point(utf8, i);
        // A printable ASCII character ends any open run, and '&' itself is written as "&-".
        if (cp >= 0x20 && cp <= 0x7E) {
            if (!run.empty()) {
                flush_run(out, run);
                run.clear();
            }
            if (cp == '&') out += "&-";
            else out.push_back(static_cast<char>(cp));
            continue;
        }
        // Code points above the BMP become a surrogate pair. U+1F600 gives v = 0xF600, so the
        // units are 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            char32_t v = cp - 0x10000;
            run.push_back(static_cast<std::uint16_t>(0xD800 | (v >> 10)));
            run.push_back(static_cast<std::uint16_t>(0xDC00 | (v & 0x3FF)));
        } else {
            run.push_back(static_cast<std::uint16_t>(cp));
        }
    }
    // A name that ends inside a run still gets that run written out.
    if (!run.empty()) flush_run(out, run);
    return out;
}

tessaline::Result<std::string> mutf7_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '&') {
            // Outside a shift only printable ASCII is allowed; a tab or a raw UTF-8 byte fails.
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
                return tessaline::fail("not a modified UTF-7 name");
            }
            out.push_back(c);
            continue;
        }
        std::size_t end = text.find('-', i + 1);
        if (end == std::string_view::npos) return tessaline::fail("unterminated shift in a mailbox name");
        // "&-" is a literal '&'.
        if (end == i + 1) {
            out.push_back('&');
            i = end;
            continue;
        }
        std::uint32_t bits = 0;
        int count = 0;
        char32_t high = 0;
        for (std::size_t k = i + 1; k < end; ++k) {
            // Base64 digits with ',' in place of '/'; bits left over after the last full 16-bit
            // unit are dropped.
            int v = base64_digit(text[k], '+', ',');
            if (v < 0) return tessaline::fail("bad character in a mailbox name");
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
            count += 6;
            if (count >= 16) {
                count -= 16;
                auto unit = static_cast<char32_t>((bits >> count) & 0xFFFF);
                // A high surrogate is followed by a low one, or the name is garbled.
                if (high != 0 && (unit < 0xDC00 || unit > 0xDFFF)) {
                    return tessaline::fail("broken surrogate pair in a mailbox name");
                }
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    high = unit;
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    if (high == 0) return tessaline::fail("broken surrogate pair in a mailbox name");
                    append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
                    high = 0;
                } else {
                    append_utf8(out, unit);
                }
            }
        }
        // A shift that ends with a high surrogate still waiting for its pair fails.
        if (high != 0) return tessaline::fail("broken surrogate pair in a mailbox name");
        i = end;
    }
    return out;
}

}  // namespace vanta::net
