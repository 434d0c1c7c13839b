/*
 * Parses an absolute URL the way a browser's basic URL parser does without a base, keeping only
 * the scheme, host, port, query and fragment. parse_absolute_url trims the text, reads the scheme
 * and looks it up in the special-scheme table, then splits the authority into credentials, host
 * and port. Each host goes through parse_host, which hands it to ipv6_host, percent-encodes it as
 * an opaque host, or maps it with domain_to_ascii and then turns it into an IPv4 address when its
 * last label is numeric. The only shared state is the ICU UTS #46 object, opened on the first
 * non-ASCII or punycode domain and reused by every later call.
 */
#include "sign_in/url_standard.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <unicode/uidna.h>

#include "common/percent.hpp"
#include "common/utf8.hpp"

namespace tessaline::sign_in {

namespace {

// These test ASCII ranges directly and do not depend on the locale, so no byte of a UTF-8 sequence
// ever counts as a letter or digit.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

// The prefix is compared case-insensitively. A label carrying it sends even an all-ASCII domain
// through ICU, so its punycode gets validated.
bool starts_with_xn(std::string_view label) { return label.size() >= 4 && lowered(label.substr(0, 4)) == "xn--"; }

// Schemes whose URLs always have a host and whose `\` is a `/`, with their default ports (0: none).
struct SpecialScheme {
    std::string_view name;
    int default_port;
};
constexpr SpecialScheme kSpecialSchemes[] = {{"ftp", 21}, {"file", 0}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}};

// Linear search over the static table. The returned pointer stays valid for the program's life,
// and null marks a non-special scheme.
const SpecialScheme* special_scheme(std::string_view scheme) {
    for (const auto& s : kSpecialSchemes) {
        if (s.name == scheme) return &s;
    }
    return nullptr;
}

// Used alone for opaque hosts, where '%' is allowed so that escapes already written survive.
bool forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>': case '?': case '@':
        case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Checked on the domain after percent-decoding and IDNA mapping, because either step can produce a
// control, '%' or DEL that the input did not show.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F; }

// Empty parts are kept: "a..b." gives {"a", "", "b", ""}, and an empty text gives one empty part,
// so callers can always use back().
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// One part of an IPv4 address: decimal, octal after a leading 0, hexadecimal after 0x. Values
// beyond any address are held at 2^40, which every later test refuses.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
    // "0x1F" gives 31 and "017" gives 15. "08" fails because 8 is not below radix 8. "0x" gives 0,
    // since nothing is left after the prefix and the loop never runs.
    if (text.empty()) return std::nullopt;
    int radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = hex_digit(c);
        // The is_digit test keeps letters out of decimal and octal parts, whatever hex_digit makes
        // of them.
        if (digit < 0 || digit >= radix || (radix != 16 && !is_digit(c))) return std::nullopt;
        // Clamping stops a long run of digits from overflowing the multiplication. 2^40 exceeds
        // every per-part limit in ipv4_host, so a clamped part is always refused.
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
    }
    return value;
}

// One trailing dot is ignored: "example.1." looks at "1" and returns true. "foo.0x" also returns
// true, because "0x" reads as 0, and ipv4_host then refuses "foo". A lone "." returns false.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    bool all_digits = !last.empty();
    for (char c : last) all_digits = all_digits && is_digit(c);
    return all_digits || ipv4_number(last).has_value();
}

Result<std::string> ipv4_host(std::string_view domain) {
    auto parts = split_dots(domain);
    // Only a single trailing empty part is dropped. Empty parts elsewhere reach ipv4_number and
    // fail.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail("an IPv4 address of more than four parts");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = ipv4_number(part);
        if (!number) return fail("an IPv4 address with a part that is no number");
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return fail("an IPv4 address with a part above 255");
    }
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail("an IPv4 address out of range");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." + std::to_string((address >> 8) & 0xFF) +
           "." + std::to_string(address & 0xFF);
}

