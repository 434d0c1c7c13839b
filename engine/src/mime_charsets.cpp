#include "mime_charsets.hpp"

#include <gmime/gmime.h>
#include <iconv.h>

#include <cstring>
#include <map>
#include <mutex>

#include "text.hpp"

namespace vanta {
namespace {

// A file that names ever new charsets (or garbage in their place) gets no more than this many
// kept; every later one is opened and closed as it comes.
constexpr std::size_t kMaxKept = 64;

class Converters {
public:
    // The converter to UTF-8 for a charset, opened on first use; (iconv_t)-1 when unknown.
    // Callers hold lock() while they use it.
    iconv_t get(const char* charset) {
        std::string name = lower_ascii(g_mime_charset_iconv_name(charset));
        auto found = open_.find(name);
        if (found != open_.end()) return found->second;
        if (open_.size() >= kMaxKept) return reinterpret_cast<iconv_t>(-1);
        iconv_t cd = iconv_open("UTF-8", name.c_str());
        // An unknown name is remembered too, so that it is not looked up again.
        open_.emplace(name, cd);
        return cd;
    }
    std::mutex& lock() { return lock_; }

private:
    std::mutex lock_;
    std::map<std::string, iconv_t> open_;
};

Converters& converters() {
    static auto* kept = new Converters;
    return *kept;
}

std::optional<std::string> convert(iconv_t cd, std::string_view bytes) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string out;
    out.resize(bytes.size() * 2 + 16);
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    std::size_t done = 0;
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
        if (errno != E2BIG) return std::nullopt;  // an invalid or cut sequence
        out.resize(out.size() * 2);
    }
    out.resize(done);
    return out;
}

}  // namespace

std::optional<std::string> charset_to_utf8(std::string_view bytes, const char* charset) {
    Converters& all = converters();
    std::lock_guard guard(all.lock());
    iconv_t cd = all.get(charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    return convert(cd, bytes);
}

void keep_charset_loaded(const char* charset) {
    Converters& all = converters();
    std::lock_guard guard(all.lock());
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
