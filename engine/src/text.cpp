/*
 * Small shared text helpers: UTF-8-safe truncation, HTML escaping and conversion to plain text,
 * previews, base64, and calendar conversion with date formatting. html_to_text makes a single pass
 * over the markup. It uses find_closing_tag to skip script and style bodies and append_entity for
 * character references. The date formatters go through civil_of, which shifts the instant by the
 * value's offset before civil_from_days.
 */
#include "text.hpp"

#include <array>
#include <cstdio>
#include <cstring>

namespace vanta {

std::string utf8_prefix(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return std::string(text);
    // Steps back over continuation bytes so the character that starts at the cut is left out
    // whole: a two-byte character at offsets 4 and 5, with bytes 5, gives a 4-byte prefix.
    std::size_t cut = bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut));
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* entity;
        switch (text[i]) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '"': entity = "&quot;"; break;
            case '\'': entity = "&#39;"; break;
            // Other bytes stay in the plain run and are copied later in one append.
            default: continue;
        }
        out.append(text.substr(plain, i - plain));
        out += entity;
        plain = i + 1;
    }
    out.append(text.substr(plain));
    return out;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

namespace {
// A character reference: NUL and what is no scalar value read as U+FFFD, as browsers do.
void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    append_utf8(out, cp);
}

void append_entity(std::string& out, std::string_view name) {
    static const std::array<std::pair<std::string_view, std::uint32_t>, 10> kNamed = {{
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xA0},
        {"copy", 0xA9}, {"reg", 0xAE}, {"hellip", 0x2026}, {"mdash", 0x2014},
    }};
    if (!name.empty() && name[0] == '#') {
        std::uint32_t cp = 0;
        bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
        for (char c : name.substr(hex ? 2 : 1)) {
            int digit = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10 : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            // Reads decimal or hex digits. A bad digit, or a value already above U+10FFFF, gives
            // U+FFFD, and the check before each multiply keeps cp within 32 bits. An empty number
            // such as "&#;" gives 0, which append_code_point also turns into U+FFFD.
            if (digit < 0 || cp > 0x10FFFF) { cp = 0xFFFD; break; }
            cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
        }
        append_code_point(out, cp);
        return;
    }
    for (auto [n, cp] : kNamed) {
        if (n == name) {
            // A named no-break space becomes a plain space.
            append_code_point(out, cp == 0xA0 ? ' ' : cp);
            return;
        }
    }
    // An unknown name is copied back as written, with its '&' and ';'.
    out += "&";
    out += name;
    out += ";";
}

// Where the closing tag `</name` begins at or after `from`, letters compared without case; npos
// when there is none. The search never copies the rest of the document, so a page of many short
// styles stays linear.
std::size_t find_closing_tag(std::string_view html, std::string_view name, std::size_t from) {
    for (std::size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
        // No room is left for the name after this '</', and later ones have even less.
        if (html.size() - at - 2 < name.size()) return std::string_view::npos;
        if (lower_ascii(html.substr(at + 2, name.size())) == name) return at;
    }
    return std::string_view::npos;
}
}  // namespace

std::string html_to_text(std::string_view html) {
    std::string out;
    out.reserve(html.size() / 2);
    std::size_t i = 0;
    bool space_pending = false;
    auto newline = [&] {
        while (!out.empty() && out.back() == ' ') out.pop_back();
        if (out.empty() || out.back() != '\n') out.push_back('\n');
        space_pending = false;
    };
    while (i < html.size()) {
        char c = html[i];
        if (c == '<') {
            std::size_t close = html.find('>', i);
            // An unclosed '<' ends the text there.
            if (close == std::string_view::npos) break;
            std::string tag = lower_ascii(html.substr(i + 1, close - i - 1));
            std::string name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
            // For a closing tag the name starts after the '/'. With no blank, find_first_of gives
            // npos, and npos - 1 takes the rest.
            if (!tag.empty() && tag[0] == '/') name = tag.substr(1, tag.find_first_of(" \t\r\n", 1) - 1);
            // Comments are skipped through '-->', even when they contain '>'.
            if (tag.rfind("!--", 0) == 0) {
                std::size_t end = html.find("-->", i);
                i = end == std::string_view::npos ? html.size() : end + 3;
                continue;
            }
            if ((name == "script" || name == "style" || name == "head" || name == "title") && tag[0] != '/') {
                std::size_t end = find_closing_tag(html, name, close);
                // Resumes at the closing tag, which the next step reads as an ordinary tag; when
                // there is none, the rest is skipped.
                i = end == std::string_view::npos ? html.size() : end;
                continue;
            }
            // The name has its '/' removed, so opening and closing forms both break the line.
            // newline() adds only one newline for several breaks in a row.
            if (name == "br" || name == "p" || name == "div" || name == "tr" || name == "li" || name == "h1" || name == "h2" ||
                name == "h3" || name == "table" || name == "blockquote" || name == "hr") {
                newline();
            } else if (name == "td" || name == "th") {
                space_pending = true;
            }
            i = close + 1;
            continue;
        }
        if (c == '&') {
            // A reference is short: look for its end only that far, or a page of bare "&" turns quadratic.
            std::size_t semi = html.substr(0, i + 11).find(';', i);
            // Example: "&amp;" finds its ';' at i+4. Without a ';' in range, the '&' falls through
            // and is copied as text.
            if (semi != std::string_view::npos) {
                if (space_pending && !out.empty() && out.back() != '\n') out.push_back(' ');
                space_pending = false;
                append_entity(out, html.substr(i + 1, semi - i - 1));
                i = semi + 1;
                continue;
            }
        }
        // Blanks are only noted here. The space is written before the next visible character, and
        // never at the start of a line.
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            space_pending = true;
            ++i;
            continue;
        }
        if (space_pending && !out.empty() && out.back() != '\n') out.push_back(' ');
        space_pending = false;
        out.push_back(c);
        ++i;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    // Trims blank lines and spaces at both ends; input that is all blank gives an empty string.
    std::size_t start = out.find_first_not_of("\n ");
    return start == std::string::npos ? std::string{} : out.substr(start);
}

