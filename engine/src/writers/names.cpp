/*
 * Turns text taken from an input into one path component and builds numbered alternatives for
 * names that are taken. safe_component drops bidirectional controls, replaces forbidden bytes with
 * '_', trims blanks and dots at both ends, shortens the result while keeping its extension, and
 * puts '_' before device names. expand_template fills in the placeholders from an Item and then
 * passes the result through safe_component with a 150-byte limit. numbered_path only builds
 * candidate names; the caller tries them in turn.
 */
#include "writers/names.hpp"

#include <cstdio>
#include <system_error>

#include "run/options.hpp"
#include "text/text.hpp"

namespace vanta {
namespace fs = std::filesystem;

namespace {

// Runs after every cut, so a shortened name never ends in a blank or dot, which Windows would
// drop.
void trim_end(std::string& text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
}

// At most `max_bytes`, cut at a character boundary. A name with an extension loses the end of its
// stem, so "long report....pdf" stays a ".pdf".
std::string cut_keeping_extension(const std::string& name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) return name;
    std::size_t dot = name.rfind('.');
    constexpr std::size_t kLongestExtension = 16;
    // The extension is kept only when it is at most 16 bytes (dot included) and shorter than the
    // limit. With max_bytes 10, "long report.pdf" keeps ".pdf", its stem is cut to 6 bytes, and
    // the result is "long r.pdf".
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= kLongestExtension && name.size() - dot < max_bytes) {
        std::string ext = name.substr(dot);
        std::string stem = utf8_prefix(name.substr(0, dot), max_bytes - ext.size());
        trim_end(stem);
        // A stem that trimming empties, such as one made only of dots, falls through to a plain
        // cut of the whole name.
        if (!stem.empty()) return stem + ext;
    }
    std::string cut = utf8_prefix(name, max_bytes);
    trim_end(cut);
    return cut;
}

// Windows takes these for devices whatever follows the first dot, and with blanks before it:
// "CON .txt", "conin$", "COM\u00B9" are devices too.
bool is_device_name(const std::string& name) {
    // With no dot, find gives npos and the whole name is taken. The comparison is done in lower
    // case so that "Con" and "CON" also match.
    std::string base = lower_ascii(name.substr(0, name.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    static const char* kDevices[] = {"con", "prn", "aux", "nul", "conin$", "conout$", "clock$"};
    for (const char* device : kDevices) {
        if (base == device) return true;
    }
    // At least four bytes are needed: "com" or "lpt" plus one digit. A superscript digit takes two
    // UTF-8 bytes, so the base is five bytes long.
    if (base.size() < 4 || (base.compare(0, 3, "com") != 0 && base.compare(0, 3, "lpt") != 0)) return false;
    std::string_view digit = std::string_view(base).substr(3);
    // COM0-9, LPT0-9 and the superscript digits one to three, which Windows reads as digits here.
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\u00B9" || digit == "\u00B2" || digit == "\u00B3";
}

}  // namespace

std::string safe_component(std::string_view name, std::string_view fallback, std::size_t max_bytes) {
    std::string clean;
    std::string valid = lossy_utf8(name);
    for (std::size_t i = 0; i < valid.size(); ++i) {
        char c = valid[i];
        auto u = static_cast<unsigned char>(c);
        // U+202A..U+202E are E2 80 AA..AE, U+2066..U+2069 are E2 81 A6..A9.
        if (u == 0xE2 && i + 2 < valid.size()) {
            auto b1 = static_cast<unsigned char>(valid[i + 1]), b2 = static_cast<unsigned char>(valid[i + 2]);
            if ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) {
                i += 2;
                continue;
            }
        }
        // Bytes of 0x80 and above pass through, so multibyte characters stay whole; only ASCII
        // bytes are tested here.
        if (u < 0x20 || u == 0x7F || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|') {
            clean.push_back('_');
        } else {
            clean.push_back(c);
        }
    }
    // Blanks and dots at either end: a leading dot hides the file, a trailing one is dropped by
    // Windows.
    std::size_t first = clean.find_first_not_of(" .");
    std::size_t last = clean.find_last_not_of(" .");
    bool had_text = !clean.empty();
    // When first is npos the name held only blanks and dots, as "..", and becomes empty.
    clean = first == std::string::npos ? std::string() : clean.substr(first, last - first + 1);
    // Empty input and names made only of dots or blanks give the fallback, or "_" when the
    // fallback is empty.
    if (clean.empty()) return had_text && fallback.empty() ? "_" : std::string(fallback.empty() ? "_" : fallback);
    clean = cut_keeping_extension(clean, max_bytes);
    if (clean.empty()) return std::string(fallback.empty() ? "_" : fallback);
    // The device check comes after the cut, because cutting can leave a reserved name.
    if (is_device_name(clean)) return "_" + clean;
    return clean;
}

std::string expand_template(std::string_view pattern, const Item& item, std::size_t index) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
        if (pattern[i] == '{') {
            std::size_t close = pattern.find('}', i);
            if (close != std::string_view::npos) {
                std::string_view key = pattern.substr(i + 1, close - i - 1);
                if (key == "index") {
                    char digits[24];
                    // The index is padded to five digits, so 7 gives "00007"; larger indexes take
                    // more digits.
                    std::snprintf(digits, sizeof digits, "%05zu", index);
                    out += digits;
                } else if (key == "subject") {
                    out += item.subject.empty() ? "No Subject" : utf8_prefix(item.subject, 80);
                } else if (key == "date") {
                    if (item.date) {
                        CalendarDate d = local_date(*item.date);
                        char text[16];
                        std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.year, d.month, d.day);
                        out += text;
                    } else {
                        out += "undated";
                    }
                } else if (key == "from") {
                    out += utf8_prefix(item.from, 60);
                } else if (key == "type") {
                    out += item_kind_name(item.kind);
                } else {
                    // An unknown key is copied with its braces. A '{' with no '}' after it falls
                    // through to the copy below as a plain character.
                    out += pattern.substr(i, close - i + 1);
                }
                i = close + 1;
                continue;
            }
        }
        out.push_back(pattern[i++]);
    }
    // The fallback uses the unpadded index, for example "item_7".
    return safe_component(out, "item_" + std::to_string(index), 150);
}

fs::path numbered_path(const fs::path& wanted, int n, bool keep_extension) {
    if (n <= 1) return wanted;
    std::string name = wanted.filename().string();
    std::string stem = wanted.stem().string();
    std::string ext = wanted.extension().string();
    // For "archive.tar.gz" with n 2 the result is "archive.tar (2).gz". A folder "my.box", which
    // has no kept extension, becomes "my.box (2)".
    if (!keep_extension || name.front() == '.' || stem.empty()) {
        stem = name;
        ext.clear();
    }
    return wanted.parent_path() / (stem + " (" + std::to_string(n) + ")" + ext);
}

}  // namespace vanta
