#pragma once
#include <filesystem>
#include <memory>
#include <optional>

#include "options.hpp"
#include "readers/source.hpp"

namespace vanta {

// An iCalendar file: one folder, one item per event, to-do and journal. Components are cut out of
// the file one at a time and each is parsed by libical on its own, so a large calendar is never
// held whole.
Result<std::unique_ptr<Source>> open_ics(const std::filesystem::path& path);

// Whether a component happens on a day within [from, to] (either end may be open), following its
// repetition rule when it has one.
bool occurs_in_range(const CalendarData& calendar, const std::optional<CalendarDate>& from, const std::optional<CalendarDate>& to);

}  // namespace vanta
