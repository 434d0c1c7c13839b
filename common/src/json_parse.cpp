/*
 * Screens JSON text from outside before the library builds it. parse_json first runs
 * json_depth_within, a single bracket count, then refuses NUL bytes, and only then calls the
 * library parser, turning its exceptions into error text. json_text_valid instead runs JsonCheck,
 * a recursive descent that validates without building anything; its own recursion is bounded by
 * the same limit. holds_nul_text searches a value already parsed for NULs that escapes produced.
 */
#include "common/json_parse.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "common/percent.hpp"

namespace tessaline {

// The depth is raised before it is compared, so a limit of 256 allows exactly 256 levels:
// "[[1],{}]" reaches 2. A stray closing bracket never drives the count below zero; the parser
// refuses such a text anyway.
bool json_depth_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;  // the escaped byte cannot end the string
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > limit) return false;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

namespace {

// One recursive descent over the text, as strict as the JSON library's parser: the same grammar,
// the same refusal of lone surrogate escapes and of numbers too large for a double.
class JsonCheck {
public:
    // One cursor, at_, walks toward end_. Each method starts where the last one stopped and
    // returns false at the first mismatch, after which the cursor's position no longer matters.
    JsonCheck(std::string_view text, std::size_t limit) : at_(text.data()), end_(text.data() + text.size()), limit_(limit) {}

    // Exactly one value: "1 2" fails because bytes remain after the first value.
    bool whole() {
        skip_space();
        if (!value(0)) return false;
        skip_space();
        return at_ == end_;
    }

private:
    // A byte that starts nothing else, such as a byte order mark, goes to number and is refused
    // there.
    bool value(std::size_t depth) {
        if (at_ == end_) return false;
        switch (*at_) {
            case '{': return members(depth + 1, '}', true);
            case '[': return members(depth + 1, ']', false);
            case '"': return string();
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default: return number();
        }
    }

    // An object's members or an array's elements, after the opening bracket.
    bool members(std::size_t depth, char close, bool named) {
        // depth counts the open brackets including this one, so "[[]]" fails under limit 1.
        if (depth > limit_) return false;
        ++at_;
        skip_space();
        // "[]" and "{}" end here. A trailing comma, as in "[1,]", fails because value then sees
        // ']' and number refuses it.
        if (at_ != end_ && *at_ == close) return ++at_, true;
        for (;;) {
            if (named) {
                // An object key must be a string; "{1:2}" fails.
                if (at_ == end_ || *at_ != '"' || !string()) return false;
                skip_space();
                if (at_ == end_ || *at_ != ':') return false;
                ++at_;
                skip_space();
            }
            if (!value(depth)) return false;
            skip_space();
            if (at_ == end_) return false;
            if (*at_ == close) return ++at_, true;
            if (*at_ != ',') return false;
            ++at_;
            skip_space();
        }
    }

    // Whether any of eight bytes is a quote, a backslash or a control character.
    static bool stops_in(std::uint64_t word) {
        // The zero-byte test: (x - 0x01…) & ~x & 0x80… is nonzero only when some byte of x is
        // zero. XOR with a repeated quote or backslash turns that byte into zero. Subtracting 0x20
        // instead flags any byte below a space: a tab, 0x09, borrows and sets its high bit, and
        // ~word rules out bytes at or above 0x80.
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
        auto has_zero = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; };
        const bool below_space = ((word - kOnes * 0x20) & ~word & kHighs) != 0;
        return below_space || has_zero(word ^ (kOnes * '"')) || has_zero(word ^ (kOnes * '\\'));
    }

