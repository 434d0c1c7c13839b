#include "readers/ics_source.hpp"

#include <libical/ical.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <utility>

#include "readers/file_window.hpp"
#include "text/text.hpp"

namespace vanta {
namespace fs = std::filesystem;

namespace {

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// What a line is to the component structure: "BEGIN:VEVENT" begins a VEVENT, "END:VEVENT" ends
// one (the name upper-cased, read from the line's first 64 characters). A BEGIN or END with
// parameters or without a name is malformed: no boundary, and a line libical must not see.
struct Boundary {
    enum class Edge { None, Begin, End, Malformed } edge = Edge::None;
    std::string name;
};

Boundary boundary_of(const std::string& line) {
    const std::size_t name_end = line.find_first_of(";:");
    if (name_end == std::string::npos) return {};
    std::string_view keyword(line.data(), name_end);
    Boundary found;
    if (equals_ignoring_ascii_case(keyword, "BEGIN")) found.edge = Boundary::Edge::Begin;
    else if (equals_ignoring_ascii_case(keyword, "END")) found.edge = Boundary::Edge::End;
    else return {};
    if (line[name_end] == ':') {
        const std::size_t from = name_end + 1;
        found.name = upper(std::string_view(line).substr(from, from < 64 ? 64 - from : 0));
        while (!found.name.empty() && (found.name.back() == ' ' || found.name.back() == '\t')) found.name.pop_back();
    }
    if (found.name.empty()) found.edge = Boundary::Edge::Malformed;
    return found;
}

// "BEGIN:VEVENT" -> "VEVENT", else empty.
std::string begun_name(const std::string& line) {
    Boundary boundary = boundary_of(line);
    return boundary.edge == Boundary::Edge::Begin ? std::move(boundary.name) : std::string();
}

bool is_item_block(const std::string& name) { return name == "VEVENT" || name == "VTODO" || name == "VJOURNAL"; }

// Components that only stand at the top of a calendar: meeting one inside another component
// means that component was left open, and reading goes on from here.
bool is_top_level(const std::string& name) { return is_item_block(name) || name == "VTIMEZONE" || name == "VCALENDAR"; }

// Deeper than any calendar program writes (a calendar, an event, an alarm, a vendor block), and
// shallow enough that libical, which frees components recursively, never runs out of stack.
constexpr std::size_t kMaxDepth = 64;

// How far the calendar's own properties are looked for, and how much of them is kept.
constexpr std::size_t kHeaderLines = 100000, kHeaderBytes = 1 << 20;

void init_ical() {
    static std::once_flag once;
    std::call_once(once, [] { icalerror_set_errors_are_fatal(0); });
}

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
        when.unix_seconds = days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
        return when;
    }
    auto* zone = const_cast<icaltimezone*>(t.zone);
    int daylight = 0;
    int offset = icaltimezone_get_utc_offset(zone, &t, &daylight);
    when.unix_seconds = icaltime_as_timet_with_zone(t, zone);
    when.offset_minutes = offset / 60;
    return when;
}

std::string format_attendee(const Attendee& who) {
    if (who.name.empty()) return who.email;
    if (who.email.empty()) return who.name;
    return who.name + " <" + who.email + ">";
}

Attachment attachment_of(icalproperty* property, std::size_t position) {
    Attachment attachment;
    if (icalparameter* type = icalproperty_get_first_parameter(property, ICAL_FMTTYPE_PARAMETER)) {
        if (const char* t = icalparameter_get_fmttype(type)) attachment.media_type = lossy_utf8(lower_ascii(t));
    }
    if (icalparameter* name = icalproperty_get_first_parameter(property, ICAL_FILENAME_PARAMETER)) {
        if (const char* n = icalparameter_get_filename(name)) attachment.file_name = lossy_utf8(n);
    }
    for (icalparameter* x = icalproperty_get_first_parameter(property, ICAL_X_PARAMETER); x != nullptr;
         x = icalproperty_get_next_parameter(property, ICAL_X_PARAMETER)) {
        const char* xname = icalparameter_get_xname(x);
        const char* xvalue = icalparameter_get_xvalue(x);
        if (xname == nullptr || xvalue == nullptr || !attachment.file_name.empty()) continue;
        std::string n = upper(xname);
        if (n == "X-FILENAME" || n == "X-APPLE-FILENAME" || n == "X-EVOLUTION-CALDAV-ATTACHMENT-NAME" || n == "X-ORACLE-FILENAME") {
            attachment.file_name = lossy_utf8(xvalue);
        }
    }
    icalattach* attach = icalproperty_get_attach(property);
    if (attach != nullptr && icalattach_get_is_url(attach)) {
        const char* url = icalattach_get_url(attach);
        attachment.uri = url != nullptr ? lossy_utf8(url) : std::string();
        if (attachment.file_name.empty()) {
            std::string tail = attachment.uri.substr(attachment.uri.find_last_of('/') + 1);
            tail = tail.substr(0, tail.find_first_of("?#"));
            attachment.file_name = tail.empty() ? "link" : tail;
        }
        if (attachment.file_name.empty()) attachment.file_name = "link";
        // The file itself is elsewhere (and is not fetched): what we hand over is a shortcut to
        // it, so a download is never a ".pdf" that holds an address.
        attachment.file_name += ".url";
        attachment.media_type = "text/plain";
        attachment.content = "[InternetShortcut]\r\nURL=" + attachment.uri + "\r\n";
        attachment.size = attachment.content.size();
    } else if (attach != nullptr) {
        const char* data = reinterpret_cast<const char*>(icalattach_get_data(attach));
        attachment.content = base64_decode(data != nullptr ? data : "");
        attachment.size = attachment.content.size();
        if (attachment.media_type.empty()) attachment.media_type = "application/octet-stream";
    }
    if (attachment.file_name.empty()) attachment.file_name = "attachment_" + std::to_string(position + 1);
    return attachment;
}

