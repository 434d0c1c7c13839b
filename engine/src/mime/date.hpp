#pragma once
// Reading the Date header of a message.
#include <optional>
#include <string_view>

#include "model/model.hpp"

namespace vanta {

// An RFC 5322 date, with the obsolete forms old mail still carries: two- and three-digit years,
// a time without seconds, zone names, comments; also the asctime order ("Tue Mar 12 10:00:00
// 2024") and dashes between day, month and year. Nothing when the text cannot be read as a day
// and a time of day: a guessed time would be a wrong one.
std::optional<DateTime> parse_mail_date(std::string_view text);

}  // namespace vanta