// compress holds the piece index where "::" stood. "1::2" first fills address[0]=1 and
// address[2]=2 with compress 2. The shift below then moves the 2 into address[7], and the result
// is serialised as "[1::2]".
Result<std::string> ipv6_host(std::string_view text) {
    std::array<unsigned, 8> address{};
    int piece = 0, compress = -1;
    std::size_t p = 0;
    // Past the end, at gives -1 instead of a character, so every lookahead stays inside text.
    auto at = [&](std::size_t i) -> int { return i < text.size() ? static_cast<unsigned char>(text[i]) : -1; };
    const Error invalid = fail("an invalid IPv6 address");
    if (at(p) == ':') {
        if (at(p + 1) != ':') return invalid;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return invalid;
        if (at(p) == ':') {
            if (compress != -1) return invalid;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && at(p) != -1 && hex_digit(static_cast<char>(at(p))) >= 0) {
            value = value * 16 + hex_digit(static_cast<char>(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return invalid;
            p -= length;
            if (piece > 6) return invalid;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int part = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return invalid;
                }
                if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return invalid;
                while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
                    int digit = at(p) - '0';
                    if (part == -1) part = digit;
                    else if (part == 0) return invalid;
                    else part = part * 10 + digit;
                    if (part > 255) return invalid;
                    ++p;
                }
                address[piece] = address[piece] * 0x100 + part;
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return invalid;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return invalid;
        } else if (at(p) != -1) {
            return invalid;
        }
        address[piece++] = value;
    }
    // Moves the pieces read after "::" to the end of the address, right to left, leaving zeros in
    // the gap.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return invalid;
    }
    // The first longest run of two or more zero pieces is written as "::".
    int best = -1, best_length = 1;
    // best_length starts at 1, so a single zero piece is never compressed. For [1,0,0,2,0,0,0,3]
    // the run at 4 (length 3) beats the run at 1 (length 2), giving "1:0:0:2::3". A run at index 0
    // is written "::", so the loopback address becomes "[::1]".
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) {
            best = i;
            best_length = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        std::string hex;
        // Hex digits without leading zeros, in lower case. The loop runs once while hex is still
        // empty, so a zero piece prints "0".
        for (unsigned v = address[i]; hex.empty() || v; v >>= 4) hex.insert(hex.begin(), kHex[v & 0xF]);
        out += hex;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// The UTS #46 processing that the URL standard names, from ICU: non-transitional, with the bidi
// and joiner checks, without the STD3 rules; hyphen places and DNS lengths are not checked.
Result<std::string> domain_to_ascii(const std::string& domain) {
    // A pure-ASCII domain with no "xn--" label skips ICU entirely and is only lower-cased.
    bool ascii = true;
    for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    bool punycode = false;
    for (auto label : split_dots(domain)) punycode = punycode || starts_with_xn(label);
    std::string result;
    if (ascii && !punycode) {
        result = lowered(domain);
    } else {
        static const UIDNA* idna = [] {
            UErrorCode status = U_ZERO_ERROR;
            // opened once and never closed: ICU allows its use from several threads at once
            return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        }();
        // If ICU could not open the object, every non-ASCII or punycode domain fails here.
        if (!idna) return fail("an international domain name, which this build cannot read");
        // Errors set aside to match the URL standard, which also includes empty labels, so "a..b"
        // is accepted by ICU's part.
        constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                           UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        // The first buffer is a guess. On overflow ICU reports the needed length and the second
        // attempt uses exactly that. A second overflow is a failure and is refused below.
        result.resize(domain.size() * 4 + 64);
        for (int attempt = 0; attempt < 2; ++attempt) {
            UErrorCode status = U_ZERO_ERROR;
            UIDNAInfo info = UIDNA_INFO_INITIALIZER;
            int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), result.data(),
                                                    static_cast<int32_t>(result.size()), &info, &status);
            if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
                result.resize(static_cast<std::size_t>(length) + 1);
                continue;
            }
            if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return fail("an invalid international domain name");
            result.resize(static_cast<std::size_t>(length));
            break;
        }
    }
    // Reached when a domain maps to nothing at all.
    if (result.empty()) return fail("an empty host");
    for (char c : result) {
        if (forbidden_domain_char(static_cast<unsigned char>(c))) return fail("a character that no host name may hold");
    }
    return result;
}

// Bracketed input is always IPv6. A lone "[" fails because its last character is not "]".
Result<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return fail("an unclosed IPv6 address");
        return ipv6_host(input.substr(1, input.size() - 2));
    }
    // For a non-special scheme the host is opaque. Bytes outside printable ASCII are
    // percent-encoded in upper-case hex, so 0xC3 becomes "%C3", and existing escapes stay as
    // written.
    if (!special) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string out;
        for (char c : input) {
            auto b = static_cast<unsigned char>(c);
            if (forbidden_host_char(b)) return fail("a character that no host may hold");
            if (b < 0x20 || b > 0x7E) {
                out += '%';
                out += kHex[b >> 4];
                out += kHex[b & 0xF];
            } else {
                out += c;
            }
        }
        return out;
    }
    // A special host is percent-decoded and read as UTF-8 before mapping, so "EXAMPLE%2Ecom"
    // becomes "example.com".
    auto ascii = domain_to_ascii(lossy_utf8(percent_decode(input)));
    if (!ascii) return ascii;
    if (ends_in_a_number(*ascii)) return ipv4_host(*ascii);
    return ascii;
}

