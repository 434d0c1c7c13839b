#pragma once
// Whether a calendar component happens within a range of days, its repetition rule followed
// without walking it step by step where that would take long.
#include <optional>

#include "model/model.hpp"
#include "text/dates.hpp"

namespace vanta {

// Whether a component happens on a day within [from, to] (either end may be open), following its
// repetition rule when it has one. A rule that cannot be counted and makes too many occurrences to
// walk in a moment is taken to happen, and `unsure` says so.
bool occurs_in_range(const CalendarData& calendar, const std::optional<CalendarDate>& from, const std::optional<CalendarDate>& to,
                     bool* unsure = nullptr);

}  // namespace vanta
