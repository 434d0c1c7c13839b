/*
 * Turns the libical properties of one calendar component into model values: an organizer or
 * attendee, an attachment, the summary. attendee_of and summary_of also read the component's raw
 * Block, the first to give the source line of a value that is no address, the second to put back
 * the blanks libical trimmed. An attachment given by link becomes an internet shortcut file; one
 * given inline is base64-decoded.
 */
#include "readers/ics_properties.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace vanta::ics {

// Both present gives "name <address>"; with one missing the other stands alone, and with both
// missing the result is empty.
std::string format_attendee(const Attendee& who) {
    if (who.name.empty()) return who.email;
    if (who.email.empty()) return who.name;
    return who.name + " <" + who.email + ">";
}

Attachment attachment_of(icalproperty* property, std::size_t position) {
    Attachment attachment;
    if (icalparameter* type = icalproperty_get_first_parameter(property, ICAL_FMTTYPE_PARAMETER)) {
        if (const char* t = icalparameter_get_fmttype(type)) attachment.media_type = lossy_utf8(lower_ascii(t));
    }
    if (icalparameter* name = icalproperty_get_first_parameter(property, ICAL_FILENAME_PARAMETER)) {
        if (const char* n = icalparameter_get_filename(name)) attachment.file_name = lossy_utf8(n);
    }
    // X- filename parameters count only while no name is known, so FILENAME wins over them and the
    // first matching X- parameter wins over later ones.
    for (icalparameter* x = icalproperty_get_first_parameter(property, ICAL_X_PARAMETER); x != nullptr;
         x = icalproperty_get_next_parameter(property, ICAL_X_PARAMETER)) {
        const char* xname = icalparameter_get_xname(x);
        const char* xvalue = icalparameter_get_xvalue(x);
        if (xname == nullptr || xvalue == nullptr || !attachment.file_name.empty()) continue;
        std::string n = upper(xname);
        if (n == "X-FILENAME" || n == "X-APPLE-FILENAME" || n == "X-EVOLUTION-CALDAV-ATTACHMENT-NAME" || n == "X-ORACLE-FILENAME") {
            attachment.file_name = lossy_utf8(xvalue);
        }
    }
    icalattach* attach = icalproperty_get_attach(property);
    if (attach != nullptr && icalattach_get_is_url(attach)) {
        const char* url = icalattach_get_url(attach);
        attachment.uri = url != nullptr ? lossy_utf8(url) : std::string();
        if (attachment.file_name.empty()) {
            std::string tail = attachment.uri.substr(attachment.uri.find_last_of('/') + 1);
            tail = tail.substr(0, tail.find_first_of("?#"));
            attachment.file_name = tail.empty() ? "link" : tail;
        }
        if (attachment.file_name.empty()) attachment.file_name = "link";
        // The file itself is elsewhere (and is not fetched): what we hand over is a shortcut to
        // it, so a download is never a ".pdf" that holds an address.
        attachment.file_name += ".url";
        attachment.media_type = "text/plain";
        attachment.content = "[InternetShortcut]\r\nURL=" + attachment.uri + "\r\n";
        attachment.size = attachment.content.size();
    } else if (attach != nullptr) {
        const char* data = reinterpret_cast<const char*>(icalattach_get_data(attach));
        // Inline data is taken as base64; absent data gives empty content and size 0.
        attachment.content = base64_decode(data != nullptr ? data : "");
        attachment.size = attachment.content.size();
        if (attachment.media_type.empty()) attachment.media_type = "application/octet-stream";
    }
    // position counts from zero, so the first unnamed attachment is "attachment_1".
    if (attachment.file_name.empty()) attachment.file_name = "attachment_" + std::to_string(position + 1);
    return attachment;
}

bool is_mail_address(std::string_view text) {
    // The domain is what follows the last '@'; "x@" and "@x" fail, and any blank, control
    // character or header punctuation anywhere fails too.
    const std::size_t at = text.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || std::string_view(";:,\"<>()[]\\").find(c) != std::string_view::npos;
    });
}

bool is_other_uri(std::string_view text) {
    // The scheme is the text before the first colon: "urn:uuid:1" passes, ":x" and "a b:c" fail.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
}

Attendee attendee_of(icalproperty* property, const char* address, const Block& block, std::vector<bool>& taken, LineNotes& notes) {
    Attendee who;
    if (icalparameter* cn = icalproperty_get_first_parameter(property, ICAL_CN_PARAMETER)) {
        if (const char* name = icalparameter_get_cn(cn)) who.name = lossy_utf8(name);
    }
    std::string value = address != nullptr ? std::string(trimmed(address)) : std::string();
    // The scheme is matched case-insensitively, so "MAILTO:" is stripped too; a value shorter than
    // 7 characters never matches.
    const bool mailto = lower_ascii(value.substr(0, 7)) == "mailto:";
    if (mailto) value = value.substr(7);
    if (is_mail_address(value)) {
        who.email = lossy_utf8(value);
    } else if (!value.empty() && (mailto || !is_other_uri(value))) {
        const std::string property_name = icalproperty_kind_to_string(icalproperty_isa(property));
        const std::string_view shown = address != nullptr ? std::string_view(address) : std::string_view();
        // The reported line is the one line_of finds whose property name matches, given the
        // caller's taken flags.
        std::uint64_t number = line_of(block, taken, [&](const std::string& line) { return name_of(line) == property_name; });
        notes.add("address " + property_name,
                  "Line " + std::to_string(number) + ": " + property_name + " " + in_quotes(shown) + " is not an address; it is left out");
    }
    return who;
}

std::string summary_of(const Block& block, const char* parsed) {
    if (parsed == nullptr) return {};
    std::optional<std::size_t> at = own_line(block, "SUMMARY");
    // With no own SUMMARY line in the block, libical's text is used unchanged.
    if (!at) return lossy_utf8(parsed);
    std::string_view value = value_of(block.lines[*at]);
    std::string_view inner = trimmed(value);
    // A value of blanks only is returned as the raw line text.
    if (inner.empty()) return lossy_utf8(value);
    // For the value "  Lunch ", lead is 2 and trail 1, so the result is "  " + parsed + " ": the
    // text stays libical's unescaped one and only the end blanks come from the line.
    std::size_t lead = static_cast<std::size_t>(inner.data() - value.data());
    std::size_t trail = value.size() - lead - inner.size();
    return lossy_utf8(std::string(value.substr(0, lead)) + parsed + std::string(value.substr(value.size() - trail)));
}

}  // namespace vanta::ics
