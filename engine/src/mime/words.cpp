/*
 * Finds RFC 2047 encoded words in header text and parameter values, decodes each word on its own,
 * and rewrites or decodes runs of adjacent words. word_at parses one word, run_at gathers words
 * separated only by blanks or folds, and decode_run joins bytes of the same charset before
 * converting them to UTF-8. replace_runs walks the text and splices in whatever its callback gives
 * for each run. with_encoded_words_joined rewrites only the runs that gmime_reads_otherwise flags,
 * each as one UTF-8 base64 word, while decode_encoded_words decodes every run. encoded_parameter
 * finds one named parameter in a raw field value and decodes it only when it holds encoded words.
 */
#include "mime/words.hpp"

#include <vector>

#include "mime/charsets.hpp"
#include "text/text.hpp"
#include "text/base64.hpp"

namespace vanta {
namespace {

// end is one past the closing "?=", which is where run_at looks for the next word and replace_runs
// resumes copying.
struct Word {
    std::size_t begin = 0, end = 0;  // of "=?...?=" in the text
    std::string charset;             // lower case, without an RFC 2231 language
    std::string bytes;               // the decoded bytes, still in the charset
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Q decoding: '_' gives a blank, '=' followed by two hex digits gives that byte, and anything
// else, including a malformed '=', is kept as it is.
std::string q_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_') {
            out += ' ';
        } else if (text[i] == '=' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The encoded word "=?charset?B?text?=" (or ?Q?) that begins at `at`.
std::optional<Word> word_at(std::string_view text, std::size_t at) {
    // For "=?us-ascii?q?a_b?=", mark is 10, the encoding letter is at 11, the payload runs from 13
    // up to the "?=" at 16, and end is 18; the charset must be 1 to 64 bytes long.
    if (text.compare(at, 2, "=?") != 0) return std::nullopt;
    std::size_t mark = text.find('?', at + 2);
    if (mark == std::string_view::npos || mark == at + 2 || mark - at - 2 > 64 || mark + 2 >= text.size() || text[mark + 2] != '?')
        return std::nullopt;
    std::string_view charset = text.substr(at + 2, mark - at - 2);
    for (char c : charset) {
        if (is_blank(c) || c == '=' || c == '"') return std::nullopt;
    }
    // OR with 0x20 lower-cases the letter, so 'B' and 'Q' are accepted too.
    const char encoding = static_cast<char>(text[mark + 1] | 0x20);
    if (encoding != 'b' && encoding != 'q') return std::nullopt;
    std::size_t close = text.find("?=", mark + 3);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view payload = text.substr(mark + 3, close - mark - 3);
    // A blank inside the payload means this is not one word, so the text is left as it stands.
    for (char c : payload) {
        if (is_blank(c)) return std::nullopt;
    }
    Word word;
    word.begin = at;
    word.end = close + 2;
    // An RFC 2231 language after '*' is dropped, so "UTF-8*en" becomes "utf-8".
    word.charset = lower_ascii(charset.substr(0, charset.find('*')));
    word.bytes = encoding == 'b' ? base64_decode(payload) : q_decode(payload);
    return word;
}

// The adjacent encoded words from the one at `at`: words with nothing but blanks between them.
std::vector<Word> run_at(std::string_view text, std::size_t at) {
    std::vector<Word> run;
    for (std::optional<Word> word = word_at(text, at); word; ) {
        run.push_back(std::move(*word));
        // Blanks, and line ends that fold the field (a line that starts otherwise is another field).
        std::size_t next = run.back().end;
        for (;;) {
            if (next < text.size() && (text[next] == ' ' || text[next] == '\t')) ++next;
            else if (text.compare(next, 2, "\n ") == 0 || text.compare(next, 2, "\n\t") == 0) next += 2;
            else if (text.compare(next, 3, "\r\n ") == 0 || text.compare(next, 3, "\r\n\t") == 0) next += 3;
            else break;
        }
        // A run continues only while a word starts right after the skipped blanks; any other text
        // ends it.
        word = next < text.size() ? word_at(text, next) : std::nullopt;
    }
    return run;
}

std::string decode_run(const std::vector<Word>& run) {
    std::string out;
    for (std::size_t i = 0; i < run.size();) {
        std::string bytes = run[i].bytes;
        std::size_t j = i + 1;
        // Bytes of consecutive words in one charset are joined before conversion, so a multibyte
        // character split over two words converts whole; a change of charset starts a new group.
        for (; j < run.size() && run[j].charset == run[i].charset; ++j) bytes += run[j].bytes;
        out += text_to_utf8(bytes, run[i].charset.c_str());
        i = j;
    }
    return out;
}

bool is_utf8_name(const std::string& charset) { return charset == "utf-8" || charset == "utf8"; }

// Whether GMime would give other text for the run than decode_run does.
bool gmime_reads_otherwise(const std::vector<Word>& run) {
    // Every run of two or more words is rewritten, because GMime joins the words' text before
    // decoding it.
    if (run.size() > 1) return true;
    const Word& word = run.front();
    if (is_utf8_name(word.charset)) return !is_valid_utf8(word.bytes);
    return charset_decoded_here(word.charset);
}

}  // namespace

namespace {

// `text` with each run of adjacent encoded words for which `replace` gives a text replaced by it;
// nothing when no run was.
template <class Replace>
std::optional<std::string> replace_runs(std::string_view text, Replace&& replace) {
    std::string out;
    std::size_t copied = 0;
    bool replaced = false;
    for (std::size_t at = text.find("=?"); at != std::string_view::npos; at = text.find("=?", at + 1)) {
        if (at < copied) continue;
        std::vector<Word> run = run_at(text, at);
        if (run.empty()) continue;
        const std::size_t end = run.back().end;
        if (std::optional<std::string> by = replace(run)) {
            out.append(text.substr(copied, at - copied));
            out += *by;
            copied = end;
            replaced = true;
        }
        // Setting at to end - 1 makes the next search begin just after this run, so a word inside
        // it is never taken as a new run start, whether or not the run was replaced.
        at = end - 1;
    }
    // Text with nothing replaced yields nothing, so callers can keep their original buffer.
    if (!replaced) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

}  // namespace

std::optional<std::string> with_encoded_words_joined(std::string_view block) {
    return replace_runs(block, [](const std::vector<Word>& run) -> std::optional<std::string> {
        if (!gmime_reads_otherwise(run)) return std::nullopt;
        std::string text = decode_run(run);
        // A run that decodes to no text is dropped rather than written as an empty encoded word.
        return text.empty() ? std::string() : "=?UTF-8?B?" + base64_encode(text) + "?=";
    });
}

std::string decode_encoded_words(std::string_view text) {
    return replace_runs(text, [](const std::vector<Word>& run) -> std::optional<std::string> { return decode_run(run); })
        .value_or(std::string(text));
}

std::optional<std::string> encoded_parameter(std::string_view value, std::string_view name) {
    // Parameters follow the first ';'; a quoted value may hold ';' and folded line ends.
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;
        while (i < value.size() && is_blank(value[i])) ++i;
        std::size_t equals = value.find_first_of("=;", i);
        // A parameter with no '=' before the next ';' is skipped; when neither character is left,
        // i becomes npos and the loop ends.
        if (equals == std::string_view::npos || value[equals] == ';') {
            i = equals;
            continue;
        }
        std::string_view key = value.substr(i, equals - i);
        while (!key.empty() && is_blank(key.back())) key.remove_suffix(1);
        i = equals + 1;
        while (i < value.size() && is_blank(value[i])) ++i;
        std::string text;
        if (i < value.size() && value[i] == '"') {
            // Inside quotes, a backslash takes the next byte literally and CR and LF are dropped,
            // which unfolds the value; with no closing quote, i ends at the size, so the find
            // gives npos.
            for (++i; i < value.size() && value[i] != '"'; ++i) {
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                if (value[i] != '\r' && value[i] != '\n') text += value[i];
            }
            i = value.find(';', i);
        } else {
            std::size_t end = value.find(';', i);
            text = std::string(value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
            while (!text.empty() && is_blank(text.back())) text.pop_back();
            i = end;
        }
        // Names compare case-insensitively; a matching value without "=?" gives nothing, so
        // GMime's reading of it stands.
        if (key.size() == name.size() && lower_ascii(key) == lower_ascii(name)) {
            if (text.find("=?") == std::string::npos) return std::nullopt;
            return decode_encoded_words(text);
        }
    }
    return std::nullopt;
}

}  // namespace vanta
