#pragma once
// Dates as text, and the civil calendar under them.
#include <cstdint>
#include <string>

#include "model.hpp"

namespace vanta {

// ISO 8601 as the page's date parser reads it: "2024-03-12T10:00:00+01:00"; an all-day or
// floating value without an offset, so it shows as that local day and time.
std::string iso_date(const DateTime& when);
// "2024-03-12 10:00" in the value's own zone, for documents.
std::string display_date(const DateTime& when);

// Civil calendar from days since 1970-01-01 and back.
void civil_from_days(std::int64_t days, int& year, int& month, int& day);
std::int64_t days_from_civil(int year, int month, int day);

}  // namespace vanta
