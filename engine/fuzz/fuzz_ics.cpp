// A calendar file through the iCalendar reader: count, read every item into its record, open a
// few by id, test them against a date filter, and fold their text as the ICS export writes it, as
// the explorer and a filtered export do.
#include <vector>

#include "model/calendar_text.hpp"
#include "fuzz_input.hpp"
#include "readers/ics_source.hpp"
#include "readers/ics_recurrence.hpp"
#include "model/records.hpp"

using vanta::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto& path = vanta::fuzz::input_file(bytes, ".ics");
    auto source = vanta::open_ics(path);
    if (!source) return 0;
    vanta::Source& calendar = **source;
    auto counted = vanta::count_all(calendar);
    if (!counted) return 0;

    vanta::ReadOptions options;
    options.attachment_content = true;
    options.on_problem = [](const std::string&) {};
    const vanta::Folder& folder = calendar.folders().front();
    std::vector<std::string> ids;
    std::vector<std::string> subjects;
    const vanta::CalendarDate from{2024, 1, 1}, to{2024, 12, 31};
    auto read = calendar.read_items(folder, options, [&](vanta::Item&& item) {
        std::string json = vanta::item_record(item).dump();
        (void)json;
        if (item.calendar) {
            (void)vanta::occurs_in_range(*item.calendar, from, to);
            (void)vanta::without_attach(item.calendar->component);
            if (item.calendar->timezones) (void)vanta::split_timezones(*item.calendar->timezones);
        }
        ids.push_back(item.id);
        subjects.push_back(item.subject);
        return true;
    });
    check(read.ok(), "a calendar that could be counted can be read");
    check(static_cast<std::int64_t>(ids.size()) == *counted, "the count is the number of items read");
    for (std::size_t i = 0; i < ids.size() && i < 4; ++i) {
        auto one = calendar.read_item(ids[i], options);
        check(one.ok(), "an item listed can be opened by its id");
        check(one->subject == subjects[i], "an item opened by its id is the one listed");
    }
    return 0;
}