std::string make_preview(std::string_view text, std::size_t chars) {
    std::string out;
    bool space = false;
    std::size_t count = 0;
    // Stops once count reaches chars. A collapsed blank counts as one character, and continuation
    // bytes never count.
    for (std::size_t i = 0; i < text.size() && count < chars; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            // Leading blanks are dropped because out is still empty; a trailing blank is never
            // written.
            space = !out.empty();
            continue;
        }
        if (space) {
            out.push_back(' ');
            ++count;
            space = false;
        }
        out.push_back(static_cast<char>(c));
        if ((c & 0xC0) != 0x80) ++count;
    }
    return lossy_utf8(out);
}

std::string base64_encode(std::string_view bytes) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Three bytes make four six-bit digits.
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                          static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    // One leftover byte gives two digits and '=='; two give three digits and '='.
    if (i < bytes.size()) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    // Both the standard and URL-safe alphabets are accepted. '=' ends the input, and other
    // characters, such as line breaks, are skipped.
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+' || c == '-') v = 62;
        else if (c == '/' || c == '_') v = 63;
        else if (c == '=') break;
        else continue;
        // Each digit adds six bits, and a byte is emitted once eight are held. Older bits shift
        // out of the unsigned accumulator, which needs only its low bits, and a trailing partial
        // byte is dropped.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

void civil_from_days(std::int64_t z, int& year, int& month, int& day) {
    // Counts from 0000-03-01, 719468 days before the epoch, in 400-year eras of 146097 days. Years
    // start in March, so the leap day falls last. Example: z=0 gives era 4, doe 135080, yoe 369,
    // doy 306 and mp 10, hence 1970-01-01.
    z += 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(y + (month <= 2));
}

std::int64_t days_from_civil(int y, int m, int d) {
    // January and February belong to the previous March-based year. 1970-01-01 gives y 1969, doy
    // 306 and doe 135080, and returns 0.
    y -= m <= 2;
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    auto yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

namespace {
struct Civil {
    int year, month, day, hour, minute, second;
};
Civil civil_of(const DateTime& when) {
    std::int64_t local = when.unix_seconds + static_cast<std::int64_t>(when.offset_minutes) * 60;
    // Floor division, so times before 1970 land on the previous day: local -1 gives days -1 and
    // secs 86399, which is 23:59:59.
    std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    std::int64_t secs = local - days * 86400;
    Civil c{};
    civil_from_days(days, c.year, c.month, c.day);
    c.hour = static_cast<int>(secs / 3600);
    c.minute = static_cast<int>(secs / 60 % 60);
    c.second = static_cast<int>(secs % 60);
    return c;
}
}  // namespace

std::string iso_date(const DateTime& when) {
    Civil c = civil_of(when);
    char text[40];
    // A date-only value prints midnight whatever its time; date-only and floating values print no
    // offset.
    if (when.date_only) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT00:00:00", c.year, c.month, c.day);
    } else if (when.floating) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
    } else {
        int off = when.offset_minutes;
        char sign = off < 0 ? '-' : '+';
        // An offset of -330 prints as -05:30.
        off = off < 0 ? -off : off;
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                      c.second, sign, off / 60, off % 60);
    }
    return text;
}

std::string display_date(const DateTime& when) {
    Civil c = civil_of(when);
    char text[48];
    if (when.date_only) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", c.year, c.month, c.day);
    } else if (when.floating) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", c.year, c.month, c.day, c.hour, c.minute);
    } else {
        // Here the offset has no colon: 60 prints as +0100.
        int off = when.offset_minutes;
        char sign = off < 0 ? '-' : '+';
        off = off < 0 ? -off : off;
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d %c%02d%02d", c.year, c.month, c.day, c.hour, c.minute, sign,
                      off / 60, off % 60);
    }
    return text;
}

const char* item_kind_name(ItemKind kind) {
    switch (kind) {
        case ItemKind::Message: return "Message";
        case ItemKind::Event: return "Event";
        case ItemKind::Todo: return "Todo";
        case ItemKind::Journal: return "Journal";
    }
    // Reached only for a value outside the four named kinds.
    return "Item";
}

}  // namespace vanta
