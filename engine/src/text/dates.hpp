#pragma once
// Points in time as items write them, dates as text, and the civil calendar under them.
#include <cstdint>
#include <optional>
#include <string>

namespace vanta {

// A point in time as the item wrote it: the instant plus the offset it was written in, so that
// "the day it happened" stays the writer's day, not ours.
struct DateTime {
    std::int64_t unix_seconds = 0;
    int offset_minutes = 0;  // east of UTC
    bool date_only = false;  // an all-day value (iCalendar DATE)
    bool floating = false;   // no zone known: shown as local time wherever it is read
};

struct CalendarDate {
    int year = 0, month = 0, day = 0;
    auto operator<=>(const CalendarDate&) const = default;
};

// ISO 8601 as the page's date parser reads it: "2024-03-12T10:00:00+01:00"; an all-day or
// floating value without an offset, so it shows as that local day and time.
std::string iso_date(const DateTime& when);
// "2024-03-12 10:00" in the value's own zone, for documents.
std::string display_date(const DateTime& when);

// Civil calendar from days since 1970-01-01 and back.
void civil_from_days(std::int64_t days, int& year, int& month, int& day);
std::int64_t days_from_civil(int year, int month, int day);

std::optional<CalendarDate> parse_calendar_date(const std::string& text);

// The calendar day of a point in time, in the zone it was written in.
CalendarDate local_date(const DateTime& when);

}  // namespace vanta
