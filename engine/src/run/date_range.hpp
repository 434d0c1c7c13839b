#pragma once
// The day range that convert and send filter by: both ends inclusive, either end may be open.
#include <functional>
#include <optional>
#include <string>

#include "model/model.hpp"
#include "run/options.hpp"

namespace vanta {

// A message counts on the day it was written, in the zone it was written in; a calendar item on
// each day it covers, recurrences included. With no bound at all every item is in range; with a
// bound, an item that carries no date is outside it.
// A repeating calendar item whose rule could not be followed to the range in a moment is kept,
// and `on_kept` told why.
bool in_day_range(const Item& item, const std::optional<CalendarDate>& start, const std::optional<CalendarDate>& end,
                  const std::function<void(const std::string&)>& on_kept = {});

}  // namespace vanta
