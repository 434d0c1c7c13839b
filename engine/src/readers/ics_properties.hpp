#pragma once
// The properties of a component as the model has them: attendees and organizers, attachments, the
// summary.
#include <libical/ical.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.hpp"
#include "readers/ics_lines.hpp"
#include "readers/ics_notes.hpp"

namespace vanta::ics {

std::string format_attendee(const Attendee& who);

Attachment attachment_of(icalproperty* property, std::size_t position);

// Whether a text is a mail address: a local part and a domain, nothing a header or a parameter
// list would be made of.
bool is_mail_address(std::string_view text);

// Whether a text is a URI of a scheme other than mail ("urn:uuid:...", "invalid:nomail").
bool is_other_uri(std::string_view text);

// An organizer or attendee: its name, and its address where the value is one. A value that is no
// address (a URI of another scheme, or text a broken fold left there) is never taken for one; the
// second is told.
Attendee attendee_of(icalproperty* property, const char* address, const Block& block, std::vector<bool>& taken, LineNotes& notes);

// The summary with the blanks at either end that libical takes off every value: TEXT keeps them.
std::string summary_of(const Block& block, const char* parsed);

}  // namespace vanta::ics
