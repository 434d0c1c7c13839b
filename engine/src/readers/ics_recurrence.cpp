#include "readers/ics_recurrence.hpp"

#include <libical/ical.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <numeric>

#include "readers/ics_lines.hpp"

namespace vanta {

namespace {

using ics::init_ical;

// How long the date filter looks for an occurrence of one rule it cannot count.
constexpr auto kLongestWalk = std::chrono::milliseconds(500);

// A rule whose days of the month fall in none of its months (the 30th of February) has no
// occurrence, and libical would look for one until the year 2582 before it says so.
bool days_fit_no_month(const icalrecurrencetype& rule) {
    if (rule.by_month[0] == ICAL_RECURRENCE_ARRAY_MAX || rule.by_month_day[0] == ICAL_RECURRENCE_ARRAY_MAX) return false;
    static constexpr int kLongest[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int longest = 0;
    for (int i = 0; i < ICAL_BY_MONTH_SIZE && rule.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
        int month = rule.by_month[i];
        if (month < 1 || month > 12) return false;  // not a month this check knows
        longest = std::max(longest, kLongest[month - 1]);
    }
    for (int i = 0; i < ICAL_BY_MONTHDAY_SIZE && rule.by_month_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
        if (std::abs(rule.by_month_day[i]) <= longest) return false;
    }
    return true;
}

// A rule whose BYSETPOS positions all lie past the largest set its other BY parts can make in one
// period (the sixth Monday of a month, the third of two weekdays) never occurs either. The bound
// is generous: only a rule that cannot occur is told so.
bool positions_past_the_set(const icalrecurrencetype& rule) {
    if (rule.by_set_pos[0] == ICAL_RECURRENCE_ARRAY_MAX) return false;
    auto count = [](const short* part, int size) {
        std::int64_t n = 0;
        while (n < size && part[n] != ICAL_RECURRENCE_ARRAY_MAX) ++n;
        return n;
    };
    auto or_one = [](std::int64_t n) { return std::max<std::int64_t>(n, 1); };
    const std::int64_t seconds = or_one(count(rule.by_second, ICAL_BY_SECOND_SIZE));
    const std::int64_t minutes = or_one(count(rule.by_minute, ICAL_BY_MINUTE_SIZE));
    const std::int64_t hours = or_one(count(rule.by_hour, ICAL_BY_HOUR_SIZE));
    const std::int64_t weekdays = count(rule.by_day, ICAL_BY_DAY_SIZE);
    std::int64_t bound = 0;
    switch (rule.freq) {
        case ICAL_SECONDLY_RECURRENCE: bound = 1; break;
        case ICAL_MINUTELY_RECURRENCE: bound = seconds; break;
        case ICAL_HOURLY_RECURRENCE: bound = minutes * seconds; break;
        case ICAL_DAILY_RECURRENCE: bound = hours * minutes * seconds; break;
        case ICAL_WEEKLY_RECURRENCE: bound = std::min<std::int64_t>(or_one(weekdays), 7) * hours * minutes * seconds; break;
        case ICAL_MONTHLY_RECURRENCE: {
            // Days of the month choose at most one day each; a weekday at most five, one with a
            // position ("1MO") one.
            std::int64_t days = count(rule.by_month_day, ICAL_BY_MONTHDAY_SIZE);
            if (days == 0 && weekdays > 0) {
                for (std::int64_t i = 0; i < weekdays; ++i) days += icalrecurrencetype_day_position(rule.by_day[i]) == 0 ? 5 : 1;
            }
            bound = std::min<std::int64_t>(or_one(days), 31) * hours * minutes * seconds;
            break;
        }
        case ICAL_YEARLY_RECURRENCE: bound = 366 * hours * minutes * seconds; break;
        default: return false;
    }
    for (int i = 0; i < ICAL_BY_SETPOS_SIZE && rule.by_set_pos[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
        if (rule.by_set_pos[i] == 0 || std::abs(rule.by_set_pos[i]) <= bound) return false;
    }
    return true;
}

// The seconds from one period of a rule to the next (its FREQ and INTERVAL), for periods of a
// week or less.
std::optional<std::int64_t> period_seconds(const icalrecurrencetype& rule) {
    static constexpr std::int64_t kUnit[] = {1, 60, 3600, 86400, 7 * 86400};
    if (rule.freq < ICAL_SECONDLY_RECURRENCE || rule.freq > ICAL_WEEKLY_RECURRENCE) return std::nullopt;
    return kUnit[rule.freq] * std::max<std::int64_t>(rule.interval, 1);
}

// The seconds between occurrences of a rule that repeats at a fixed step of a week or less (no
// BY part chooses among them), else nothing.
std::optional<std::int64_t> fixed_step(const icalrecurrencetype& rule) {
    for (const short* part : std::initializer_list<const short*>{rule.by_second, rule.by_minute, rule.by_hour, rule.by_day, rule.by_month_day,
                                                                 rule.by_year_day, rule.by_week_no, rule.by_month, rule.by_set_pos}) {
        if (part[0] != ICAL_RECURRENCE_ARRAY_MAX) return std::nullopt;
    }
    return period_seconds(rule);
}

std::int64_t day_of(std::int64_t local_seconds) { return local_seconds >= 0 ? local_seconds / 86400 : (local_seconds - 86399) / 86400; }

bool allows(const short* part, int size, int value, int from_end) {
    if (part[0] == ICAL_RECURRENCE_ARRAY_MAX) return true;
    for (int i = 0; i < size && part[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
        if (part[i] == value || part[i] == from_end) return true;
    }
    return false;
}

bool has_positioned_day(const icalrecurrencetype& rule) {
    for (int i = 0; i < ICAL_BY_DAY_SIZE && rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
        if (icalrecurrencetype_day_position(rule.by_day[i]) != 0) return true;
    }
    return false;
}

// Whether the day `d` (days since 1970) passes a rule's BYMONTH, BYMONTHDAY, BYYEARDAY and
// (unpositioned) BYDAY.
bool day_allowed(const icalrecurrencetype& rule, std::int64_t d) {
    int year = 0, month = 0, day = 0;
    civil_from_days(d, year, month, day);
    const int month_days = static_cast<int>(days_from_civil(month == 12 ? year + 1 : year, month % 12 + 1, 1) - days_from_civil(year, month, 1));
    const int year_day = static_cast<int>(d - days_from_civil(year, 1, 1)) + 1;
    const int year_days = static_cast<int>(days_from_civil(year + 1, 1, 1) - days_from_civil(year, 1, 1));
    const int weekday = static_cast<int>(((d + 4) % 7 + 7) % 7) + 1;  // 1 is Sunday, as libical counts
    bool by_day = rule.by_day[0] == ICAL_RECURRENCE_ARRAY_MAX;
    for (int i = 0; !by_day && i < ICAL_BY_DAY_SIZE && rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
        by_day = static_cast<int>(icalrecurrencetype_day_day_of_week(rule.by_day[i])) == weekday;
    }
    return by_day && allows(rule.by_month, ICAL_BY_MONTH_SIZE, month, month) &&
           allows(rule.by_month_day, ICAL_BY_MONTHDAY_SIZE, day, day - month_days - 1) &&
           allows(rule.by_year_day, ICAL_BY_YEARDAY_SIZE, year_day, year_day - year_days - 1);
}

// Whether a step of a rule by hours, minutes or seconds at `time` (seconds of the day) passes
// its parts that pick among the steps: hours always, minutes and seconds where the steps are
// that short (else they add times within each step).
bool time_allowed(const icalrecurrencetype& rule, std::int64_t time) {
    const bool minutes = rule.freq <= ICAL_MINUTELY_RECURRENCE, seconds = rule.freq == ICAL_SECONDLY_RECURRENCE;
    const int h = static_cast<int>(time / 3600), m = static_cast<int>(time / 60 % 60), sec = static_cast<int>(time % 60);
    return allows(rule.by_hour, ICAL_BY_HOUR_SIZE, h, h) && (!minutes || allows(rule.by_minute, ICAL_BY_MINUTE_SIZE, m, m)) &&
           (!seconds || allows(rule.by_second, ICAL_BY_SECOND_SIZE, sec, sec));
}

// Whether a rule by hours, minutes or seconds (its steps of `period` from the local time `start`)
// meets no day from `first` to `last` that its day parts allow, or no time of day that its time
// parts allow: then it never occurs there, and libical would have looked at every step between
// (a year of seconds takes it minutes). The calendar repeats every 400 years, and the steps' times
// of day once a day's worth of them has come round, so neither look is long.
bool steps_meet_nothing(const icalrecurrencetype& rule, std::int64_t start, std::int64_t period, std::int64_t first, std::int64_t last) {
    bool some_day = has_positioned_day(rule) || rule.by_week_no[0] != ICAL_RECURRENCE_ARRAY_MAX;  // parts this look does not know
    for (std::int64_t d = first; !some_day && d <= std::min(last, first + 146097); ++d) some_day = day_allowed(rule, d);
    if (!some_day) return true;
    const std::int64_t steps = 86400 / std::gcd(period, std::int64_t{86400});
    for (std::int64_t k = 0; k < steps; ++k) {
        if (time_allowed(rule, ((start + k * period) % 86400 + 86400) % 86400)) return false;
    }
    return true;
}

// Whether every BY part of a rule by hours, minutes or seconds only picks among its steps: none
// adds times within a step (BYSECOND of a rule by minutes, BYMINUTE of one by hours), none counts
// positions (BYSETPOS, BYWEEKNO).
bool parts_only_pick_steps(const icalrecurrencetype& rule) {
    if (rule.by_set_pos[0] != ICAL_RECURRENCE_ARRAY_MAX || rule.by_week_no[0] != ICAL_RECURRENCE_ARRAY_MAX || has_positioned_day(rule))
        return false;
    if (rule.freq >= ICAL_MINUTELY_RECURRENCE && rule.by_second[0] != ICAL_RECURRENCE_ARRAY_MAX) return false;
    if (rule.freq >= ICAL_HOURLY_RECURRENCE && rule.by_minute[0] != ICAL_RECURRENCE_ARRAY_MAX) return false;
    return true;
}

// Whether such a rule (its steps of `period` from the local time `start`, the ones its parts pick,
// no more than its COUNT when it has one) has an occurrence on a day from `from_day` to `to_day`.
// libical walks it step by step, and one step past the months it leaves out takes it a minute;
// here it is counted by days. The steps' times of day come round every `cycle` days, so each
// day's number of occurrences is known once the days of one round are counted.
bool picked_steps_reach(const icalrecurrencetype& rule, std::int64_t start, std::int64_t period, std::int64_t from_day, std::int64_t to_day) {
    const std::int64_t g = std::gcd(period, std::int64_t{86400});
    const std::int64_t round_steps = 86400 / g, cycle = period / g;
    const std::int64_t first_day = day_of(start);
    // The steps on day `d` that its time parts allow, counted one by one (steps from DTSTART on).
    auto counted = [&](std::int64_t d) {
        const std::int64_t ahead = d * 86400 - start;
        std::int64_t n = 0;
        for (std::int64_t t = start + (ahead <= 0 ? 0 : (ahead + period - 1) / period) * period; t < (d + 1) * 86400; t += period) {
            n += time_allowed(rule, t - d * 86400);
        }
        return n;
    };
    constexpr std::int64_t kLongestRound = 4096;  // days; longer rounds have at most 21 steps a day
    std::vector<std::int64_t> per_round;
    if (cycle <= kLongestRound) {
        per_round.assign(static_cast<std::size_t>(cycle), 0);
        for (std::int64_t k = 0; k < round_steps; ++k) {
            const std::int64_t t = start + k * period;
            per_round[static_cast<std::size_t>((day_of(t) - first_day) % cycle)] += time_allowed(rule, t - day_of(t) * 86400);
        }
    }
    auto on_day = [&](std::int64_t d) -> std::int64_t {
        if (!day_allowed(rule, d)) return 0;
        if (d == first_day || per_round.empty()) return counted(d);
        return per_round[static_cast<std::size_t>((d - first_day) % cycle)];
    };
    std::int64_t before = 0;  // occurrences before the range, against the COUNT
    if (rule.count > 0) {
        for (std::int64_t d = first_day; d < from_day; ++d) {
            if ((before += on_day(d)) >= rule.count) return false;
        }
    }
    // With no end to the range, the days of the calendar and of the steps have both come round
    // well before this.
    const std::int64_t last = std::min(to_day, std::max(from_day, first_day) + 146097 + cycle);
    for (std::int64_t d = std::max(from_day, first_day); d <= last; ++d) {
        if (on_day(d) > 0) return true;
    }
    return false;
}

}  // namespace

bool occurs_in_range(const CalendarData& calendar, const std::optional<CalendarDate>& from, const std::optional<CalendarDate>& to, bool* unsure) {
    if (unsure != nullptr) *unsure = false;
    // A to-do may have only its due date.
    const std::optional<DateTime>& when = calendar.start ? calendar.start : calendar.end;
    if (!when) return false;
    CalendarDate first = local_date(*when);
    // An event that spans several days counts on each of them.
    CalendarDate last = calendar.end ? local_date(*calendar.end) : first;
    if (calendar.start && calendar.end && calendar.end->date_only && last > first) {
        // An all-day end is exclusive.
        std::int64_t d = days_from_civil(last.year, last.month, last.day) - 1;
        civil_from_days(d, last.year, last.month, last.day);
    }
    auto overlaps = [&](const CalendarDate& a, const CalendarDate& b) { return (!to || a <= *to) && (!from || b >= *from); };
    if (calendar.recurrence_rule.empty()) return overlaps(first, last);
    if (overlaps(first, last)) return true;
    if (to && first > *to) return false;

    init_ical();
    icalrecurrencetype rule = icalrecurrencetype_from_string(calendar.recurrence_rule.c_str());
    if (rule.freq == ICAL_NO_RECURRENCE || days_fit_no_month(rule) || positions_past_the_set(rule)) return false;
    // A weekday with a position ("1MO") belongs to rules by months or years; libical finds no
    // occurrence of a rule by hours, minutes or seconds that has one, after a walk of every step.
    if (rule.freq <= ICAL_HOURLY_RECURRENCE && has_positioned_day(rule)) return false;
    // The start as a local time: its time of day matters to a rule that steps by hours or
    // minutes (every 36 hours from 18:00 meets other days than from midnight).
    const std::int64_t start = when->unix_seconds + static_cast<std::int64_t>(when->offset_minutes) * 60;
    auto time_of = [&](std::int64_t days, std::int64_t seconds_of_day) {
        icaltimetype t = icaltime_null_time();
        civil_from_days(days, t.year, t.month, t.day);
        t.is_date = when->date_only ? 1 : 0;
        if (!when->date_only) {
            t.hour = static_cast<int>(seconds_of_day / 3600);
            t.minute = static_cast<int>(seconds_of_day / 60 % 60);
            t.second = static_cast<int>(seconds_of_day % 60);
        }
        return t;
    };
    const std::int64_t first_day = days_from_civil(first.year, first.month, first.day);
    const std::int64_t span = days_from_civil(last.year, last.month, last.day) - first_day;
    // The first day on which an occurrence can still reach the range, and the range's last day.
    const std::int64_t reach = from ? days_from_civil(from->year, from->month, from->day) - span : first_day;
    const std::int64_t to_day = to ? days_from_civil(to->year, to->month, to->day) : std::numeric_limits<std::int64_t>::max();
    if (rule.count > 0 && from) {
        if (auto step = fixed_step(rule)) {
            // libical cannot start a walk with a COUNT past DTSTART, and a walk of a billion
            // seconds never ends; at a fixed step the first occurrence that can reach the range
            // is found by arithmetic. Occurrence k begins at the start plus k steps.
            const std::int64_t earliest = reach * 86400;
            const std::int64_t k = earliest <= start ? 0 : (earliest - start + *step - 1) / *step;
            if (k >= rule.count) return false;
            return day_of(start + k * *step) <= to_day;
        }
    }
    // The seconds between the periods of a rule by hours, minutes or seconds.
    const std::optional<std::int64_t> sub_daily = rule.freq <= ICAL_HOURLY_RECURRENCE ? period_seconds(rule) : std::nullopt;
    if (sub_daily && steps_meet_nothing(rule, start, *sub_daily, std::max(reach, first_day), to_day)) return false;
    if (sub_daily && !when->date_only && parts_only_pick_steps(rule) &&
        (icaltime_is_null_time(rule.until) || (to && days_from_civil(rule.until.year, rule.until.month, rule.until.day) > to_day))) {
        return picked_steps_reach(rule, start, *sub_daily, reach, to_day);
    }
    // libical looks for the next occurrence up to UNTIL, else up to the year 2582: past the range
    // nothing is wanted.
    if (to && rule.count == 0 &&
        (icaltime_is_null_time(rule.until) || days_from_civil(rule.until.year, rule.until.month, rule.until.day) > to_day)) {
        rule.until = time_of(to_day, 86399);
    }
    icalrecur_iterator* it = icalrecur_iterator_new(rule, time_of(first_day, start - first_day * 86400));
    if (it == nullptr) return false;
    // The walk starts where an occurrence can first reach the range, not at DTSTART: an hourly
    // event of 2000 reaches a range in 2040 in one step. libical cannot start a rule with a COUNT
    // elsewhere (the count runs from DTSTART); such a walk ends after COUNT steps at the latest.
    if (from && rule.count == 0) {
        if (reach > first_day && sub_daily && !when->date_only) {
            // libical's walk by hours, minutes or seconds, started anywhere but at a step of its own
            // that falls on DTSTART's time of day, loses a day or its steps: it starts at the last
            // such time before the range.
            const std::int64_t cycle = *sub_daily / std::gcd(*sub_daily, std::int64_t{86400}) * 86400;
            const std::int64_t m = (reach * 86400 - start) / cycle;
            if (m > 0) {
                const std::int64_t at = start + m * cycle;
                icalrecur_iterator_set_start(it, time_of(day_of(at), at - day_of(at) * 86400));
            }
        } else if (reach > first_day) {
            icalrecur_iterator_set_start(it, time_of(reach, 0));
        }
    }
    // Any other rule is walked, for a while: one that makes too many occurrences before the range
    // (a COUNT of millions with times in each day) is kept, and the caller told.
    const auto deadline = std::chrono::steady_clock::now() + kLongestWalk;
    bool hit = false;
    for (std::uint64_t steps = 1;; ++steps) {
        if (steps % 256 == 0 && std::chrono::steady_clock::now() > deadline) {
            if (unsure != nullptr) *unsure = true;
            hit = true;
            break;
        }
        icaltimetype next = icalrecur_iterator_next(it);
        if (icaltime_is_null_time(next)) break;
        CalendarDate a{next.year, next.month, next.day};
        if (to && a > *to) break;
        CalendarDate b;
        civil_from_days(days_from_civil(a.year, a.month, a.day) + span, b.year, b.month, b.day);
        if (overlaps(a, b)) {
            hit = true;
            break;
        }
    }
    icalrecur_iterator_free(it);
    return hit;
}

}  // namespace vanta
