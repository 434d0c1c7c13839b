/*
 * Turns names taken from input into single path components and numbered variants of a path.
 * safe_component does the cleaning: it drops directional formatting characters, replaces
 * characters that are unsafe in a path, trims blanks and dots, cuts to a byte limit and guards
 * device names. expand_template fills a file name pattern from an item's fields and then passes
 * the whole result through safe_component. numbered_path gives the "name (n)" form of a path for a
 * caller that looks for an unused one.
 */
#include "names.hpp"

#include <cstdio>
#include <system_error>

#include "options.hpp"
#include "text.hpp"

namespace vanta {
namespace fs = std::filesystem;

std::string safe_component(std::string_view name, std::string_view fallback, std::size_t max_bytes) {
    std::string clean;
    // Invalid UTF-8 is replaced first, so the byte checks below see whole characters and
    // utf8_prefix can cut at a character boundary.
    std::string valid = lossy_utf8(name);
    for (std::size_t i = 0; i < valid.size(); ++i) {
        char c = valid[i];
        auto u = static_cast<unsigned char>(c);
        // U+202A..U+202E are E2 80 AA..AE, U+2066..U+2069 are E2 81 A6..A9.
        if (u == 0xE2 && i + 2 < valid.size()) {
            auto b1 = static_cast<unsigned char>(valid[i + 1]), b2 = static_cast<unsigned char>(valid[i + 2]);
            // These are the bidirectional embedding, override and isolate controls, which can make
            // a name display in a different order from its bytes. All three bytes are skipped.
            if ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) {
                i += 2;
                continue;
            }
        }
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
    // A name made only of blanks and dots, such as "." or "..", leaves nothing here.
    clean = first == std::string::npos ? std::string() : clean.substr(first, last - first + 1);
    // Whether or not the name had text, the result is the fallback, or "_" when the fallback is
    // empty.
    if (clean.empty()) return had_text && fallback.empty() ? "_" : std::string(fallback.empty() ? "_" : fallback);
    clean = utf8_prefix(clean, max_bytes);
    while (!clean.empty() && (clean.back() == ' ' || clean.back() == '.')) clean.pop_back();
    if (clean.empty()) return std::string(fallback.empty() ? "_" : fallback);

    // Only the part before the first dot is compared, case-insensitively. So "CON.txt" gives base
    // "con" and comes back as "_CON.txt", while "console" passes unchanged.
    std::string base = lower_ascii(clean.substr(0, clean.find('.')));
    static const char* kReserved[] = {"con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
                                      "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
    for (const char* reserved : kReserved) {
        if (base == reserved) return "_" + clean;
    }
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
                    // The index is padded to five digits: 7 gives "00007", and 123456 stays
                    // "123456".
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
                    // An unknown key, such as "{foo}", is copied with its braces. A '{' without a
                    // later '}' is copied as a plain character.
                    out += pattern.substr(i, close - i + 1);
                }
                i = close + 1;
                continue;
            }
        }
        out.push_back(pattern[i++]);
    }
    // The fallback carries the unpadded index, so "item_7", and the cleaned name may hold up to
    // 150 bytes.
    return safe_component(out, "item_" + std::to_string(index), 150);
}

fs::path numbered_path(const fs::path& wanted, int n) {
    // The first use keeps the wanted name unchanged; numbering starts at 2.
    if (n <= 1) return wanted;
    std::string name = wanted.filename().string();
    std::string stem = wanted.stem().string();
    std::string ext = wanted.extension().string();
    // For a dot file such as ".bashrc" the whole name counts as the stem, so 3 gives ".bashrc
    // (3)". "report.pdf" with 3 gives "report (3).pdf".
    if (name.front() == '.' || stem.empty()) {
        stem = name;
        ext.clear();
    }
    return wanted.parent_path() / (stem + " (" + std::to_string(n) + ")" + ext);
}

}  // namespace vanta
