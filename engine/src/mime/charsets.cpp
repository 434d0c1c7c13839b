#include "mime/charsets.hpp"

#include <gmime/gmime.h>
#include <iconv.h>

#include <cstring>
#include <map>

#include "text/text.hpp"
#include "text/base64.hpp"

namespace vanta {
namespace {

// A file that names ever new charsets (or garbage in their place) gets no more than this many
// kept; every later one is opened and closed as it comes.
constexpr std::size_t kMaxKept = 64;

bool keeps_ascii(const std::string& iconv_name);

// One set per thread: an iconv converter keeps state between calls, so threads never share one.
class Converters {
public:
    Converters() = default;
    Converters(const Converters&) = delete;
    Converters& operator=(const Converters&) = delete;
    ~Converters() {
        for (auto& [name, cd] : open_) {
            if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
        }
    }

    // The converter to UTF-8 for a charset, opened on first use; (iconv_t)-1 when unknown.
    // `ascii_kept` tells whether the charset writes ASCII as ASCII, one byte a character.
    iconv_t get(const char* charset, bool* ascii_kept = nullptr) {
        std::string name = lower_ascii(g_mime_charset_iconv_name(charset));
        if (ascii_kept != nullptr) *ascii_kept = keeps_ascii(name);
        auto found = open_.find(name);
        if (found != open_.end()) return found->second;
        if (open_.size() >= kMaxKept) return reinterpret_cast<iconv_t>(-1);
        iconv_t cd = iconv_open("UTF-8", name.c_str());
        // An unknown name is remembered too, so that it is not looked up again.
        open_.emplace(name, cd);
        return cd;
    }
private:
    std::map<std::string, iconv_t> open_;
};

Converters& converters() {
    thread_local Converters kept;
    return kept;
}

// Appends the bytes converted to `out`; false on an invalid or cut sequence.
bool convert_into(iconv_t cd, std::string_view bytes, std::string& out) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    const std::size_t start = out.size();
    out.resize(start + bytes.size() * 2 + 16);
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    std::size_t done = start;
    for (;;) {
        char* put = out.data() + done;
        std::size_t out_left = out.size() - done;
        std::size_t rc = in_left > 0 ? iconv(cd, &in, &in_left, &put, &out_left) : iconv(cd, nullptr, nullptr, &put, &out_left);
        done = out.size() - out_left;
        if (rc != static_cast<std::size_t>(-1)) {
            if (in_left == 0 && in != nullptr) {
                in = nullptr;  // then flush the shift state
                continue;
            }
            break;
        }
        if (errno != E2BIG) {  // an invalid or cut sequence
            out.resize(start);
            return false;
        }
        out.resize(out.size() * 2);
    }
    out.resize(done);
    return true;
}

// Single-byte charsets that write ASCII as ASCII and keep no state: their text converts run by
// run, the ASCII between the other bytes copied as it is. Mail text is mostly ASCII, and iconv
// takes every byte through a four-byte form.
bool keeps_ascii(const std::string& iconv_name) {
    for (const char* prefix : {"iso-8859-", "iso8859-", "windows-125", "cp125", "koi8-"}) {
        if (iconv_name.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

std::size_t ascii_run(std::string_view bytes, std::size_t i) {
    while (i + 8 <= bytes.size()) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        if ((word & 0x8080808080808080ULL) != 0) break;
        i += 8;
    }
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    return i;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_utf7(std::string_view name) { return name == "utf-7" || name == "utf7" || name == "unicode-1-1-utf-7"; }
bool is_hz(std::string_view name) { return name == "hz-gb-2312" || name == "hz"; }

// RFC 2152, read as Python's utf-7 codec reads it with "replace": a shift sequence ("+" base64,
// ended by "-", which it takes, or by any other character) that is cut, has padding bits that are
// not zero or six or more of them, gives one U+FFFD for the rest of the sequence and the
// character that ended it; so does "+" before a character that is no base64. A byte beyond ASCII
// is one U+FFFD. What Python keeps as a lone surrogate (UTF-8 has none) is U+FFFD too.
std::string utf7_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x80) {
            out += kReplacement;
            ++i;
            continue;
        }
        if (c != '+') {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        if (j < bytes.size() && bytes[j] == '-') {
            out += '+';
            i = j + 1;
            continue;
        }
        if (j < bytes.size() && base64_digit(bytes[j]) < 0) {
            out += kReplacement;
            i = j + 1;
            continue;
        }
        std::uint32_t bits = 0;
        int count = 0;
        char16_t high = 0;
        for (int v; j < bytes.size() && (v = base64_digit(bytes[j])) >= 0; ++j) {
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
            count += 6;
            if (count < 16) continue;
            count -= 16;
            auto unit = static_cast<char16_t>((bits >> count) & 0xFFFF);
            bits &= (1u << count) - 1;
            if (high != 0) {
                if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    append_utf8(out, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (unit - 0xDC00));
                    high = 0;
                    continue;
                }
                out += kReplacement;
                high = 0;
            }
            if (unit >= 0xD800 && unit <= 0xDBFF) high = unit;
            else if (unit >= 0xDC00 && unit <= 0xDFFF) out += kReplacement;
            else append_utf8(out, unit);
        }
        const bool bad = count >= 6 || bits != 0;
        if (j == bytes.size()) {
            // The text ends inside the sequence.
            if (bad || high != 0) out += kReplacement;
        } else {
            const auto end = static_cast<unsigned char>(bytes[j]);
            if (high != 0 && !bad && end < 0x80 && end != '+') out += kReplacement;
            if (bad) out += kReplacement;
            if (bad || bytes[j] == '-') ++j;
        }
        i = j;
    }
    return out;
}

// RFC 1842: ASCII, and GB2312 between "~{" and "~}" written as pairs of 7-bit bytes; "~~" is a
// tilde and "~" at a line end joins the lines. Nothing when the bytes are not HZ.
std::optional<std::string> hz_to_gb2312(std::string_view bytes) {
    std::string euc;
    euc.reserve(bytes.size());
    bool gb = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x80) return std::nullopt;
        if (c == '~' && i + 1 < bytes.size()) {
            const char next = bytes[i + 1];
            if (!gb && (next == '~' || next == '\n' || next == '{')) {
                if (next == '~') euc += '~';
                gb = next == '{';
                ++i;
                continue;
            }
            if (gb && next == '}') {
                gb = false;
                ++i;
                continue;
            }
        }
        if (!gb || c == '\r' || c == '\n') {
            gb = gb && c != '\r' && c != '\n';  // GB text ends with its line
            euc += static_cast<char>(c);
            continue;
        }
        if (i + 1 >= bytes.size()) return std::nullopt;
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        if (c < 0x21 || c > 0x7E || second < 0x21 || second > 0x7E) return std::nullopt;
        euc += static_cast<char>(c | 0x80);
        euc += static_cast<char>(second | 0x80);
        ++i;
    }
    return euc;
}

}  // namespace

