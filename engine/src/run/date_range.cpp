/*
 * Decides whether an item falls in an inclusive day range: calendar items go through their
 * recurrence check, and other items are judged by the local day of their date.
 */
#include "run/date_range.hpp"

#include "readers/ics_recurrence.hpp"

namespace vanta {

bool in_day_range(const Item& item, const std::optional<CalendarDate>& start, const std::optional<CalendarDate>& end,
                  const std::function<void(const std::string&)>& on_kept) {
    if (!start && !end) return true;
    if (item.calendar) {
        bool unsure = false;
        const bool in = occurs_in_range(*item.calendar, start, end, &unsure);
        // The note names the subject, or the id when there is no subject. The result is still what
        // occurs_in_range returned.
        if (unsure && on_kept) {
            on_kept("\"" + (item.subject.empty() ? item.id : item.subject) + "\" repeats (" + item.calendar->recurrence_rule +
                    ") too often before the chosen dates to tell in time whether it falls in them; it is kept");
        }
        return in;
    }
    if (!item.date) return false;
    CalendarDate day = local_date(*item.date);
    return (!start || day >= *start) && (!end || day <= *end);
}

}  // namespace vanta