    bool string() {
        // Entered at the opening quote. A hit in stops_in hands the bytes to the loop below one at
        // a time until the stop is consumed, and then the eight-byte scan resumes.
        ++at_;
        for (;;) {
            // The bulk of a long text, eight plain bytes at a time.
            while (end_ - at_ >= 8) {
                std::uint64_t word;
                std::memcpy(&word, at_, sizeof word);
                if (stops_in(word)) break;
                at_ += 8;
            }
            if (at_ == end_) return false;
            const auto c = static_cast<unsigned char>(*at_++);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c == '\\' && !escape()) return false;
        }
    }

    bool escape() {
        if (at_ == end_) return false;
        switch (*at_++) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't': return true;
            case 'u': break;
            default: return false;
        }
        int unit = hex4();
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        // hex4's -1 for bad digits lands here, and unit >= 0 then refuses it.
        if (unit < 0xD800 || unit > 0xDBFF) return unit >= 0;
        // a high surrogate stands only before a low one
        if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
        at_ += 2;
        int low = hex4();
        return low >= 0xDC00 && low <= 0xDFFF;
    }

    // Gives -1 when fewer than four bytes remain or a byte is not hex; the cursor may have moved,
    // which does not matter once the check fails.
    int hex4() {
        if (end_ - at_ < 4) return -1;
        int unit = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = hex_digit(*at_++);
            if (digit < 0) return -1;
            unit = unit * 16 + digit;
        }
        return unit;
    }

    // "tru" fails here. "truex" passes here but fails at the 'x' in whole or members.
    bool word(std::string_view literal) {
        if (static_cast<std::size_t>(end_ - at_) < literal.size() || std::string_view(at_, literal.size()) != literal) return false;
        at_ += literal.size();
        return true;
    }

    std::size_t digits() {
        const char* from = at_;
        while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
        return static_cast<std::size_t>(at_ - from);
    }

    // A single '0' or a digit 1–9 followed by more digits, then an optional fraction and an
    // optional exponent, each needing at least one digit. "01" leaves the '1' unconsumed and
    // fails, and "-", "1." and "1e" fail here. A plain number under 300 bytes holds at most 299
    // digits, far below a double's largest value, so the from_chars test is skipped for it.
    bool number() {
        const char* start = at_;
        if (at_ != end_ && *at_ == '-') ++at_;
        if (at_ == end_) return false;
        if (*at_ == '0') {
            ++at_;
        } else if (*at_ < '1' || *at_ > '9' || digits() == 0) {
            return false;
        }
        if (at_ != end_ && *at_ == '.') {
            ++at_;
            if (digits() == 0) return false;
        }
        bool exponent = false;
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            exponent = true;
            ++at_;
            if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
            if (digits() == 0) return false;
        }
        // Only a number with an exponent or hundreds of digits can be beyond a double.
        return (!exponent && at_ - start < 300) || finite(std::string_view(start, static_cast<std::size_t>(at_ - start)));
    }

    // The parser refuses a number that overflows a double, not one that underflows to zero.
    static bool finite(std::string_view number) {
        // from_chars reports result_out_of_range for an overflow and for an underflow alike. power
        // is the position of the first nonzero digit: "123.4" gives 3 and "0.00012" gives -3.
        // "1e400" sums to 401 and is refused, while "1e-400" sums to -399 and is accepted as an
        // underflow. The exponent is capped at 2^40 so that a long run of digits cannot overflow.
        double value = 0;
        if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc::result_out_of_range) return true;
        // Out of range either way: an overflow has its first digit other than 0 at a power of ten
        // above 300, an underflow below -300.
        constexpr auto npos = std::string_view::npos;
        const std::size_t e = number.find_first_of("eE");
        std::string_view mantissa = number.substr(0, e);
        // The text is never empty here, and an exponent has at least one digit, because number has
        // already checked both.
        if (mantissa[0] == '-') mantissa.remove_prefix(1);
        const std::size_t point = mantissa.find('.');
        const std::string_view whole = mantissa.substr(0, point);
        const std::string_view fraction = point == npos ? std::string_view() : mantissa.substr(point + 1);
        long long power = 0;
        if (std::size_t lead = whole.find_first_not_of('0'); lead != npos) {
            power = static_cast<long long>(whole.size() - lead);
        } else {
            power = -static_cast<long long>(std::min(fraction.find_first_not_of('0'), fraction.size()));
        }
        long long exponent = 0;
        if (e != npos) {
            std::string_view digits = number.substr(e + 1);
            const bool negative = digits[0] == '-';
            if (digits[0] == '-' || digits[0] == '+') digits.remove_prefix(1);
            for (char d : digits) exponent = std::min(exponent * 10 + (d - '0'), 1LL << 40);
            if (negative) exponent = -exponent;
        }
        return power + exponent < 0;
    }

    // Only the four JSON whitespace bytes are skipped; any other byte, such as a form feed, stays
    // and makes the check fail.
    void skip_space() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
    }

    const char* at_;
    const char* end_;
    std::size_t limit_;
};

}  // namespace

bool json_text_valid(std::string_view text, std::size_t limit) { return JsonCheck(text, limit).whole(); }

Result<Json> parse_json(std::string_view text, const Json::parser_callback_t& callback) {
    // The depth is checked before anything else, so a text nested too deeply never reaches the
    // recursive parser, whatever else is wrong with it.
    if (!json_depth_within(text)) return fail(kJsonTooDeep);
    // The library ends the text at a NUL byte and takes whatever follows; no JSON text holds one.
    if (text.find('\0') != std::string_view::npos) return fail(kJsonHoldsNul);
    try {
        // Every parse failure the library throws derives from Json::exception, and its what() text
        // becomes the error.
        return Json::parse(text, callback);
    } catch (const Json::exception& error) {
        return fail(error.what());
    }
}

// The error text is dropped; callers see only is_discarded().
Json parse_json_or_discarded(std::string_view text) {
    auto parsed = parse_json(text);
    return parsed ? std::move(*parsed) : Json(Json::value_t::discarded);
}

// Keys are searched as well as strings, at any depth. Numbers, booleans and null hold no text and
// give false. The recursion goes as deep as the value nests.
bool holds_nul_text(const Json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>().find('\0') != std::string::npos;
    if (value.is_array()) {
        for (const Json& element : value) {
            if (holds_nul_text(element)) return true;
        }
    } else if (value.is_object()) {
        for (const auto& [key, element] : value.items()) {
            if (key.find('\0') != std::string::npos || holds_nul_text(element)) return true;
        }
    }
    return false;
}

}  // namespace tessaline