// The physical lines of a file or of bytes in memory, without their line ends.
class PhysicalLines {
public:
    Result<void> open(const fs::path& path) {
        file_ = std::make_unique<FileWindow>();
        return file_->open(path);
    }
    void open_bytes(std::string_view bytes) { bytes_ = bytes; }

    std::uint64_t position() const { return file_ ? file_->offset() : at_; }
    // Why the file ended early (a read error, or the file cut while it was read), if it did.
    const std::optional<std::string>& error() const {
        static const std::optional<std::string> none;
        return file_ ? file_->error() : none;
    }

    bool next(std::string& line) {
        line.clear();
        if (file_) {
            if (file_->at_end()) return false;
            // A line longer than the window comes in pieces.
            while (!file_->at_end()) {
                std::string_view piece = file_->next_line();
                line.append(piece);
                if (piece.empty() || piece.back() == '\n') break;
            }
        } else {
            if (at_ >= bytes_.size()) return false;
            std::size_t stop = bytes_.find('\n', at_);
            stop = stop == std::string_view::npos ? bytes_.size() : stop + 1;
            line.assign(bytes_.substr(at_, stop - at_));
            at_ = stop;
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return true;
    }

private:
    std::unique_ptr<FileWindow> file_;
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// A property name as RFC 5545 spells one (an iana-token or an x-name): letters, digits, hyphens.
bool is_property_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Whether a line opens a content line: a property name, then its parameters or its value.
bool is_content_line(std::string_view line) {
    const std::size_t name_end = line.find_first_of(";:");
    if (name_end == std::string_view::npos || !is_property_name(line.substr(0, name_end))) return false;
    return line[name_end] == ':' || line.find(':', name_end) != std::string_view::npos;
}

// The width at which calendar programs fold their lines.
constexpr std::size_t kFoldWidth = 75;

// One content line: its folded pieces joined, as libical wants it, and the file's own text of it.
struct ContentLine {
    std::string text;          // unfolded
    std::string raw;           // as in the file, CRLF between the pieces, no final line end
    std::uint64_t offset = 0;  // of its first byte
    std::uint64_t end = 0;     // one past its last piece's line end
    std::uint64_t number = 0;  // line number of its first piece, from 1
};

// Content lines, unfolded here in one pass: libical's own unfolding is quadratic in the length of
// a line. Blank lines are skipped wherever they stand, inside a folded line too, as the older
// programs that write them mean it. Some programs fold without the leading blank: a line that
// opens no content line right after a piece of the full folding width continues that piece (its
// text gets the blank, so what is written of it reads the same elsewhere).
class ContentLines {
public:
    explicit ContentLines(PhysicalLines& in) : in_(in) {}
    bool failed() const { return in_.error().has_value(); }

    bool next(ContentLine& out) {
        while (!pending_ || pending_text_.empty()) {
            if (!pull()) return false;
        }
        out.offset = pending_offset_;
        out.number = pending_number_;
        out.text = std::move(pending_text_);
        out.raw = out.text;
        out.end = pending_end_;
        pending_ = false;
        std::size_t piece = out.text.size();
        while (pull()) {
            if (pending_text_.empty()) continue;
            const bool blank = pending_text_[0] == ' ' || pending_text_[0] == '\t';
            if (!blank && (piece != kFoldWidth || is_content_line(pending_text_))) break;
            out.text.append(pending_text_, blank ? 1 : 0);
            out.raw += blank ? "\r\n" : "\r\n ";
            out.raw += pending_text_;
            out.end = pending_end_;
            piece = pending_text_.size();
            pending_ = false;
        }
        return true;
    }

private:
    bool pull() {
        pending_offset_ = in_.position();
        if (!in_.next(pending_text_)) {
            pending_ = false;
            return false;
        }
        ++number_;
        if (number_ == 1 && pending_text_.rfind("\xEF\xBB\xBF", 0) == 0) pending_text_.erase(0, 3);
        pending_number_ = number_;
        pending_end_ = in_.position();
        pending_ = true;
        return true;
    }

    PhysicalLines& in_;
    bool pending_ = false;
    std::string pending_text_;
    std::uint64_t pending_offset_ = 0, pending_end_ = 0, pending_number_ = 0, number_ = 0;
};

// A component cut out of the file, ready for libical.
struct Block {
    std::string name;
    std::uint64_t offset = 0, end = 0, number = 0;
    std::string raw;                     // the file's text, CRLF lines
    std::vector<std::string> lines;      // unfolded content lines
    std::vector<std::uint64_t> numbers;  // the file's line number of each (0 for an END we added)
    bool readable = false;               // it has a line that makes an item of it (see names_content)
};

// Whether a line of an item, outside its alarms, is a summary, start, due time, UID, description
// or location with a value. An item without one has nothing to show: it is left out, and the
// count, which does not parse, decides the same from the same lines.
bool names_content(const std::string& line) {
    std::size_t end = line.find_first_of(";:");
    if (end == std::string::npos || line.back() == ':') return false;
    std::string name = upper(line.substr(0, end));
    return name == "SUMMARY" || name == "DTSTART" || name == "DUE" || name == "UID" || name == "DESCRIPTION" || name == "LOCATION";
}

// Runs a component's content lines through libical; the component, or null.
icalcomponent* parse_block(const Block& block) {
    icalparser* parser = icalparser_new();
    icalcomponent* root = nullptr;
    std::string line;
    for (const std::string& text : block.lines) {
        line = text;  // libical may write into the line
        if (icalcomponent* done = icalparser_add_line(parser, line.data())) {
            if (root == nullptr) root = done;
            else icalcomponent_free(done);
        }
    }
    if (root == nullptr) root = icalparser_clean(parser);
    icalparser_free(parser);
    return root;
}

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
                if (start != nullptr && icalproperty_get_value(start) != nullptr &&
                    !icaltime_is_null_time(icalproperty_get_dtstart(start)) &&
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
icaltimetype zoned_time(icalproperty* property, const ZoneTable& zones) {
    icalvalue* value = icalproperty_get_value(property);
    if (value == nullptr) return icaltime_null_time();
    icaltimetype t = icalvalue_get_datetimedate(value);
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

// The end of an event or the due time of a to-do: given, or the start plus the duration. An
// all-day event without either lasts its day. A to-do has no DTEND, but one producer writes its
// due time there: without a DUE, that is its due time.
icaltimetype end_of(icalcomponent* component, ItemKind kind, icaltimetype start, const ZoneTable& zones) {
    icaltimetype end = zoned_time(component, kind == ItemKind::Todo ? ICAL_DUE_PROPERTY : ICAL_DTEND_PROPERTY, zones);
    if (kind == ItemKind::Todo && icalcomponent_get_first_property(component, ICAL_DUE_PROPERTY) == nullptr)
        end = zoned_time(component, ICAL_DTEND_PROPERTY, zones);
    if (!icaltime_is_null_time(end) || icaltime_is_null_time(start)) return end;
    if (icalproperty* duration = icalcomponent_get_first_property(component, ICAL_DURATION_PROPERTY)) {
        if (icalproperty_get_value(duration) != nullptr) return icaltime_add(start, icalproperty_get_duration(duration));
    }
    if (kind == ItemKind::Event) {
        if (!start.is_date) return start;
        icaldurationtype day = icaldurationtype_null_duration();
        day.days = 1;
        return icaltime_add(start, day);
    }
    return icaltime_null_time();
}

// A content line's name, upper-cased ("DTSTART" of "DTSTART;TZID=X:..."), and its value: what
// follows the first colon outside a quoted parameter.
std::string name_of(const std::string& line) { return upper(std::string_view(line).substr(0, line.find_first_of(";:"))); }

std::string_view value_of(const std::string& line) {
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        else if (line[i] == ':' && !quoted) return std::string_view(line).substr(i + 1);
    }
    return {};
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A piece of the file quoted in a note: short, and valid UTF-8.
std::string in_quotes(std::string_view text) {
    std::string piece = lossy_utf8(text);
    if (piece.size() > 80) piece = utf8_prefix(piece, 77) + "...";
    return "\"" + piece + "\"";
}

// libical's value types in the words of a note.
std::string type_words(const std::string& type) {
    static const std::map<std::string, std::string, std::less<>> kWords = {
        {"DATE-TIME", "a date and time"},
        {"DATE", "a date"},
        {"DURATION", "a duration"},
        {"RECUR", "a repeat rule"},
        {"INTEGER", "a number"},
        {"FLOAT", "a number"},
        {"GEO", "a position"},
        {"PERIOD", "a period"},
        {"UTC-OFFSET", "a time zone offset"},
        {"BOOLEAN", "true or false"},
        {"CAL-ADDRESS", "an address"},
        {"URI", "an address"},
    };
    auto found = kWords.find(type);
    return found != kWords.end() ? found->second : "a " + type + " value";
}

// What a user is told of a calendar's faults that cost no item (lines that cannot be read, a
// structure read around), each kind once per file: the first, and how many more there were.
class LineNotes {
public:
    // The kind of a note that names no kind of its own: its text without its numbers.
    static std::string kind_of(const std::string& text) {
        std::string kind;
        for (char c : text) {
            if (c < '0' || c > '9') kind += c;
        }
        return kind;
    }

    void add(const std::string& kind, std::string text) {
        auto [at, fresh] = index_.try_emplace(kind, notes_.size());
        if (fresh) notes_.push_back({std::move(text), 0});
        else ++notes_[at->second].more;
    }
    void say(const std::function<void(const std::string&)>& to) const {
        if (!to) return;
        for (const Note& note : notes_) {
            to(note.more == 0 ? note.text
                              : note.text + " (and " + std::to_string(note.more) + " more line" + (note.more == 1 ? "" : "s") + " like it)");
        }
    }

private:
    struct Note {
        std::string text;
        std::size_t more;
    };
    std::map<std::string, std::size_t, std::less<>> index_;
    std::vector<Note> notes_;
};

// A value that cannot be read, told with its line: "Line 7: DTSTART "Next Year" cannot be read as
// a date and time; it is left out". One kind of note for each property.
void note_unreadable(LineNotes& notes, std::uint64_t number, const std::string& property, std::string_view value, const std::string& type) {
    notes.add("value " + property, "Line " + std::to_string(number) + ": " + property + " " + in_quotes(value) + " cannot be read as " +
                                       type_words(type) + "; it is left out");
}

// The index of the component's own line (not one of its alarms' or other parts') of that name.
std::optional<std::size_t> own_line(const Block& block, std::string_view name) {
    int depth = 0;
    for (std::size_t i = 0; i < block.lines.size(); ++i) {
        Boundary::Edge edge = boundary_of(block.lines[i]).edge;
        if (edge == Boundary::Edge::Begin) ++depth;
        else if (edge == Boundary::Edge::End) --depth;
        else if (depth == 1 && name_of(block.lines[i]) == name) return i;
    }
    return std::nullopt;
}

// The line of a block a note of libical's is about: the first not yet taken that `fits`, else the
// block's first line.
template <class Fits>
std::uint64_t line_of(const Block& block, std::vector<bool>& taken, Fits fits) {
    for (std::size_t i = 0; i < block.lines.size(); ++i) {
        if (taken[i] || block.numbers[i] == 0 || !fits(block.lines[i])) continue;
        taken[i] = true;
        return block.numbers[i];
    }
    return block.number;
}

// libical's notes about a component (its X-LIC-ERROR properties, its own and its parts'), turned
// into notes for the user. Lines RFC 5545 allows give none: an empty value (a TEXT value may be
// empty) and a property of a name libical does not know (any iana-token is a property, and the
// component's text keeps it). A line that is no property, and a value or parameter that cannot be
// read, lose something and are told with their line.
void explain_parse_notes(icalcomponent* component, const Block& block, std::vector<bool>& taken, LineNotes& notes) {
    for (icalproperty* p = icalcomponent_get_first_property(component, ICAL_XLICERROR_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(component, ICAL_XLICERROR_PROPERTY)) {
        const char* said = icalproperty_get_xlicerror(p);
        const std::string text = said != nullptr ? said : "";
        icalparameter* kind = icalproperty_get_first_parameter(p, ICAL_XLICERRORTYPE_PARAMETER);
        const icalparameter_xlicerrortype type = kind != nullptr ? icalparameter_get_xlicerrortype(kind) : ICAL_XLICERRORTYPE_NONE;
        auto after = [&](std::string_view mark) -> std::optional<std::string> {
            std::size_t at = text.find(mark);
            if (at == std::string::npos) return std::nullopt;
            return text.substr(at + mark.size());
        };
        auto line_text = [](std::uint64_t number) { return "Line " + std::to_string(number) + ": "; };
        if (type == ICAL_XLICERRORTYPE_VALUEPARSEERROR) {
            if (text.rfind("No value for ", 0) == 0) continue;  // an empty value: nothing is lost
            // "Can't parse as DATE-TIME value in DTSTART property. Removing entire property: Next Year"
            auto as = after("Can't parse as "), value = after("Removing entire property: ");
            std::string type_name = as ? as->substr(0, as->find(" value")) : "";
            auto in = after(" value in ");
            std::string property = in ? in->substr(0, in->find(" property")) : "";
            if (!as || !value || property.empty()) {
                notes.add("value", line_text(block.number) + "a value of the " + block.name + " cannot be read: " + lossy_utf8(text));
                continue;
            }
            std::uint64_t number = line_of(block, taken, [&](const std::string& line) {
                return name_of(line) == property && trimmed(value_of(line)) == trimmed(*value);
            });
            note_unreadable(notes, number, property, *value, type_name);
        } else if (type == ICAL_XLICERRORTYPE_PROPERTYPARSEERROR) {
            // "Parse error in property name: CATEGORY": a name libical does not know, legal when it
            // is spelt as a name.
            std::string name = after("property name: ").value_or("");
            if (is_property_name(name)) continue;
            std::uint64_t number = line_of(block, taken, [&](const std::string& line) { return !name.empty() && line.rfind(name, 0) == 0; });
            notes.add("line", line_text(number) + in_quotes(name) + " is not a calendar property name; the line is left out");
        } else if (type == ICAL_XLICERRORTYPE_COMPONENTPARSEERROR && after("begin tag: ")) {
            // "Got a data line, but could not find a property name or component begin tag: <line>"
            std::string bad = *after("begin tag: ");
            std::uint64_t number = line_of(block, taken, [&](const std::string& line) { return line == bad; });
            notes.add("line", line_text(number) + in_quotes(bad) +
                                  " is not a calendar property (a name, then a colon and the value); the line is left out");
        } else if (type == ICAL_XLICERRORTYPE_PARAMETERNAMEPARSEERROR || type == ICAL_XLICERRORTYPE_PARAMETERVALUEPARSEERROR) {
            // "Invalid VALUE type for property DTSTART: VALUE=FOO", "Can't parse parameter name: =b"
            std::string property;
            if (auto of = after("for property ")) property = of->substr(0, of->find(':'));
            std::string parameter = text.substr(text.rfind(": ") == std::string::npos ? text.size() : text.rfind(": ") + 2);
            std::uint64_t number = line_of(block, taken, [&](const std::string& line) {
                std::string_view head = std::string_view(line).substr(0, line.size() - value_of(line).size());
                return (property.empty() || name_of(line) == property) && !parameter.empty() && head.find(parameter) != std::string_view::npos;
            });
            notes.add("parameter " + property, line_text(number) + "the parameter " + in_quotes(parameter) +
                                                   (property.empty() ? "" : " of " + property) + " cannot be read; it is ignored");
        } else {
            notes.add("other " + std::to_string(type),
                      line_text(block.number) + "the " + block.name + " has a line that cannot be read: " + lossy_utf8(text));
        }
    }
    for (icalcomponent* c = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT); c != nullptr;
         c = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT)) {
        explain_parse_notes(c, block, taken, notes);
    }
}

// Whether a text is a mail address: a local part and a domain, nothing a header or a parameter
// list would be made of.
bool is_mail_address(std::string_view text) {
    const std::size_t at = text.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || std::string_view(";:,\"<>()[]\\").find(c) != std::string_view::npos;
    });
}

// Whether a text is a URI of a scheme other than mail ("urn:uuid:...", "invalid:nomail").
bool is_other_uri(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
}

// An organizer or attendee: its name, and its address where the value is one. A value that is no
// address (a URI of another scheme, or text a broken fold left there) is never taken for one; the
// second is told.
Attendee attendee_of(icalproperty* property, const char* address, const Block& block, std::vector<bool>& taken, LineNotes& notes) {
    Attendee who;
    if (icalparameter* cn = icalproperty_get_first_parameter(property, ICAL_CN_PARAMETER)) {
        if (const char* name = icalparameter_get_cn(cn)) who.name = lossy_utf8(name);
    }
    std::string value = address != nullptr ? std::string(trimmed(address)) : std::string();
    const bool mailto = lower_ascii(value.substr(0, 7)) == "mailto:";
    if (mailto) value = value.substr(7);
    if (is_mail_address(value)) {
        who.email = lossy_utf8(value);
    } else if (!value.empty() && (mailto || !is_other_uri(value))) {
        const std::string property_name = icalproperty_kind_to_string(icalproperty_isa(property));
        const std::string_view shown = address != nullptr ? std::string_view(address) : std::string_view();
        std::uint64_t number = line_of(block, taken, [&](const std::string& line) { return name_of(line) == property_name; });
        notes.add("address " + property_name,
                  "Line " + std::to_string(number) + ": " + property_name + " " + in_quotes(shown) + " is not an address; it is left out");
    }
    return who;
}

// Dates and times libical takes without a note although they are none (a DTSTART of
// "-0011130T000000"), told as the dates it refuses are; and a to-do's DTEND, which stands for its
// due time only where it has no DUE.
void note_unread_times(icalcomponent* component, const Block& block, const ZoneTable& zones, LineNotes& notes) {
    const bool todo = icalcomponent_isa(component) == ICAL_VTODO_COMPONENT;
    for (icalproperty_kind kind : {ICAL_DTSTART_PROPERTY, ICAL_DTEND_PROPERTY, ICAL_DUE_PROPERTY}) {
        icalproperty* property = icalcomponent_get_first_property(component, kind);
        if (property == nullptr) continue;
        const std::string name = icalproperty_kind_to_string(kind);
        std::optional<std::size_t> line = own_line(block, name);
        if (!line) continue;
        const std::uint64_t number = block.numbers[*line];
        const std::string_view value = trimmed(value_of(block.lines[*line]));
        if (value.empty()) continue;  // nothing is lost
        icaltimetype t = zoned_time(property, zones);
        if (!to_datetime(t)) {
            note_unreadable(notes, number, name, value, t.is_date ? "DATE" : "DATE-TIME");
        } else if (todo && kind == ICAL_DTEND_PROPERTY && icalcomponent_get_first_property(component, ICAL_DUE_PROPERTY) != nullptr) {
            notes.add("todo end", "Line " + std::to_string(number) + ": DTEND " + in_quotes(value) +
                                      " is no part of a VTODO, which is due at its DUE; it is left out");
        }
    }
}

// The summary with the blanks at either end that libical takes off every value: TEXT keeps them.
std::string summary_of(const Block& block, const char* parsed) {
    if (parsed == nullptr) return {};
    std::optional<std::size_t> at = own_line(block, "SUMMARY");
    if (!at) return lossy_utf8(parsed);
    std::string_view value = value_of(block.lines[*at]);
    std::string_view inner = trimmed(value);
    if (inner.empty()) return lossy_utf8(value);
    std::size_t lead = static_cast<std::size_t>(inner.data() - value.data());
    std::size_t trail = value.size() - lead - inner.size();
    return lossy_utf8(std::string(value.substr(0, lead)) + parsed + std::string(value.substr(value.size() - trail)));
}

// The file's lines turned into components: items handed to the sink, zones kept, anything else
// skipped. A component left open ends where a component that only stands at the top begins, so
// one broken block never swallows the events after it.
class CalendarScanner {
public:
    // A problem with the file's structure; `lost` when it costs an item, else the item is kept.
    using Problem = std::function<void(const std::string&, bool lost)>;
    using ItemSink = std::function<bool(Block&&)>;

