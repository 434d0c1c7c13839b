/*
 * Converts between instants with offsets and calendar dates. civil_of and local_date shift the
 * instant by the writer's offset and floor-divide it into days. civil_from_days turns those days
 * into a date, and the two formatters print it in ISO or display form.
 */
#include "text/dates.hpp"

#include <cstdio>

namespace vanta {

void civil_from_days(std::int64_t z, int& year, int& month, int& day) {
    // Counts from 0000-03-01, 719468 days before the epoch, in 400-year eras of 146097 days. Years
    // start in March, so the leap day falls last. Example: z=0 gives era 4, doe 135080, yoe 369,
    // doy 306 and mp 10, hence 1970-01-01.
    z += 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(y + (month <= 2));
}

std::int64_t days_from_civil(int y, int m, int d) {
    // January and February belong to the previous March-based year. 1970-01-01 gives y 1969, doy
    // 306 and doe 135080, and returns 0.
    y -= m <= 2;
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    auto yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

namespace {
struct Civil {
    int year, month, day, hour, minute, second;
};
Civil civil_of(const DateTime& when) {
    std::int64_t local = when.unix_seconds + static_cast<std::int64_t>(when.offset_minutes) * 60;
    // Floor division, so times before 1970 land on the previous day: local -1 gives days -1 and
    // secs 86399, which is 23:59:59.
    std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    std::int64_t secs = local - days * 86400;
    Civil c{};
    civil_from_days(days, c.year, c.month, c.day);
    c.hour = static_cast<int>(secs / 3600);
    c.minute = static_cast<int>(secs / 60 % 60);
    c.second = static_cast<int>(secs % 60);
    return c;
}
}  // namespace

std::string iso_date(const DateTime& when) {
    Civil c = civil_of(when);
    char text[40];
    // A date-only value prints midnight whatever its time; date-only and floating values print no
    // offset.
    if (when.date_only) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT00:00:00", c.year, c.month, c.day);
    } else if (when.floating) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
    } else {
        int off = when.offset_minutes;
        char sign = off < 0 ? '-' : '+';
        // An offset of -330 prints as -05:30.
        off = off < 0 ? -off : off;
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second,
                      sign, off / 60, off % 60);
    }
    return text;
}

std::string display_date(const DateTime& when) {
    Civil c = civil_of(when);
    char text[48];
    if (when.date_only) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", c.year, c.month, c.day);
    } else if (when.floating) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", c.year, c.month, c.day, c.hour, c.minute);
    } else {
        int off = when.offset_minutes;
        char sign = off < 0 ? '-' : '+';
        off = off < 0 ? -off : off;
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d %c%02d%02d", c.year, c.month, c.day, c.hour, c.minute, sign, off / 60,
                      off % 60);
    }
    return text;
}

std::optional<CalendarDate> parse_calendar_date(const std::string& text) {
    int y = 0, m = 0, d = 0;
    char tail = 0;
    // Only ranges are checked: month 1 to 12, day 1 to 31 in any month, and year at least 1. Text
    // after the day is allowed.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) < 3) return std::nullopt;
    if (m < 1 || m > 12 || d < 1 || d > 31 || y < 1) return std::nullopt;
    return CalendarDate{y, m, d};
}

CalendarDate local_date(const DateTime& when) {
    std::int64_t local = when.unix_seconds + static_cast<std::int64_t>(when.offset_minutes) * 60;
    std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    CalendarDate date;
    civil_from_days(days, date.year, date.month, date.day);
    return date;
}

}  // namespace vanta
