/*
 * Tests whether an item falls within an inclusive, optionally open-ended day range, by its
 * calendar occurrences or its local date.
 */
#include "date_range.hpp"

#include "readers/ics_source.hpp"

namespace vanta {

bool in_day_range(const Item& item, const std::optional<CalendarDate>& start, const std::optional<CalendarDate>& end) {
    if (!start && !end) return true;
    if (item.calendar) return occurs_in_range(*item.calendar, start, end);
    // Once a bound is set, an item with no calendar and no date never matches.
    if (!item.date) return false;
    CalendarDate day = local_date(*item.date);
    return (!start || day >= *start) && (!end || day <= *end);
}

}  // namespace vanta