    // Without `keep_text` the items come without their text (enough to count them) and zones are
    // not parsed.
    CalendarScanner(ZoneTable& zones, std::uint64_t start, bool keep_text, Problem problem, ItemSink sink)
        : zones_(zones), start_(start), keep_text_(keep_text), problem_(std::move(problem)), sink_(std::move(sink)) {}

    void run(ContentLines& lines) {
        ContentLine line;
        while (!stopped_ && lines.next(line)) take(line);
        // A file that could not be read to its end leaves its last component unread: it is not
        // handed on as if the file ended there.
        if (stopped_ || lines.failed()) return;
        if (open_) {
            std::string name = stack_.front();
            report(*open_, "The calendar ends inside the " + name + " that begins at line " + std::to_string(open_->number) +
                               " (the file may be truncated)");
            close_all(last_end_);
        } else if (in_calendar_ && start_ == 0) {
            report_at(0, "The calendar has no END:VCALENDAR (the file may be truncated)");
        }
    }

private:
    enum class Kind { Item, Zone, Skipped };

    void take(const ContentLine& line) {
        last_end_ = line.end;
        Boundary boundary = boundary_of(line.text);
        // BEGIN and END take a component's name and no parameters. Any other form is no boundary
        // here, and libical, given one inside a component, frees that component twice.
        if (boundary.edge == Boundary::Edge::Malformed) {
            report_at(open_ ? open_->offset : line.offset,
                      "The BEGIN or END at line " + std::to_string(line.number) + " names no component; it is ignored");
            return;
        }
        const std::string begin = boundary.edge == Boundary::Edge::Begin ? std::move(boundary.name) : std::string();
        const std::string end = boundary.edge == Boundary::Edge::End ? std::move(boundary.name) : std::string();
        if (!open_) {
            top_level(line, begin, end);
            return;
        }
        if (!begin.empty() && is_top_level(begin)) {
            report(*open_, "The " + stack_.front() + " that begins at line " + std::to_string(open_->number) +
                               " has no END; reading on from the " + begin + " at line " + std::to_string(line.number));
            close_all(line.offset);
            top_level(line, begin, end);
            return;
        }
        if (!begin.empty()) {
            if (stack_.size() >= kMaxDepth || excess_ > 0) {
                if (excess_++ == 0) {
                    report(*open_,
                           "The " + stack_.front() + " that begins at line " + std::to_string(open_->number) + " nests components more than " +
                               std::to_string(kMaxDepth) + " deep at line " + std::to_string(line.number) + "; it is left out",
                           true);
                    too_deep_ = true;
                    open_->raw.clear();
                    open_->lines.clear();
                    open_->numbers.clear();
                }
                return;
            }
            stack_.push_back(begin);
            append(line);
            return;
        }
        if (!end.empty()) {
            if (excess_ > 0) {
                --excess_;
                return;
            }
            auto match = std::find(stack_.rbegin(), stack_.rend(), end);
            if (match == stack_.rend()) {
                if (end == "VCALENDAR") {
                    report(*open_, "The " + stack_.front() + " that begins at line " + std::to_string(open_->number) + " has no END");
                    close_all(line.offset);
                    in_calendar_ = false;
                    return;
                }
                report_at(line.offset, "END:" + end + " at line " + std::to_string(line.number) + " closes nothing that is open; it is ignored");
                return;
            }
            // Components inside that were left open end here too.
            while (stack_.back() != end) close_one(line.number);
            stack_.pop_back();
            append(line);
            if (stack_.empty()) finish(line.end);
            return;
        }
        append(line);
    }

