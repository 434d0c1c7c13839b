#include "model/calendar_text.hpp"

#include <libical/ical.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "model/records.hpp"
#include "text/text.hpp"

namespace vanta {

namespace {
std::vector<std::string> unfolded_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t stop = text.find('\n', at);
        std::string line = text.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
        at = stop == std::string::npos ? text.size() : stop + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !lines.empty()) lines.back() += line.substr(1);
        else lines.push_back(line);
    }
    return lines;
}

// Lines of at most 75 octets, continuation lines starting with a blank, never inside a character.
// A piece with no character boundary at all (a run of continuation bytes: the line is not UTF-8)
// is cut at its width, so every piece moves on.
std::string folded(const std::string& line) {
    std::string out;
    std::size_t at = 0, width = 75;
    while (line.size() - at > width) {
        std::size_t cut = at + width;
        while (cut > at && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        if (cut == at) cut = at + width;
        out += line.substr(at, cut - at) + "\r\n ";
        at = cut;
        width = 74;
    }
    out += line.substr(at) + "\r\n";
    return out;
}

std::string property_name(const std::string& line) {
    std::size_t end = line.find_first_of(";:");
    return lower_ascii(line.substr(0, end));
}
}  // namespace

std::string calendar_begin(const std::string& properties) {
    static const std::string kVersion = "VERSION:2.0\r\n", kProdid = "PRODID:-//Tessaline//vantaEngine//EN\r\n";
    if (properties.empty()) return "BEGIN:VCALENDAR\r\n" + kVersion + kProdid + "CALSCALE:GREGORIAN\r\n";
    bool version = false, prodid = false;
    for (const std::string& line : unfolded_lines(properties)) {
        std::string name = property_name(line);
        version = version || name == "version";
        prodid = prodid || name == "prodid";
    }
    return "BEGIN:VCALENDAR\r\n" + (version ? "" : kVersion) + (prodid ? "" : kProdid) + properties;
}

