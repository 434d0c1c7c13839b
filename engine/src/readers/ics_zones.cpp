/*
 * Turns libical times into the model's DateTime and reads date and time properties in the zones of
 * a ZoneTable. zoned_time attaches a property's zone: the file's own or built-in one when the
 * table gives it, the bare local time for a kept zone that cannot be read, otherwise libical's own
 * reading. end_of builds an end or due time from those same lookups.
 */
#include "readers/ics_zones.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace vanta::ics {

// A date counts from midnight UTC of its day; a time with no zone is counted as if in UTC and
// marked floating.
std::optional<DateTime> to_datetime(icaltimetype t) {
    if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) return std::nullopt;
    DateTime when;
    when.date_only = t.is_date != 0;
    if (t.is_date) {
        when.unix_seconds = days_from_civil(t.year, t.month, t.day) * 86400;
        return when;
    }
    if (icaltime_is_utc(t)) {
        when.unix_seconds = icaltime_as_timet_with_zone(t, icaltimezone_get_utc_timezone());
        return when;
    }
    if (t.zone == nullptr) {
        when.floating = true;
        // E.g. 09:30:00 floating adds 9*3600 + 30*60 = 34200 seconds to the day's start.
        when.unix_seconds = days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
        return when;
    }
    auto* zone = const_cast<icaltimezone*>(t.zone);
    int daylight = 0;
    int offset = icaltimezone_get_utc_offset(zone, &t, &daylight);
    when.unix_seconds = icaltime_as_timet_with_zone(t, zone);
    // libical gives seconds east of UTC: 3600 becomes 60 minutes.
    when.offset_minutes = offset / 60;
    return when;
}

icaltimetype zoned_time(icalproperty* property, const ZoneTable& zones) {
    icalvalue* value = icalproperty_get_value(property);
    if (value == nullptr) return icaltime_null_time();
    icaltimetype t = icalvalue_get_datetimedate(value);
    // Dates and UTC times need no zone.
    if (t.is_date || icaltime_is_utc(t)) return t;
    icalparameter* tz = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
    const char* tzid = tz != nullptr ? icalparameter_get_tzid(tz) : nullptr;
    if (icaltimezone* zone = zones.find(tzid)) return icaltime_set_timezone(&t, zone);
    if (zones.has(tzid)) return t;  // a zone of the file that cannot be read: a local time, as told
    return icalproperty_get_datetime_with_component(property, nullptr);
}

icaltimetype zoned_time(icalcomponent* component, icalproperty_kind kind, const ZoneTable& zones) {
    icalproperty* property = icalcomponent_get_first_property(component, kind);
    return property != nullptr ? zoned_time(property, zones) : icaltime_null_time();
}

icaltimetype end_of(icalcomponent* component, ItemKind kind, icaltimetype start, const ZoneTable& zones) {
    icaltimetype end = zoned_time(component, kind == ItemKind::Todo ? ICAL_DUE_PROPERTY : ICAL_DTEND_PROPERTY, zones);
    if (kind == ItemKind::Todo && icalcomponent_get_first_property(component, ICAL_DUE_PROPERTY) == nullptr)
        end = zoned_time(component, ICAL_DTEND_PROPERTY, zones);
    // A given end wins; without a start nothing can be derived from a duration.
    if (!icaltime_is_null_time(end) || icaltime_is_null_time(start)) return end;
    if (icalproperty* duration = icalcomponent_get_first_property(component, ICAL_DURATION_PROPERTY)) {
        if (icalproperty_get_value(duration) != nullptr) return icaltime_add(start, icalproperty_get_duration(duration));
    }
    if (kind == ItemKind::Event) {
        // A timed event without end or duration ends at its start; an all-day one on 20240102 ends
        // on 20240103.
        if (!start.is_date) return start;
        icaldurationtype day = icaldurationtype_null_duration();
        day.days = 1;
        return icaltime_add(start, day);
    }
    // A to-do or journal with neither has no end.
    return icaltime_null_time();
}

}  // namespace vanta::ics
