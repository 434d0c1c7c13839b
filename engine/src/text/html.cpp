/*
 * HTML helpers for item bodies: escaping for output, conversion of a body to plain text, and a
 * short preview. Escaping finds each special byte with escape_at and copies the plain runs between
 * them whole. html_to_text walks tags, character references and blanks in one pass, deferring
 * spaces so that no line ends with one.
 */
#include "text/html.hpp"

#include <array>
#include <cstdint>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/strings.hpp"

namespace vanta {

namespace {
// The index of the first byte at or after `from` that escaping may replace (& < > " ' or CR), or
// the text's size: sixteen bytes a step where the processor allows, as bodies are long runs.
std::size_t escape_at(std::string_view text, std::size_t from) {
    const char* data = text.data();
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>');
    const __m128i quot = _mm_set1_epi8('"'), apos = _mm_set1_epi8('\''), cr = _mm_set1_epi8('\r');
    for (; i + 16 <= text.size(); i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, quot)),
                         _mm_or_si128(_mm_cmpeq_epi8(v, apos), _mm_cmpeq_epi8(v, cr))));
        // The lowest set bit of the mask marks the first matching byte of the sixteen.
        if (int mask = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    // Covers the bytes short of a full block, or all of them without SSE2.
    for (; i < text.size(); ++i) {
        char c = data[i];
        if (c == '&' || c == '<' || c == '>' || c == '"' || c == '\'' || c == '\r') return i;
    }
    return i;
}

std::string escape(std::string_view text, bool cr_as_reference) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = escape_at(text, 0); i < text.size(); i = escape_at(text, i + 1)) {
        const char* entity;
        switch (text[i]) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '"': entity = "&quot;"; break;
            case '\'': entity = "&#39;"; break;
            default:  // CR
                // A CR that is not turned into a reference stays in the plain run and is copied
                // with it.
                if (!cr_as_reference) continue;
                entity = "&#13;";
                break;
        }
        out.append(text.substr(plain, i - plain));
        out += entity;
        plain = i + 1;
    }
    out.append(text.substr(plain));
    return out;
}
}  // namespace

std::string html_escape(std::string_view text) { return escape(text, false); }
std::string html_escape_line(std::string_view text) { return escape(text, true); }

namespace {
// A character reference: NUL and what is no scalar value read as U+FFFD, as browsers do.
void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    append_utf8(out, cp);
}

void append_entity(std::string& out, std::string_view name) {
    static const std::array<std::pair<std::string_view, std::uint32_t>, 10> kNamed = {{
        {"amp", '&'},
        {"lt", '<'},
        {"gt", '>'},
        {"quot", '"'},
        {"apos", '\''},
        {"nbsp", 0xA0},
        {"copy", 0xA9},
        {"reg", 0xAE},
        {"hellip", 0x2026},
        {"mdash", 0x2014},
    }};
    if (!name.empty() && name[0] == '#') {
        std::uint32_t cp = 0;
        bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
        // Reads decimal or hex digits. A bad digit, or a value already above U+10FFFF, gives
        // U+FFFD, and the check before each multiply keeps cp within 32 bits. An empty number such
        // as "&#;" gives 0, which append_code_point also turns into U+FFFD.
        for (char c : name.substr(hex ? 2 : 1)) {
            int digit = c >= '0' && c <= '9'          ? c - '0'
                        : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                      : -1;
            if (digit < 0 || cp > 0x10FFFF) {
                cp = 0xFFFD;
                break;
            }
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
    // An unknown name is kept as written.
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
            // A '<' with no '>' after it ends the text there.
            if (close == std::string_view::npos) break;
            std::string tag = lower_ascii(html.substr(i + 1, close - i - 1));
            std::string name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
            // For a closing tag the name starts after the '/'. With no blank, find_first_of gives
            // npos, and npos - 1 takes the rest.
            if (!tag.empty() && tag[0] == '/') name = tag.substr(1, tag.find_first_of(" \t\r\n", 1) - 1);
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
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The last character keeps its continuation bytes: a cut after its lead byte shows U+FFFD.
        if (count >= chars && (c & 0xC0) != 0x80) break;
        // Leading blanks are dropped because space stays false while out is empty; trailing ones
        // are never written.
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            space = !out.empty();
            continue;
        }
        if (space) {
            out.push_back(' ');
            // The collapsed space counts as a character: with chars 3, "a  bc d" gives "a b".
            ++count;
            space = false;
        }
        out.push_back(static_cast<char>(c));
        if ((c & 0xC0) != 0x80) ++count;
    }
    return lossy_utf8(out);
}

}  // namespace vanta