// The port after a host: decimal digits only, at most 65535.
Result<std::optional<int>> parse_port(std::string_view digits, const SpecialScheme* special) {
    if (digits.empty()) return std::optional<int>();
    long value = 0;
    for (char c : digits) {
        if (!is_digit(c)) return fail("a port that is no number");
        value = value * 10 + (c - '0');
        // Checked on every digit, so a long digit run cannot overflow value.
        if (value > 65535) return fail("a port above 65535");
    }
    if (special && special->default_port == value) return std::optional<int>();
    return std::optional<int>(static_cast<int>(value));
}

// Both "C:" and "C|" count.
bool windows_drive_letter(std::string_view text) { return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|'); }

}  // namespace

// Bytes up to 0x20 (C0 controls and space) are trimmed only at the ends; tabs and line breaks go
// everywhere. " a\tb\n" gives "ab".
std::string without_blanks_and_breaks(std::string_view input) {
    std::size_t begin = 0, end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out += input[i];
    }
    return out;
}

Result<ParsedUrl> parse_absolute_url(std::string_view input) {
    const std::string s = without_blanks_and_breaks(input);
    const std::size_t n = s.size();
    ParsedUrl url;

    // Anything not starting with a letter, the empty text included, is treated as relative and
    // refused.
    if (n == 0 || !is_alpha(s[0])) return fail("a relative URL without a base");
    std::size_t i = 1;
    while (i < n && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i == n || s[i] != ':') return fail("a relative URL without a base");
    url.scheme = lowered(std::string_view(s).substr(0, i));
    ++i;
    const SpecialScheme* special = special_scheme(url.scheme);
    // For special schemes a backslash counts as a slash everywhere in the authority and path.
    auto slash = [&](std::size_t k) { return k < n && (s[k] == '/' || (special && s[k] == '\\')); };
    // Where the host part ends: at the path, the query or the fragment.
    auto authority_end = [&](std::size_t from) {
        std::size_t k = from;
        while (k < n && !slash(k) && s[k] != '?' && s[k] != '#') ++k;
        return k;
    };

    if (url.scheme == "file") {
        if (slash(i) && slash(i + 1)) {
            std::size_t end = authority_end(i + 2);
            std::string_view host = std::string_view(s).substr(i + 2, end - i - 2);
            if (windows_drive_letter(host)) {
                url.host = "";
                i += 2;  // the drive letter is the path's first segment
            } else {
                if (host.empty()) {
                    url.host = "";
                } else {
                    auto parsed = parse_host(host, true);
                    if (!parsed) return fail(parsed.error());
                    url.host = *parsed == "localhost" ? std::string() : *parsed;
                }
                i = end;
            }
        } else {
            url.host = "";
        }
    } else if (special || (i + 1 < n && s[i] == '/' && s[i + 1] == '/')) {
        // A special scheme takes any run of slashes (or none) before its authority.
        if (special) {
            while (slash(i)) ++i;
        } else {
            // A non-special scheme needs exactly the two slashes; "mailto:x" never gets here and
            // leaves host unset.
            i += 2;
        }
        std::size_t end = authority_end(i);
        std::string_view authority = std::string_view(s).substr(i, end - i);
        // The last '@' ends the credentials, so "a@b@host" takes "host" as the host. Credentials
        // are not kept.
        std::size_t at = authority.rfind('@');
        std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
        if (at != std::string_view::npos && host_port.empty()) return fail("credentials without a host");
        std::size_t colon = std::string_view::npos;
        bool in_brackets = false;
        // Brackets are tracked so that "[::1]:8080" splits at the colon after ']' rather than
        // inside the address.
        for (std::size_t k = 0; k < host_port.size(); ++k) {
            if (host_port[k] == '[') in_brackets = true;
            if (host_port[k] == ']') in_brackets = false;
            if (host_port[k] == ':' && !in_brackets) {
                colon = k;
                break;
            }
        }
        std::string_view host = host_port.substr(0, colon);
        if (colon != std::string_view::npos && host.empty()) return fail("a port without a host");
        if (special && host.empty()) return fail("an empty host");
        auto parsed = parse_host(host, special != nullptr);
        if (!parsed) return fail(parsed.error());
        url.host = *parsed;
        if (colon != std::string_view::npos) {
            auto port = parse_port(host_port.substr(colon + 1), special);
            if (!port) return fail(port.error());
            url.port = *port;
        }
        i = end;
    }
    // The path, opaque or not, never fails; it ends at the query or the fragment.
    std::size_t mark = s.find_first_of("?#", i);
    if (mark != std::string::npos && s[mark] == '?') {
        std::size_t hash = s.find('#', mark);
        url.query = s.substr(mark + 1, hash == std::string::npos ? std::string::npos : hash - mark - 1);
        mark = hash;
    }
    if (mark != std::string::npos) url.fragment = s.substr(mark + 1);
    return url;
}

}  // namespace tessaline::sign_in
