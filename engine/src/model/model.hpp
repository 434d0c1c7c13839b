#pragma once
// The engine's own picture of an input file: folders holding items, each item with its
// attachments. Readers fill it, writers consume it; neither side sees the other's library.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "text/dates.hpp"

namespace vanta {

enum class SourceKind { Mailbox, Calendar };

struct Folder {
    std::string id;                   // "0", "0.1", "0.1.2": position in the tree, stable between runs
    std::string display_name;         // as the user knows it
    std::int64_t content_count = -1;  // -1 until counted
    std::vector<Folder> sub_folders;
    std::string location;  // reader-private: the mbox file of this folder
    // A calendar's own properties (those of VCALENDAR: VERSION, PRODID, METHOD, X-WR-CALNAME...),
    // as the file has them, CRLF after each line; empty for a mailbox.
    std::string calendar_properties;
};

struct Attachment {
    std::string file_name;   // decoded; never trusted as a path
    std::string media_type;  // "type/subtype", lower case
    std::uint64_t size = 0;  // decoded bytes
    bool is_inline = false;
    std::string content_id;  // the part's Content-ID without its angle brackets: what cid: links name
    std::string uri;      // a calendar reference (ATTACH;VALUE=URI); content stays empty
    std::string content;  // decoded bytes; filled only when the reader was asked for them
};

enum class ItemKind { Message, Event, Todo, Journal };

const char* item_kind_name(ItemKind kind);  // "Message", "Event", "Todo", "Journal"

struct Attendee {
    std::string name;
    std::string email;
};

// What a calendar component holds beyond the common fields.
struct CalendarData {
    std::optional<DateTime> start;
    std::optional<DateTime> end;
    std::string location;
    std::string description;
    std::string uid;
    std::string recurrence_rule;  // RRULE value, empty when it does not repeat
    std::string recurrence_id;    // set on an override of one occurrence
    std::string status;
    Attendee organizer;
    std::vector<Attendee> attendees;
    std::string component;  // the component's own text (BEGIN:VEVENT ... END:VEVENT), CRLF lines
    // The VTIMEZONE blocks of the file, shared by every component read from it.
    std::shared_ptr<const std::string> timezones;
};

struct Item {
    std::string id;  // "<folder id>:<position>": enough for a reader to find it again
    std::string folder_id;
    ItemKind kind = ItemKind::Message;
    std::string subject;
    std::string from;
    std::string to;
    std::string cc;
    std::optional<DateTime> date;
    std::uint64_t size = 0;  // bytes of the item in its source
    std::string message_id;
    std::string text_body;  // plain text, UTF-8
    std::string html_body;  // HTML as the sender wrote it; untrusted
    std::vector<Attachment> attachments;

    // Messages: the RFC 822 bytes exactly as stored (mbox quoting undone) and the mbox
    // separator line they came with (without its line end), when read from an mbox.
    std::string raw;
    std::string from_line;
    // With raw: the header block alone (no body line, no blank line after it) as UTF-8 text, its
    // raw 8-bit bytes read as the subject and addresses were; for writers that keep the headers.
    std::string headers;

    std::optional<CalendarData> calendar;

    // Where the next item starts; a checkpoint keeps it so a resumed run can seek there.
    std::uint64_t resume_cursor = 0;
};

}  // namespace vanta