    void top_level(const ContentLine& line, const std::string& begin, const std::string& end) {
        if (begin == "VCALENDAR") {
            in_calendar_ = true;
            return;
        }
        if (end == "VCALENDAR") {
            in_calendar_ = false;
            return;
        }
        if (begin.empty()) return;  // a calendar property, or text between calendars
        if (!in_calendar_) {
            if (!is_item_block(begin)) return;
            report_at(line.offset,
                      "The " + begin + " at line " + std::to_string(line.number) + " stands outside BEGIN:VCALENDAR; it is read anyway");
        }
        open_.emplace();
        open_->name = begin;
        open_->offset = line.offset;
        open_->number = line.number;
        kind_ = is_item_block(begin) ? Kind::Item : begin == "VTIMEZONE" && keep_text_ ? Kind::Zone : Kind::Skipped;
        stack_.assign(1, begin);
        excess_ = 0;
        too_deep_ = false;
        append(line);
    }

    void append(const ContentLine& line) {
        if (kind_ == Kind::Skipped || too_deep_) return;
        if (kind_ == Kind::Item && stack_.size() == 1 && !open_->readable) open_->readable = names_content(line.text);
        if (!keep_text_) return;
        open_->raw += line.raw;
        open_->raw += "\r\n";
        open_->lines.push_back(line.text);
        open_->numbers.push_back(line.number);
    }

