#pragma once
// Everything that touches GMime: reading a message into an Item, writing messages for calendar
// items, and removing attachments from a message.
#include <string>
#include <string_view>

#include "model/model.hpp"
#include "model/read_options.hpp"

namespace vanta {

// GMime's global set-up; safe to call more than once.
void init_mime();

// Fills subject, addresses, date, bodies and attachments of `item` from RFC 822 bytes. Never
// fails: a message GMime cannot make sense of keeps what could be read and reports the rest.
void read_message(std::string_view bytes, const ReadOptions& options, Item& item);

// The message as stored, without its attachment parts (for exports with attachments off).
std::string without_attachments(std::string_view bytes);

// An RFC 822 message standing for a calendar component: a text summary, the component itself as
// text/calendar, and its inline attachments when wanted.
std::string calendar_message(const Item& item, bool with_attachments);

// The mbox "From " line for a message written by us.
std::string synthetic_from_line(const Item& item);

}  // namespace vanta
