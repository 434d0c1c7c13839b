#include "model/records.hpp"

#include "text/text.hpp"

namespace vanta {

Json folder_record(const Folder& folder) {
    return Json{{"Id", folder.id},
                {"DisplayName", folder.display_name},
                {"ContentCount", folder.content_count},
                {"HasSubFolders", !folder.sub_folders.empty()},
                {"SubFolders", folder_records(folder.sub_folders)}};
}

Json folder_records(const std::vector<Folder>& folders) {
    Json list = Json::array();
    for (const Folder& folder : folders) list.push_back(folder_record(folder));
    return list;
}

namespace {
std::string text_as_html(std::string_view text) { return "<div style=\"white-space: pre-wrap\">" + html_escape(text) + "</div>"; }
}  // namespace

std::string body_html(const Item& item) {
    if (!item.html_body.empty()) return item.html_body;
    if (item.text_body.empty()) return {};
    return text_as_html(item.text_body);
}

std::string body_text(const Item& item) {
    std::string made;
    return std::string(body_text_view(item, made));
}

std::string_view body_text_view(const Item& item, std::string& made) {
    if (!item.text_body.empty()) return item.text_body;
    if (!item.html_body.empty()) return made = html_to_text(item.html_body);
    return {};
}

namespace {
Json attendee_record(const Attendee& who) { return Json{{"Name", who.name}, {"Email", who.email}}; }
}  // namespace

Json item_record(const Item& item) {
    Json attachments = Json::array();
    for (std::size_t i = 0; i < item.attachments.size(); ++i) {
        const Attachment& a = item.attachments[i];
        Json record{{"Id", std::to_string(i)}, {"FileName", a.file_name}, {"MediaType", a.media_type}, {"Size", a.size}, {"IsInline", a.is_inline}};
        if (!a.uri.empty()) record["Uri"] = a.uri;
        if (!a.content_id.empty()) record["ContentId"] = a.content_id;
        attachments.push_back(std::move(record));
    }
    Json record{{"Id", item.id},
                {"FolderId", item.folder_id},
                {"Type", item_kind_name(item.kind)},
                {"Subject", item.subject},
                {"From", item.from},
                {"To", item.to},
                {"Size", item.size},
                {"HasAttachments", !item.attachments.empty()},
                {"Attachments", std::move(attachments)}};
    if (!item.cc.empty()) record["Cc"] = item.cc;
    if (item.date) record["Date"] = iso_date(*item.date);
    if (!item.message_id.empty()) record["MessageId"] = item.message_id;
    // Escaping only makes text longer: of a text part past the limit, what the limit keeps is
    // escaped, not the whole (a body of one 2 GiB line).
    std::string html = item.html_body.empty() && item.text_body.size() > kRecordBodyLimit
                           ? text_as_html(utf8_prefix(item.text_body, kRecordBodyLimit))
                           : body_html(item);
    if (!html.empty()) {
        if (html.size() > kRecordBodyLimit) html = utf8_prefix(html, kRecordBodyLimit) + "\n<p>[…]</p>";
        record["Body"] = std::move(html);
    }
    std::string made;
    if (std::string_view text = body_text_view(item, made); !text.empty()) record["Preview"] = make_preview(text);
    if (item.calendar) {
        const CalendarData& cal = *item.calendar;
        if (cal.start) record["Start"] = iso_date(*cal.start);
        if (cal.end) record["End"] = iso_date(*cal.end);
        record["AllDay"] = cal.start && cal.start->date_only;
        if (!cal.location.empty()) record["Location"] = cal.location;
        if (!cal.uid.empty()) record["Uid"] = cal.uid;
        if (!cal.recurrence_rule.empty()) record["Recurrence"] = cal.recurrence_rule;
        if (!cal.recurrence_id.empty()) record["RecurrenceId"] = cal.recurrence_id;
        if (!cal.status.empty()) record["Status"] = cal.status;
        if (!cal.organizer.email.empty() || !cal.organizer.name.empty()) record["Organizer"] = attendee_record(cal.organizer);
        Json attendees = Json::array();
        for (const Attendee& who : cal.attendees) attendees.push_back(attendee_record(who));
        record["Attendees"] = std::move(attendees);
    }
    return record;
}

}  // namespace vanta
