#pragma once
// The time zones of a calendar file and the times read in them.
#include <libical/ical.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "readers/ics_lines.hpp"
#include "text/strings.hpp"

namespace vanta::ics {

std::optional<DateTime> to_datetime(icaltimetype t);

// The time zones of a file, each parsed once however often the file repeats it (some programs
// write the zone again before every event).
class ZoneTable {
public:
    ZoneTable() = default;
    ZoneTable(const ZoneTable&) = delete;
    ZoneTable& operator=(const ZoneTable&) = delete;
    ~ZoneTable() {
        for (Zone& zone : zones_) icaltimezone_free(zone.zone, 1);
    }

    // Keeps the zone of a VTIMEZONE block. One from which no onset can be built (a STANDARD or
    // DAYLIGHT without its DTSTART or offsets) would put every time of it in UTC: the built-in zone
    // of its name stands in for it, and where there is none, its times are read without a zone and
    // the first component that uses it tells so (see notes_for).
    void add(const Block& block) {
        if (known(block)) return;  // a repeat is not parsed again
        icalcomponent* component = parse_block(block);
        if (component == nullptr) return;
        icalproperty* id = icalcomponent_get_first_property(component, ICAL_TZID_PROPERTY);
        const char* tzid = id != nullptr ? icalproperty_get_tzid(id) : nullptr;
        if (tzid == nullptr || *tzid == '\0' || index_.count(tzid) != 0) {
            icalcomponent_free(component);
            return;
        }
        const std::string name = tzid;
        icaltimezone* zone = icaltimezone_new();
        icaltimezone_set_component(zone, component);  // the zone owns the component now
        Zone kept{zone, zone, block.raw, {}};
        if (!has_onset(component)) {
            kept.used = icaltimezone_get_builtin_timezone(name.c_str());
            if (kept.used == nullptr) {
                kept.note = "The VTIMEZONE " + quoted(name) + " at line " + std::to_string(block.number) +
                            " has no onset that can be read (a DTSTART, TZOFFSETFROM and TZOFFSETTO) and no zone of its name is known; "
                            "its times are read as local times";
            }
        }
        index_.emplace(name, zones_.size());
        zones_.push_back(std::move(kept));
    }

    // What is to be told of the zones a component uses that cannot be read, each zone once.
    std::vector<std::string> notes_for(icalcomponent* component) {
        std::set<std::size_t> used;
        collect(component, used);
        std::vector<std::string> notes;
        for (std::size_t i : used) {
            if (!zones_[i].note.empty()) notes.push_back(std::exchange(zones_[i].note, {}));
        }
        return notes;
    }

    // The zone times of that TZID are in: the file's own, the built-in one standing in for it, or
    // none (then they are local times).
    icaltimezone* find(const char* tzid) const {
        auto at = tzid != nullptr ? index_.find(tzid) : index_.end();
        return at == index_.end() ? nullptr : zones_[at->second].used;
    }

    // Whether `tzid` names a zone of the file, however it is read.
    bool has(const char* tzid) const { return tzid != nullptr && index_.count(tzid) != 0; }

    // The text of the zones a component names, in file order; the same text is shared by the
    // components in a row that name the same zones.
    std::shared_ptr<const std::string> texts_for(icalcomponent* component) {
        std::set<std::size_t> used;
        collect(component, used);
        std::vector<std::size_t> key(used.begin(), used.end());
        if (key != last_key_ || !last_text_) {
            auto text = std::make_shared<std::string>();
            for (std::size_t i : key) *text += zones_[i].text;
            last_key_ = std::move(key);
            last_text_ = std::move(text);
        }
        return last_text_;
    }

private:
    struct Zone {
        icaltimezone* zone;  // owned
        icaltimezone* used;  // the zone itself, a built-in one, or null
        std::string text;
        std::string note;  // why it cannot be read, until told
    };

    static std::string quoted(const std::string& text) { return "\"" + lossy_utf8(text) + "\""; }

    // Whether a STANDARD or DAYLIGHT of the zone has all libical needs to build its onsets.
    static bool has_onset(icalcomponent* zone) {
        for (icalcomponent_kind kind : {ICAL_XSTANDARD_COMPONENT, ICAL_XDAYLIGHT_COMPONENT}) {
            for (icalcomponent* c = icalcomponent_get_first_component(zone, kind); c != nullptr;
                 c = icalcomponent_get_next_component(zone, kind)) {
                icalproperty* start = icalcomponent_get_first_property(c, ICAL_DTSTART_PROPERTY);
                if (start != nullptr && icalproperty_get_value(start) != nullptr && !icaltime_is_null_time(icalproperty_get_dtstart(start)) &&
                    icalcomponent_get_first_property(c, ICAL_TZOFFSETFROM_PROPERTY) != nullptr &&
                    icalcomponent_get_first_property(c, ICAL_TZOFFSETTO_PROPERTY) != nullptr)
                    return true;
            }
        }
        return false;
    }

    // Whether the block's own TZID (the one outside its STANDARD and DAYLIGHT parts) is known.
    bool known(const Block& block) const {
        int depth = 0;
        for (const std::string& line : block.lines) {
            Boundary::Edge edge = boundary_of(line).edge;
            if (edge == Boundary::Edge::Begin) ++depth;
            else if (edge == Boundary::Edge::End) --depth;
            else if (depth == 1 && upper(line.substr(0, 5)) == "TZID:") return index_.count(line.substr(5)) != 0;
        }
        return false;
    }

    void collect(icalcomponent* component, std::set<std::size_t>& used) const {
        for (icalproperty* p = icalcomponent_get_first_property(component, ICAL_ANY_PROPERTY); p != nullptr;
             p = icalcomponent_get_next_property(component, ICAL_ANY_PROPERTY)) {
            icalparameter* tz = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER);
            const char* tzid = tz != nullptr ? icalparameter_get_tzid(tz) : nullptr;
            if (tzid == nullptr) continue;
            if (auto at = index_.find(tzid); at != index_.end()) used.insert(at->second);
        }
        for (icalcomponent* c = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT); c != nullptr;
             c = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT)) {
            collect(c, used);
        }
    }

    std::vector<Zone> zones_;
    std::map<std::string, std::size_t, std::less<>> index_;
    std::vector<std::size_t> last_key_;
    std::shared_ptr<const std::string> last_text_;
};

// A date or date-time property in its zone: the file's own VTIMEZONE first, then the zones libical
// knows by name.
icaltimetype zoned_time(icalproperty* property, const ZoneTable& zones);

icaltimetype zoned_time(icalcomponent* component, icalproperty_kind kind, const ZoneTable& zones);

// The end of an event or the due time of a to-do: given, or the start plus the duration. An
// all-day event without either lasts its day. A to-do has no DTEND, but one producer writes its
// due time there: without a DUE, that is its due time.
icaltimetype end_of(icalcomponent* component, ItemKind kind, icaltimetype start, const ZoneTable& zones);

}  // namespace vanta::ics