    // Ends the innermost open component, which had no END of its own.
    void close_one(std::uint64_t at_line) {
        std::string name = stack_.back();
        stack_.pop_back();
        if (stack_.empty()) return;
        report(*open_, "BEGIN:" + name + " inside the " + stack_.front() + " at line " + std::to_string(open_->number) +
                           " has no END before line " + std::to_string(at_line));
        if (kind_ == Kind::Skipped || too_deep_) return;
        open_->raw += "END:" + name + "\r\n";
        open_->lines.push_back("END:" + name);
        open_->numbers.push_back(0);
    }

    void close_all(std::uint64_t end) {
        excess_ = 0;
        while (!stack_.empty()) {
            std::string name = stack_.back();
            stack_.pop_back();
            if (kind_ != Kind::Skipped && !too_deep_) {
                open_->raw += "END:" + name + "\r\n";
                open_->lines.push_back("END:" + name);
                open_->numbers.push_back(0);
            }
        }
        finish(end);
    }

    void finish(std::uint64_t end) {
        Block block = std::move(*open_);
        open_.reset();
        block.end = end;
        if (too_deep_ || kind_ == Kind::Skipped) return;
        if (kind_ == Kind::Zone) {
            zones_.add(block);
            return;
        }
        if (block.offset >= start_ && !sink_(std::move(block))) stopped_ = true;
    }