std::string without_attach(const std::string& component) {
    std::string out;
    for (const std::string& line : unfolded_lines(component)) {
        if (property_name(line) == "attach") continue;
        out += folded(line);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> split_timezones(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> zones;
    std::string block, tzid;
    int depth = 0;
    for (const std::string& line : unfolded_lines(text)) {
        std::string upper_line = lower_ascii(line);
        if (upper_line.rfind("begin:", 0) == 0) ++depth;
        if (depth > 0) block += folded(line);
        if (depth == 1 && upper_line.rfind("tzid", 0) == 0 && line.find(':') != std::string::npos) tzid = line.substr(line.find(':') + 1);
        if (upper_line.rfind("end:", 0) == 0 && --depth == 0) {
            zones.emplace_back(tzid, block);
            block.clear();
            tzid.clear();
        }
    }
    return zones;
}

namespace {

// A value as libical takes it, a C string: up to its first NUL.
std::string_view c_text(std::string_view text) { return text.substr(0, text.find('\0')); }

// A TEXT value: line feeds as "\n", backslashes, semicolons and commas escaped, carriage
// returns, backspaces and form feeds left out, everything else as it is.
void append_text_value(std::string& out, std::string_view text) {
    text = c_text(text);
    // A body is tens of thousands of bytes: copied in runs between the bytes that change.
    static constexpr auto kChanged = [] {
        std::array<bool, 256> changed{};
        for (unsigned char c : std::string_view("\n\r\b\f;,\\")) changed[c] = true;
        return changed;
    }();
    out.reserve(out.size() + text.size() + text.size() / 16);
    std::size_t run = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (!kChanged[static_cast<unsigned char>(c)]) continue;
        out.append(text, run, at - run);
        run = at + 1;
        if (c == '\n') out += "\\n";
        else if (c == ';' || c == ',' || c == '\\') {
            out += '\\';
            out += c;
        }
    }
    out.append(text, run, text.size() - run);
}

// A parameter value: quoted when it is empty or holds a semicolon, colon or comma; quotes and
// line feeds as "^'" and "^n"; any other control character, and bytes above 0xF8, as a blank.
void append_parameter_value(std::string& out, std::string_view value) {
    value = c_text(value);
    const bool quoted = value.empty() || value.find_first_of(";:,") != std::string_view::npos;
    if (quoted) out += '"';
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') out += "^n";
        else if (c == '"') out += "^'";
        else if (c == ' ' || c == '\t' || c == '!' || (byte >= 0x80 && byte <= 0xF8) || (byte >= 0x23 && byte <= 0x7E)) out += c;
        else out += ' ';
    }
    if (quoted) out += '"';
}

// One property's line (with its CRLF) folded as libical folds it: a line of 75 octets or more,
// counting the CRLF, is cut after the last semicolon, colon or blank within its first 74, else
// before the last byte that starts a character within its first 75, else after 74 octets.
void append_folded(std::string& out, std::string_view line) {
    constexpr std::size_t kMax = 75;
    for (std::size_t at = 0; at < line.size();) {
        std::size_t next = line.size();
        if (line.size() - at >= kMax) {
            next = 0;
            for (std::size_t pos = at + kMax - 2; pos > at && next == 0; --pos) {
                if (line[pos] == ';' || line[pos] == ':' || line[pos] == ' ') next = pos + 1;
            }
            for (std::size_t pos = at + kMax - 1; pos > at && next == 0; --pos) {
                const auto byte = static_cast<unsigned char>(line[pos]);
                if ((byte & 0x80) == 0 || (byte & 0xC0) == 0xC0) next = pos;
            }
            if (next == 0) next = at + kMax - 1;
        }
        if (at > 0) out += "\r\n ";
        out.append(line, at, next - at);
        at = next;
    }
}

// Years 0 to 3000, which libical writes as "yyyymmddThhmmssZ" (a later time as no time at all).
constexpr std::int64_t kFirstTime = -62167219200, kLastTime = 32535215999;

// The DTSTART or DTSTAMP line of a UTC time; libical's own out of those years.
std::optional<std::string> time_line(const char* name, std::int64_t seconds, bool calling_thread) {
    if (seconds < kFirstTime || seconds > kLastTime) {
        if (!calling_thread) return std::nullopt;
        icaltimetype when = icaltime_from_timet_with_zone(static_cast<time_t>(seconds), 0, icaltimezone_get_utc_timezone());
        icalproperty* property = std::string_view(name) == "DTSTART" ? icalproperty_new_dtstart(when) : icalproperty_new_dtstamp(when);
        char* text = icalproperty_as_ical_string_r(property);
        std::string line = text != nullptr ? text : "";
        free(text);
        icalproperty_free(property);
        return line;
    }
    std::int64_t days = seconds / 86400, rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int year = 0, month = 0, day = 0;
    civil_from_days(days, year, month, day);
    char text[48];
    std::snprintf(text, sizeof text, "%s:%04d%02d%02dT%02d%02d%02dZ\r\n", name, year, month, day, static_cast<int>(rest / 3600),
                  static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    return std::string(text);
}

// The VJOURNAL as libical writes it; none off the calling thread for a time libical must write.
std::optional<std::string> journal(const Item& item, bool with_attachments, bool calling_thread) {
    std::string out = "BEGIN:VJOURNAL\r\n", line;
    auto property = [&](const char* name, std::string_view text) {
        line = name;
        line += ':';
        append_text_value(line, text);
        line += "\r\n";
        append_folded(out, line);
    };
    property("UID", item.message_id.empty() ? item.id + "@vantaEngine" : item.message_id);
    property("SUMMARY", item.subject);
    for (const char* name : {"DTSTART", "DTSTAMP"}) {
        if (!item.date && std::string_view(name) == "DTSTART") continue;
        auto time = time_line(name, item.date ? item.date->unix_seconds : 0, calling_thread);
        if (!time) return std::nullopt;
        out += *time;
    }
    std::string description;
    if (!item.from.empty()) description += "From: " + item.from + "\n";
    if (!item.to.empty()) description += "To: " + item.to + "\n";
    description += "\n" + body_text(item);
    property("DESCRIPTION", lossy_utf8(description));
    if (with_attachments) {
        for (const Attachment& attachment : item.attachments) {
            if (attachment.content.empty()) continue;
            line = "ATTACH;VALUE=BINARY;ENCODING=BASE64;FMTTYPE=";
            append_parameter_value(line, attachment.media_type);
            line += ";FILENAME=";
            append_parameter_value(line, attachment.file_name);
            line += ':';
            line += base64_encode(attachment.content);
            line += "\r\n";
            append_folded(out, line);
        }
    }
    out += "END:VJOURNAL\r\n";
    return out;
}

}  // namespace

std::optional<std::string> message_journal_ahead(const Item& item, bool with_attachments) { return journal(item, with_attachments, false); }

std::string message_journal(const Item& item, bool with_attachments) { return *journal(item, with_attachments, true); }

}  // namespace vanta
