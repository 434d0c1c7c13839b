#include "model/calendar_text.hpp"

#include <libical/ical.h>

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

std::string message_journal(const Item& item, bool with_attachments) {
    icalcomponent* journal = icalcomponent_new(ICAL_VJOURNAL_COMPONENT);
    std::string uid = item.message_id.empty() ? item.id + "@vantaEngine" : item.message_id;
    icalcomponent_add_property(journal, icalproperty_new_uid(uid.c_str()));
    icalcomponent_add_property(journal, icalproperty_new_summary(item.subject.c_str()));
    if (item.date) {
        icaltimetype when = icaltime_from_timet_with_zone(static_cast<time_t>(item.date->unix_seconds), 0, icaltimezone_get_utc_timezone());
        icalcomponent_add_property(journal, icalproperty_new_dtstart(when));
        icalcomponent_add_property(journal, icalproperty_new_dtstamp(when));
    } else {
        icalcomponent_add_property(journal, icalproperty_new_dtstamp(icaltime_from_timet_with_zone(0, 0, icaltimezone_get_utc_timezone())));
    }
    std::string description;
    if (!item.from.empty()) description += "From: " + item.from + "\n";
    if (!item.to.empty()) description += "To: " + item.to + "\n";
    description += "\n" + body_text(item);
    icalcomponent_add_property(journal, icalproperty_new_description(lossy_utf8(description).c_str()));
    if (with_attachments) {
        for (const Attachment& attachment : item.attachments) {
            if (attachment.content.empty()) continue;
            std::string encoded = base64_encode(attachment.content);
            icalattach* attach = icalattach_new_from_data(encoded.c_str(), nullptr, nullptr);
            icalproperty* property = icalproperty_new_attach(attach);
            icalattach_unref(attach);
            icalproperty_add_parameter(property, icalparameter_new_encoding(ICAL_ENCODING_BASE64));
            icalproperty_add_parameter(property, icalparameter_new_value(ICAL_VALUE_BINARY));
            icalproperty_add_parameter(property, icalparameter_new_fmttype(attachment.media_type.c_str()));
            icalproperty_add_parameter(property, icalparameter_new_filename(attachment.file_name.c_str()));
            icalcomponent_add_property(journal, property);
        }
    }
    char* text = icalcomponent_as_ical_string_r(journal);
    std::string out = text != nullptr ? text : "";
    free(text);
    icalcomponent_free(journal);
    return out;
}

}  // namespace vanta