    void report(const Block& block, const std::string& text, bool lost = false) { report_at(block.offset, text, lost); }
    void report_at(std::uint64_t offset, const std::string& text, bool lost = false) {
        if (problem_ && offset >= start_) problem_(text, lost);
    }

    ZoneTable& zones_;
    std::uint64_t start_;
    bool keep_text_;
    Problem problem_;
    ItemSink sink_;
    bool in_calendar_ = false, stopped_ = false, too_deep_ = false;
    std::optional<Block> open_;
    Kind kind_ = Kind::Skipped;
    std::vector<std::string> stack_;  // the open block and the components open inside it
    std::size_t excess_ = 0;          // levels past kMaxDepth, counted and skipped
    std::uint64_t last_end_ = 0;
};

class IcsSource final : public Source {
public:
    Result<void> open(const fs::path& path) {
        path_ = path;
        return open_lines(path.stem().string(), path.string());
    }

    Result<void> open_bytes(std::string bytes, const std::string& name) {
        bytes_ = std::move(bytes);
        in_memory_ = true;
        return open_lines(name, name);
    }

    SourceKind kind() const override { return SourceKind::Calendar; }
    std::string format_name() const override { return "ICS"; }
    std::string variant() const override { return "iCalendar"; }
    std::vector<Folder>& folders() override { return folders_; }

