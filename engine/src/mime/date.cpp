#include "mime/date.hpp"

#include <array>
#include <charconv>
#include <string>
#include <vector>

#include "text/text.hpp"

namespace vanta {
namespace {

bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool is_alpha(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

int number(std::string_view s) {
    int value = 0;
    std::from_chars(s.data(), s.data() + s.size(), value);
    return value;
}

// 1 to 12 for a month name or its first three letters, else 0.
int month_of(std::string_view word) {
    static const std::array<const char*, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    if (word.size() < 3 || !is_alpha(word)) return 0;
    std::string head = lower_ascii(word.substr(0, 3));
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        if (head == kMonths[i]) return static_cast<int>(i) + 1;
    }
    return 0;
}

// Comments dropped; words split at blanks and commas, and "12-Mar-2024" split at its dashes.
std::vector<std::string_view> words_of(std::string_view text, std::string& storage) {
    storage.clear();
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (depth > 0) {
            if (c == '\\') ++i;
            else if (c == '(') ++depth;
            else if (c == ')' && --depth == 0) storage += ' ';
        } else if (c == '(') {
            depth = 1;
            storage += ' ';
        } else {
            storage += c;
        }
    }
    std::vector<std::string_view> words;
    std::string_view rest(storage);
    while (!rest.empty()) {
        std::size_t start = rest.find_first_not_of(" \t\r\n,");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        std::size_t end = rest.find_first_of(" \t\r\n,");
        std::string_view word = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        // A zone written against the time: "00:01+0000".
        if (std::size_t colon = word.find(':'); colon != std::string_view::npos) {
            std::size_t sign = word.find_first_of("+-", colon);
            if (sign != std::string_view::npos) {
                words.push_back(word.substr(0, sign));
                words.push_back(word.substr(sign));
                continue;
            }
        }
        std::size_t d1 = word.find('-');
        std::size_t d2 = d1 == std::string_view::npos ? d1 : word.find('-', d1 + 1);
        if (d1 > 0 && d2 != std::string_view::npos && word.find('-', d2 + 1) == std::string_view::npos &&
            month_of(word.substr(d1 + 1, d2 - d1 - 1)) != 0) {
            words.push_back(word.substr(0, d1));
            words.push_back(word.substr(d1 + 1, d2 - d1 - 1));
            words.push_back(word.substr(d2 + 1));
        } else {
            words.push_back(word);
        }
    }
    return words;
}

// "10:00", "10:00:00", also with dots.
bool read_time(std::string_view word, int& hour, int& minute, int& second) {
    char separator = word.find(':') != std::string_view::npos ? ':' : '.';
    std::array<std::string_view, 3> parts;
    std::size_t count = 0;
    while (count < parts.size()) {
        std::size_t at = word.find(separator);
        parts[count++] = word.substr(0, at);
        if (at == std::string_view::npos) break;
        word.remove_prefix(at + 1);
        if (count == parts.size()) return false;  // a fourth part
    }
    if (count < 2) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (!is_digits(parts[i]) || parts[i].size() > 2) return false;
    }
    hour = number(parts[0]);
    minute = number(parts[1]);
    second = count == 3 ? number(parts[2]) : 0;
    return hour <= 23 && minute <= 59 && second <= 60;  // 60: a leap second
}

// Minutes east of UTC. The military letters were defined with the wrong sign in RFC 822, so
// like every other unknown name they say nothing about the offset: UTC.
std::optional<int> read_zone(std::string_view word) {
    if ((word[0] == '+' || word[0] == '-') && word.size() > 1) {
        std::string digits(word.substr(1));
        if (digits.size() == 5 && digits[2] == ':') digits.erase(2, 1);
        if (digits.size() != 4 || !is_digits(digits)) return std::nullopt;
        int hours = number(std::string_view(digits).substr(0, 2));
        int minutes = number(std::string_view(digits).substr(2));
        if (hours > 23 || minutes > 59) return std::nullopt;
        int offset = hours * 60 + minutes;
        return word[0] == '-' ? -offset : offset;
    }
    if (!is_alpha(word)) return std::nullopt;
    static const std::pair<const char*, int> kZones[] = {
        {"ut", 0},        {"utc", 0},       {"gmt", 0},       {"z", 0},         {"est", -5 * 60}, {"edt", -4 * 60},
        {"cst", -6 * 60}, {"cdt", -5 * 60}, {"mst", -7 * 60}, {"mdt", -6 * 60}, {"pst", -8 * 60}, {"pdt", -7 * 60},
    };
    std::string name = lower_ascii(word);
    for (auto [zone, offset] : kZones) {
        if (name == zone) return offset;
    }
    return 0;
}

int days_in_month(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<DateTime> parse_mail_date(std::string_view text) {
    std::string storage;
    std::vector<std::string_view> words = words_of(text, storage);
    std::size_t at = 0;
    // The day name says nothing the date does not (RFC 5322 section 3.3), and mailers write it in
    // their own language ("qui", "Mi"): any word before the day of the month, or before a month
    // name followed by the day, is skipped.
    auto starts_date = [&](std::size_t i) {
        if (is_digits(words[i])) return true;
        return month_of(words[i]) != 0 && i + 1 < words.size() && is_digits(words[i + 1]) &&
               !(i + 2 < words.size() && month_of(words[i + 2]) != 0);
    };
    while (at < words.size() && !starts_date(at)) ++at;
    if (words.size() < at + 4) return std::nullopt;
    std::string_view day_word = words[at], month_word = words[at + 1], year_word = words[at + 2], time_word = words[at + 3];
    // "Mar 12 2024 10:00" and the asctime "Mar 12 10:00:00 2024".
    if (month_of(day_word) != 0 && is_digits(month_word)) std::swap(day_word, month_word);
    if (year_word.find_first_of(":.") != std::string_view::npos && is_digits(time_word)) std::swap(year_word, time_word);

    int month = month_of(month_word);
    // A year has two digits at least, even in the obsolete forms.
    if (month == 0 || !is_digits(day_word) || day_word.size() > 2 || !is_digits(year_word) || year_word.size() < 2 || year_word.size() > 4)
        return std::nullopt;
    int year = number(year_word);
    if (year_word.size() == 2) year += year < 50 ? 2000 : 1900;
    else if (year_word.size() == 3) year += 1900;
    int day = number(day_word);
    if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
    int hour = 0, minute = 0, second = 0;
    if (!read_time(time_word, hour, minute, second)) return std::nullopt;
    // No zone, or a name that says nothing: the time is taken as UTC, as the date's writer most
    // likely meant by leaving it out. A numeric offset that cannot be read would give a wrong
    // time, so the date is not read at all.
    int offset = 0;
    if (words.size() > at + 4) {
        std::string_view zone = words[at + 4];
        std::optional<int> read = read_zone(zone);
        if (!read && (zone[0] == '+' || zone[0] == '-')) return std::nullopt;
        offset = read.value_or(0);
    }

    DateTime when;
    when.offset_minutes = offset;
    when.unix_seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset * 60LL;
    return when;
}

}  // namespace vanta
