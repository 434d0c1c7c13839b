#include "mime_charsets.hpp"

#include <gmime/gmime.h>
#include <iconv.h>

#include <cstring>
#include <map>

#include "text.hpp"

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

}  // namespace

std::optional<std::string> charset_to_utf8(std::string_view bytes, const char* charset) {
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