    Result<std::int64_t> count_items(const Folder& folder) override {
        // The components a read hands over, found by the same cut without parsing them.
        std::int64_t count = 0;
        auto counted = scan_blocks(0, false, {}, [&](Block&& block, ZoneTable&) {
            count += block.readable ? 1 : 0;
            return true;
        });
        if (!counted) return tessaline::fail(counted.error());
        return count;
    }

    Result<void> read_items(const Folder& folder, const ReadOptions& options, const ItemSink& sink) override {
        return scan(folder, options.start_cursor, options, sink);
    }

    Result<Item> read_item(std::string_view item_id, const ReadOptions& options) override {
        std::size_t colon = item_id.rfind(':');
        std::uint64_t offset = 0;
        if (colon == std::string_view::npos || item_id.substr(0, colon) != "0")
            return tessaline::fail("Item not found: " + std::string(item_id));
        std::string_view digits = item_id.substr(colon + 1);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
        if (error != std::errc() || end != digits.data() + digits.size()) return tessaline::fail("Item not found: " + std::string(item_id));
        // Time zones come before the components that use them: the walk starts at the top, and
        // components before the one wanted are passed over unparsed.
        std::optional<Item> found;
        auto scanned = scan(folders_[0], offset, options, [&](Item&& item) {
            if (item.id == item_id) found = std::move(item);
            return false;
        });
        if (!scanned) return tessaline::fail(scanned.error());
        if (!found) return tessaline::fail("Item not found: " + std::string(item_id));
        return std::move(*found);
    }

private:
    Result<void> open_lines(const std::string& stem, const std::string& location) {
        init_ical();
        Folder folder;
        folder.id = "0";
        folder.display_name = stem;
        folder.location = location;
        PhysicalLines physical;
        if (auto opened = start(physical); !opened) return opened;
        ContentLines lines(physical);
        ContentLine line;
        // The first line with content must open a calendar; a calendar name near the top names
        // the folder.
        if (!lines.next(line) || begun_name(line.text) != "VCALENDAR") {
            return tessaline::fail("not an iCalendar file (it does not begin with BEGIN:VCALENDAR)");
        }
        // The calendar's own properties stand before its components (a zone among them is passed
        // over); those of a second calendar in the file, and any after the first item, are not
        // looked for.
        int depth = 0;
        bool named = false;
        for (std::size_t i = 0; i < kHeaderLines && lines.next(line); ++i) {
            Boundary boundary = boundary_of(line.text);
            if (boundary.edge == Boundary::Edge::Begin) {
                if (depth == 0 && (is_item_block(boundary.name) || boundary.name == "VCALENDAR")) break;
                ++depth;
                continue;
            }
            if (boundary.edge == Boundary::Edge::End) {
                if (depth == 0) break;  // END:VCALENDAR
                --depth;
                continue;
            }
            if (depth > 0 || boundary.edge == Boundary::Edge::Malformed || folder.calendar_properties.size() > kHeaderBytes) continue;
            folder.calendar_properties += line.raw + "\r\n";
            if (upper(line.text.substr(0, 13)) == "X-WR-CALNAME:" && line.text.size() > 13 && !named) {
                folder.display_name = lossy_utf8(line.text.substr(13));
                named = true;
            }
        }
        folders_.push_back(std::move(folder));
        return {};
    }

    Result<void> start(PhysicalLines& physical) const {
        if (in_memory_) {
            physical.open_bytes(bytes_);
            return {};
        }
        return physical.open(path_);
    }

    // Reads the folder's items from `start` on (components before it are passed over unparsed).
    Result<void> scan(const Folder& folder, std::uint64_t start_at, const ReadOptions& options, const ItemSink& sink) {
        const std::function<void(const std::string&)>& note = options.on_note ? options.on_note : options.on_problem;
        LineNotes lines;
        auto problem = [&](const std::string& text, bool lost) {
            if (!lost) lines.add(LineNotes::kind_of(text), text);
            else if (options.on_problem) options.on_problem(text);
        };
        auto scanned = scan_blocks(start_at, true, problem, [&](Block&& block, ZoneTable& zones) {
            std::optional<Item> item = to_item(folder, std::move(block), zones, options, lines);
            return !item || sink(std::move(*item));
        });
        lines.say(note);
        return scanned;
    }

    Result<void> scan_blocks(std::uint64_t start_at, bool keep_text, const CalendarScanner::Problem& problem,
                             const std::function<bool(Block&&, ZoneTable&)>& sink) {
        PhysicalLines physical;
        if (auto opened = start(physical); !opened) return opened;
        ContentLines lines(physical);
        ZoneTable zones;
        CalendarScanner scanner(zones, start_at, keep_text, problem, [&](Block&& block) { return sink(std::move(block), zones); });
        scanner.run(lines);
        if (physical.error()) return tessaline::fail(*physical.error());
        return {};
    }

