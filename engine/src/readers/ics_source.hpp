#pragma once
// The calendar reader: components cut out of a file's lines one at a time and made into items;
// its lines, zones, notes, properties and recurrences each have a file of their own (ics_*).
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

}  // namespace vanta
