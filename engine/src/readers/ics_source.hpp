#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "text/dates.hpp"
#include "readers/source.hpp"

namespace vanta {

// An iCalendar file: one folder, one item per event, to-do and journal. Components are cut out of
// the file one at a time and each is parsed by libical on its own, so a large calendar is never
// held whole. A component that cannot be read is left out and said in ReadOptions::on_problem.
Result<std::unique_ptr<Source>> open_ics(const std::filesystem::path& path);
// The same reader over a calendar held in memory; `name` names its folder.
Result<std::unique_ptr<Source>> open_ics_bytes(std::string bytes, const std::string& name);

// Whether a component happens on a day within [from, to] (either end may be open), following its
// repetition rule when it has one. A rule that cannot be counted and makes too many occurrences to
// walk in a moment is taken to happen, and `unsure` says so.
bool occurs_in_range(const CalendarData& calendar, const std::optional<CalendarDate>& from, const std::optional<CalendarDate>& to,
                     bool* unsure = nullptr);

}  // namespace vanta
