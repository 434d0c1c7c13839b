/*
 * Builds what the page reads: folder records as JSON trees, and item records as compact JSON text
 * written straight into one string. Folder records recurse through sub_folders, so one call on the
 * top folders gives the whole tree. Item records go through RecordText, which emits members in
 * exactly the order its caller names them. item_record_text therefore calls them in byte order of
 * their names, matching the JSON library's order. The body helpers choose between the HTML and
 * text parts, and the records use them for Body and Preview.
 */
#include "model/records.hpp"

#include "text/text.hpp"

namespace vanta {

Json folder_record(const Folder& folder) {
    // HasSubFolders is derived from the list, and the same list is written out in full under
    // SubFolders through folder_records.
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
// pre-wrap keeps the plain text's line breaks and runs of spaces once it is shown as HTML.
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

// The view points either into item.text_body or into `made`, so it is valid only while both
// outlive it. An empty result means the item has neither body.
std::string_view body_text_view(const Item& item, std::string& made) {
    if (!item.text_body.empty()) return item.text_body;
    if (!item.html_body.empty()) return made = html_to_text(item.html_body);
    return {};
}

namespace {

// A record written as text as it is read: members in the order the JSON library keeps them (by
// byte value of their names), each value as that library writes it.
class RecordText {
public:
    // Opens the object at construction. The caller must call end() once, after the last member.
    explicit RecordText(std::string& out) : out_(out) { out_.push_back('{'); }
    void end() { out_.push_back('}'); }
    // Names are appended without escaping, so only literal member names may be passed. The first_
    // flag puts a comma before every member but the first.
    void key(std::string_view name) {
        if (!first_) out_.push_back(',');
        first_ = false;
        out_.push_back('"');
        out_.append(name);
        out_.append("\":");
    }
    void text(std::string_view name, std::string_view value) {
        key(name);
        // The value is escaped by append_json_text, which the header says replaces invalid UTF-8.
        append_json_text(out_, value);
    }
    void number(std::string_view name, std::uint64_t value) {
        key(name);
        out_.append(std::to_string(value));
    }
    void flag(std::string_view name, bool value) {
        key(name);
        out_.append(value ? "true" : "false");
    }

private:
    std::string& out_;
    bool first_ = true;
};

void attendee_text(std::string& out, const Attendee& who) {
    RecordText record(out);
    record.text("Email", who.email);
    record.text("Name", who.name);
    record.end();
}

}  // namespace

// Only an item with calendar data gets AllDay, Attendees, End, Location, Organizer, Recurrence,
// RecurrenceId, Start, Status and Uid. Empty optional texts are left out, but From, Subject and To
// are always written.
std::string item_record_text(const Item& item) {
    // Escaping only makes text longer: of a text part past the limit, what the limit keeps is
    // escaped, not the whole (a body of one 2 GiB line).
    std::string html = item.html_body.empty() && item.text_body.size() > kRecordBodyLimit
                           ? text_as_html(utf8_prefix(item.text_body, kRecordBodyLimit))
                           : body_html(item);
    // Escaping can still push the kept prefix past the limit, so the HTML is cut a second time and
    // marked. For example, a 3 MiB text body has its first 1 MiB escaped; if "&" turned into
    // "&amp;" grows that, it is cut back to 1 MiB and "[…]" is added.
    if (html.size() > kRecordBodyLimit) html = utf8_prefix(html, kRecordBodyLimit) + "\n<p>[…]</p>";
    std::string made;
    const std::string_view preview_of = body_text_view(item, made);
    const CalendarData* cal = item.calendar ? &*item.calendar : nullptr;

    std::string out;
    // The eighth on top of the HTML size leaves room for its JSON escaping, and the 1024 bytes for
    // the other members.
    out.reserve(html.size() + html.size() / 8 + 1024);
    RecordText record(out);
    if (cal != nullptr) record.flag("AllDay", cal->start && cal->start->date_only);
    record.key("Attachments");
    out.push_back('[');
    for (std::size_t i = 0; i < item.attachments.size(); ++i) {
        const Attachment& a = item.attachments[i];
        if (i > 0) out.push_back(',');
        RecordText attachment(out);
        if (!a.content_id.empty()) attachment.text("ContentId", a.content_id);
        attachment.text("FileName", a.file_name);
        // An attachment's Id is its position in the list as text: "0", "1", and so on.
        attachment.text("Id", std::to_string(i));
        attachment.flag("IsInline", a.is_inline);
        attachment.text("MediaType", a.media_type);
        attachment.number("Size", a.size);
        if (!a.uri.empty()) attachment.text("Uri", a.uri);
        attachment.end();
    }
    out.push_back(']');
    if (cal != nullptr) {
        record.key("Attendees");
        out.push_back('[');
        for (std::size_t i = 0; i < cal->attendees.size(); ++i) {
            if (i > 0) out.push_back(',');
            attendee_text(out, cal->attendees[i]);
        }
        out.push_back(']');
    }
    if (!html.empty()) record.text("Body", html);
    if (!item.cc.empty()) record.text("Cc", item.cc);
    if (item.date) record.text("Date", iso_date(*item.date));
    if (cal != nullptr && cal->end) record.text("End", iso_date(*cal->end));
    record.text("FolderId", item.folder_id);
    record.text("From", item.from);
    record.flag("HasAttachments", !item.attachments.empty());
    record.text("Id", item.id);
    if (cal != nullptr && !cal->location.empty()) record.text("Location", cal->location);
    if (!item.message_id.empty()) record.text("MessageId", item.message_id);
    if (cal != nullptr && (!cal->organizer.email.empty() || !cal->organizer.name.empty())) {
        record.key("Organizer");
        attendee_text(out, cal->organizer);
    }
    if (!preview_of.empty()) record.text("Preview", make_preview(preview_of));
    if (cal != nullptr && !cal->recurrence_rule.empty()) record.text("Recurrence", cal->recurrence_rule);
    if (cal != nullptr && !cal->recurrence_id.empty()) record.text("RecurrenceId", cal->recurrence_id);
    record.number("Size", item.size);
    if (cal != nullptr && cal->start) record.text("Start", iso_date(*cal->start));
    if (cal != nullptr && !cal->status.empty()) record.text("Status", cal->status);
    record.text("Subject", item.subject);
    record.text("To", item.to);
    record.text("Type", item_kind_name(item.kind));
    if (cal != nullptr && !cal->uid.empty()) record.text("Uid", cal->uid);
    record.end();
    return out;
}

// The text is parsed back into a tree, so this costs a full parse on top of writing the record.
Json item_record(const Item& item) { return Json::parse(item_record_text(item)); }

}  // namespace vanta