bool charset_decoded_here(std::string_view charset) { return is_utf7(charset) || is_hz(charset); }

std::string text_to_utf8(std::string_view bytes, const char* charset) {
    if (charset != nullptr) {
        std::string name = lower_ascii(charset);
        if (name == "utf-8" || name == "utf8") return lossy_utf8(bytes);
        if (name != "us-ascii") {
            if (auto converted = charset_to_utf8(bytes, charset)) return std::move(*converted);
        }
    }
    if (is_valid_utf8(bytes)) return std::string(bytes);
    // Undeclared 8-bit text is most often Windows Latin.
    if (auto converted = charset_to_utf8(bytes, "windows-1252")) return std::move(*converted);
    return lossy_utf8(bytes);
}

std::string text_to_utf8(std::string&& bytes, const char* charset) {
    std::string name = charset != nullptr ? lower_ascii(charset) : std::string();
    const bool kept = charset == nullptr || name == "utf-8" || name == "utf8" || name == "us-ascii";
    if (kept && is_valid_utf8(bytes)) return std::move(bytes);
    return text_to_utf8(std::string_view(bytes), charset);
}

std::optional<std::string> charset_to_utf8(std::string_view bytes, const char* charset) {
    if (std::string name = lower_ascii(charset); charset_decoded_here(name)) {
        if (is_utf7(name)) return utf7_to_utf8(bytes);
        std::optional<std::string> euc = hz_to_gb2312(bytes);
        if (!euc) return std::nullopt;
        return charset_to_utf8(*euc, "gb2312");
    }
    Converters& all = converters();
    bool ascii_kept = false;
    iconv_t cd = all.get(charset, &ascii_kept);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    if (!ascii_kept) {
        if (!convert_into(cd, bytes, out)) return std::nullopt;
        return out;
    }
    out.reserve(bytes.size() + bytes.size() / 4 + 16);
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t other = ascii_run(bytes, i);
        out.append(bytes.substr(i, other - i));
        std::size_t next = other;
        while (next < bytes.size() && static_cast<unsigned char>(bytes[next]) >= 0x80) ++next;
        if (next > other && !convert_into(cd, bytes.substr(other, next - other), out)) return std::nullopt;
        i = next;
    }
    return out;
}

void keep_charset_loaded(const char* charset) {
    Converters& all = converters();
    all.get(charset);
}

void keep_header_charsets_loaded(std::string_view header_text) {
    for (std::size_t at = header_text.find("=?"); at != std::string_view::npos; at = header_text.find("=?", at + 2)) {
        std::size_t end = header_text.find('?', at + 2);
        if (end == std::string_view::npos || end - at - 2 > 40) continue;
        std::string charset(header_text.substr(at + 2, end - at - 2));
        std::size_t star = charset.find('*');  // RFC 2231 language: "=?utf-8*en?..."
        if (star != std::string::npos) charset.resize(star);
        if (!charset.empty()) keep_charset_loaded(charset.c_str());
    }
}

}  // namespace vanta
