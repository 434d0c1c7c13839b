#pragma once
// iCalendar text for the ICS writer.
#include <string>
#include <utility>
#include <vector>

#include "model/model.hpp"

namespace vanta {

// A VJOURNAL standing for a mail message (subject, date, sender, text, attachments when wanted).
std::string message_journal(const Item& item, bool with_attachments);

// The opening of an exported calendar: BEGIN:VCALENDAR and the calendar's own properties as
// they were (see Folder::calendar_properties), with the VERSION and PRODID every calendar needs
// where they have none; ours alone for a calendar made from mail.
std::string calendar_begin(const std::string& properties);

// The component without its ATTACH properties.
std::string without_attach(const std::string& component);

// The VTIMEZONE blocks of a text, each with its TZID.
std::vector<std::pair<std::string, std::string>> split_timezones(const std::string& text);

}  // namespace vanta