    // The item of a component, or nothing (and a problem said) when it holds nothing to show.
    std::optional<Item> to_item(const Folder& folder, Block&& block, ZoneTable& zones, const ReadOptions& options, LineNotes& notes) {
        Item item;
        item.id = folder.id + ":" + std::to_string(block.offset);
        item.folder_id = folder.id;
        item.kind = block.name == "VTODO" ? ItemKind::Todo : block.name == "VJOURNAL" ? ItemKind::Journal : ItemKind::Event;
        item.size = block.raw.size();
        item.resume_cursor = block.end;
        const std::string which = "The " + block.name + " at line " + std::to_string(block.number);
        if (!block.readable) {
            if (options.on_problem)
                options.on_problem(which + " could not be read: it has no summary, start, UID or description; it is left out");
            return std::nullopt;
        }
        icalcomponent* component = parse_block(block);
        icalcomponent_kind wanted = item.kind == ItemKind::Todo      ? ICAL_VTODO_COMPONENT
                                    : item.kind == ItemKind::Journal ? ICAL_VJOURNAL_COMPONENT
                                                                     : ICAL_VEVENT_COMPONENT;
        if (component == nullptr || icalcomponent_isa(component) != wanted) {
            // Our cut always closes what it opens, so libical does not fail here; if it ever
            // does, the item keeps its text and the problem is said.
            if (component != nullptr) icalcomponent_free(component);
            component = icalcomponent_new(wanted);
            notes.add(LineNotes::kind_of(which + " could not be parsed"), which + " could not be parsed");
        }
        std::vector<bool> taken(block.lines.size());
        explain_parse_notes(component, block, taken, notes);

        CalendarData cal;
        cal.timezones = zones.texts_for(component);
        for (const std::string& note : zones.notes_for(component)) notes.add(note, note);
        auto get = [](const char* value) { return value != nullptr ? lossy_utf8(value) : std::string(); };
        item.subject = summary_of(block, icalcomponent_get_summary(component));
        cal.location = get(icalcomponent_get_location(component));
        cal.description = get(icalcomponent_get_description(component));
        cal.uid = get(icalcomponent_get_uid(component));
        icaltimetype start = zoned_time(component, ICAL_DTSTART_PROPERTY, zones);
        cal.start = to_datetime(start);
        if (item.kind != ItemKind::Journal) cal.end = to_datetime(end_of(component, item.kind, start, zones));
        note_unread_times(component, block, zones, notes);
        if (icalproperty* rrule = icalcomponent_get_first_property(component, ICAL_RRULE_PROPERTY)) {
            cal.recurrence_rule = get(icalproperty_get_value_as_string(rrule));
        }
        if (icalcomponent_get_first_property(component, ICAL_RECURRENCEID_PROPERTY) != nullptr) {
            cal.recurrence_id = get(icaltime_as_ical_string(icalcomponent_get_recurrenceid(component)));
        }
        if (icalproperty* status = icalcomponent_get_first_property(component, ICAL_STATUS_PROPERTY)) {
            cal.status = get(icalproperty_get_value_as_string(status));
        }
        if (icalproperty* organizer = icalcomponent_get_first_property(component, ICAL_ORGANIZER_PROPERTY)) {
            cal.organizer = attendee_of(organizer, icalproperty_get_organizer(organizer), block, taken, notes);
        }
        for (icalproperty* p = icalcomponent_get_first_property(component, ICAL_ATTENDEE_PROPERTY); p != nullptr;
             p = icalcomponent_get_next_property(component, ICAL_ATTENDEE_PROPERTY)) {
            Attendee who = attendee_of(p, icalproperty_get_attendee(p), block, taken, notes);
            if (!who.email.empty() || !who.name.empty()) cal.attendees.push_back(std::move(who));
        }
        for (icalproperty* p = icalcomponent_get_first_property(component, ICAL_ATTACH_PROPERTY); p != nullptr;
             p = icalcomponent_get_next_property(component, ICAL_ATTACH_PROPERTY)) {
            Attachment attachment = attachment_of(p, item.attachments.size());
            if (!options.attachment_content && attachment.uri.empty()) attachment.content.clear();
            item.attachments.push_back(std::move(attachment));
        }
        icalcomponent_free(component);

        item.from = format_attendee(cal.organizer);
        for (std::size_t i = 0; i < cal.attendees.size(); ++i) item.to += (i ? ", " : "") + format_attendee(cal.attendees[i]);
        item.date = cal.start;
        if (!item.date) {
            // A to-do may have only a due date.
            item.date = cal.end;
        }
        item.message_id = cal.uid;
        if (options.bodies) item.text_body = cal.description;
        cal.component = std::move(block.raw);
        item.calendar = std::move(cal);
        return item;
    }

    fs::path path_;
    std::string bytes_;
    bool in_memory_ = false;
    std::vector<Folder> folders_;
};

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

Result<std::unique_ptr<Source>> open_ics(const fs::path& path) {
    auto source = std::make_unique<IcsSource>();
    if (auto opened = source->open(path); !opened) return tessaline::fail(opened.error());
    return std::unique_ptr<Source>(std::move(source));
}

Result<std::unique_ptr<Source>> open_ics_bytes(std::string bytes, const std::string& name) {
    auto source = std::make_unique<IcsSource>();
    if (auto opened = source->open_bytes(std::move(bytes), name); !opened) return tessaline::fail(opened.error());
    return std::unique_ptr<Source>(std::move(source));
}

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
