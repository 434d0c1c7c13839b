#pragma once
// iCalendar text for the ICS writer.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/model.hpp"

namespace vanta {

// A VJOURNAL standing for a mail message (subject, date, sender, text, attachments when wanted),
// byte for byte as libical writes one. libical is used only for a date outside the years 0 to
// 3000, and only by message_journal, on the calling thread; message_journal_ahead, on any thread,
// has none for such a date.
std::string message_journal(const Item& item, bool with_attachments);
std::optional<std::string> message_journal_ahead(const Item& item, bool with_attachments);

// The opening of an exported calendar: BEGIN:VCALENDAR and the calendar's own properties as
// they were (see Folder::calendar_properties), with the VERSION and PRODID every calendar needs
// where they have none; ours alone for a calendar made from mail.
std::string calendar_begin(const std::string& properties);

// The component without its ATTACH properties.
std::string without_attach(const std::string& component);

// The VTIMEZONE blocks of a text, each with its TZID.
std::vector<std::pair<std::string, std::string>> split_timezones(const std::string& text);

}  // namespace vanta
