#include "readers/ics_source.hpp"

#include <libical/ical.h>

#include <charconv>
#include <mutex>

#include "readers/file_window.hpp"
#include "text.hpp"

namespace vanta {
namespace fs = std::filesystem;

namespace {

std::string strip_eol(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return std::string(line);
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// "BEGIN:VEVENT" -> "VEVENT" for a BEGIN or END line, else empty.
std::string block_name(const std::string& line, const char* keyword) {
    std::string head = upper(line.substr(0, std::min<std::size_t>(line.size(), 64)));
    std::string prefix = std::string(keyword) + ":";
    if (head.rfind(prefix, 0) != 0) return {};
    std::string name = head.substr(prefix.size());
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    return name;
}

bool is_item_block(const std::string& name) { return name == "VEVENT" || name == "VTODO" || name == "VJOURNAL"; }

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

Attendee attendee_of(icalproperty* property, const char* address) {
    Attendee who;
    if (address != nullptr) {
        std::string value = address;
        if (lower_ascii(value.substr(0, 7)) == "mailto:") value = value.substr(7);
        who.email = valid_utf8(value);
    }
    if (icalparameter* cn = icalproperty_get_first_parameter(property, ICAL_CN_PARAMETER)) {
        if (const char* name = icalparameter_get_cn(cn)) who.name = valid_utf8(name);
    }
    return who;
}

std::string format_attendee(const Attendee& who) {
    if (who.name.empty()) return who.email;
    if (who.email.empty()) return who.name;
    return who.name + " <" + who.email + ">";
}

Attachment attachment_of(icalproperty* property, std::size_t position) {
    Attachment attachment;
    if (icalparameter* type = icalproperty_get_first_parameter(property, ICAL_FMTTYPE_PARAMETER)) {
        if (const char* t = icalparameter_get_fmttype(type)) attachment.media_type = lower_ascii(t);
    }
    if (icalparameter* name = icalproperty_get_first_parameter(property, ICAL_FILENAME_PARAMETER)) {
        if (const char* n = icalparameter_get_filename(name)) attachment.file_name = valid_utf8(n);
    }
    for (icalparameter* x = icalproperty_get_first_parameter(property, ICAL_X_PARAMETER); x != nullptr;
         x = icalproperty_get_next_parameter(property, ICAL_X_PARAMETER)) {
        const char* xname = icalparameter_get_xname(x);
        const char* xvalue = icalparameter_get_xvalue(x);
        if (xname == nullptr || xvalue == nullptr || !attachment.file_name.empty()) continue;
        std::string n = upper(xname);
        if (n == "X-FILENAME" || n == "X-APPLE-FILENAME" || n == "X-EVOLUTION-CALDAV-ATTACHMENT-NAME" || n == "X-ORACLE-FILENAME") {
            attachment.file_name = valid_utf8(xvalue);
        }
    }
    icalattach* attach = icalproperty_get_attach(property);
    if (attach != nullptr && icalattach_get_is_url(attach)) {
        const char* url = icalattach_get_url(attach);
        attachment.uri = url != nullptr ? valid_utf8(url) : std::string();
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

class IcsSource final : public Source {
public:
    Result<void> open(const fs::path& path) {
        init_ical();
        path_ = path;
        FileWindow file;
        if (auto opened = file.open(path); !opened) return opened;
        // The first line with content must open a calendar.
        for (int i = 0; i < 64 && !file.at_end(); ++i) {
            std::string line = strip_eol(file.next_line());
            if (line.rfind("\xEF\xBB\xBF", 0) == 0) line = line.substr(3);
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            if (block_name(line, "BEGIN") != "VCALENDAR") return tessaline::fail("not an iCalendar file (it does not begin with BEGIN:VCALENDAR)");
            break;
        }
        Folder folder;
        folder.id = "0";
        folder.display_name = path.stem().string();
        folder.location = path.string();
        // A calendar name near the top of the file names the folder.
        file.seek(0);
        for (int i = 0; i < 200 && !file.at_end(); ++i) {
            std::string line = strip_eol(file.next_line());
            if (upper(line.substr(0, 13)) == "X-WR-CALNAME:" && line.size() > 13) {
                folder.display_name = valid_utf8(line.substr(13));
                break;
            }
            if (is_item_block(block_name(line, "BEGIN"))) break;
        }
        folders_.push_back(std::move(folder));
        return {};
    }

    SourceKind kind() const override { return SourceKind::Calendar; }
    std::string format_name() const override { return "ICS"; }
    std::string variant() const override { return "iCalendar"; }
    std::vector<Folder>& folders() override { return folders_; }

    Result<std::int64_t> count_items(const Folder& folder) override {
        std::int64_t count = 0;
        auto counted = scan(folder, 0, nullptr, [&](std::uint64_t, std::uint64_t, std::string&&, const std::string&) {
            ++count;
            return true;
        });
        if (!counted) return tessaline::fail(counted.error());
        return count;
    }

    Result<void> read_items(const Folder& folder, const ReadOptions& options, const ItemSink& sink) override {
        return scan(folder, options.start_cursor, &options,
                    [&](std::uint64_t offset, std::uint64_t end, std::string&& text, const std::string& name) {
                        Item item = to_item(folder, offset, end, std::move(text), name, options);
                        return sink(std::move(item));
                    });
    }

    Result<Item> read_item(std::string_view item_id, const ReadOptions& options) override {
        std::size_t colon = item_id.rfind(':');
        std::uint64_t offset = 0;
        if (colon == std::string_view::npos || item_id.substr(0, colon) != "0") return tessaline::fail("Item not found: " + std::string(item_id));
        std::string_view digits = item_id.substr(colon + 1);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
        if (error != std::errc() || end != digits.data() + digits.size()) return tessaline::fail("Item not found: " + std::string(item_id));
        // Time zones come before the components that use them; read them from the start.
        std::optional<Item> found;
        auto scanned = scan(folders_[0], 0, &options, [&](std::uint64_t at, std::uint64_t stop, std::string&& text, const std::string& name) {
            if (at < offset) return true;
            if (at == offset) found = to_item(folders_[0], at, stop, std::move(text), name, options);
            return false;
        });
        if (!scanned) return tessaline::fail(scanned.error());
        if (!found) return tessaline::fail("Item not found: " + std::string(item_id));
        return std::move(*found);
    }

private:
    using BlockSink = std::function<bool(std::uint64_t offset, std::uint64_t end, std::string&& text, const std::string& name)>;

    // Walks the file's lines and hands over each item component's text. VTIMEZONE blocks are
    // gathered on the way. Components before `start` are skipped without parsing.
    Result<void> scan(const Folder& folder, std::uint64_t start, const ReadOptions* options, const BlockSink& sink) {
        FileWindow file;
        if (auto opened = file.open(folder.location); !opened) return opened;
        auto zones = std::make_shared<std::string>();
        timezones_ = zones;
        int depth = 0;             // nesting below VCALENDAR
        bool in_calendar = false;
        std::string block, block_name_open, zone_block;
        std::uint64_t block_start = 0;
        bool in_zone = false;
        while (!file.at_end()) {
            std::uint64_t line_offset = file.offset();
            std::string_view raw = file.next_line();
            std::string line = strip_eol(raw);
            std::string begin = block_name(line, "BEGIN");
            std::string end = block_name(line, "END");
            if (!in_calendar) {
                if (begin == "VCALENDAR") in_calendar = true;
                continue;
            }
            if (depth == 0) {
                if (end == "VCALENDAR") {
                    in_calendar = false;
                    continue;
                }
                if (begin == "VTIMEZONE") {
                    in_zone = true;
                    zone_block.clear();
                }
                if (is_item_block(begin)) {
                    block_name_open = begin;
                    block_start = line_offset;
                    block.clear();
                }
                if (!begin.empty()) ++depth;
                if (in_zone) zone_block += line + "\r\n";
                else if (!block_name_open.empty()) block += line + "\r\n";
                continue;
            }
            if (in_zone) zone_block += line + "\r\n";
            else if (!block_name_open.empty()) block += line + "\r\n";
            if (!begin.empty()) ++depth;
            if (!end.empty()) --depth;
            if (depth == 0) {
                if (in_zone) {
                    in_zone = false;
                    *zones += zone_block;
                } else if (!block_name_open.empty()) {
                    std::string name = std::move(block_name_open);
                    block_name_open.clear();
                    if (block_start >= start && !sink(block_start, file.offset(), std::move(block), name)) return {};
                    block.clear();
                }
            }
        }
        if (!block_name_open.empty() && block_start >= start) {
            // The file ends inside a component: hand over what there is, and say so.
            if (options && options->on_problem) {
                options->on_problem("The calendar ends inside a " + block_name_open + " (the file may be truncated)");
            }
            block += "END:" + block_name_open + "\r\n";
            sink(block_start, file.offset(), std::move(block), block_name_open);
        } else if (in_calendar && options && options->on_problem && start == 0) {
            options->on_problem("The calendar has no END:VCALENDAR (the file may be truncated)");
        }
        return {};
    }

    Item to_item(const Folder& folder, std::uint64_t offset, std::uint64_t end, std::string&& text, const std::string& name,
                 const ReadOptions& options) {
        Item item;
        item.id = folder.id + ":" + std::to_string(offset);
        item.folder_id = folder.id;
        item.kind = name == "VTODO" ? ItemKind::Todo : name == "VJOURNAL" ? ItemKind::Journal : ItemKind::Event;
        item.size = text.size();
        item.resume_cursor = end;
        CalendarData cal;
        cal.timezones = timezones_;

        std::string wrapped = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + *timezones_ + text + "END:VCALENDAR\r\n";
        icalcomponent* root = icalparser_parse_string(wrapped.c_str());
        icalcomponent* component = nullptr;
        if (root != nullptr) {
            icalcomponent_kind kind = name == "VTODO" ? ICAL_VTODO_COMPONENT : name == "VJOURNAL" ? ICAL_VJOURNAL_COMPONENT : ICAL_VEVENT_COMPONENT;
            component = icalcomponent_isa(root) == kind ? root : icalcomponent_get_first_component(root, kind);
        }
        if (component == nullptr) {
            if (options.on_problem) options.on_problem("A " + name + " at byte " + std::to_string(offset) + " could not be read");
            cal.component = std::move(text);
            item.calendar = std::move(cal);
            if (root != nullptr) icalcomponent_free(root);
            return item;
        }
        auto get = [](const char* value) { return value != nullptr ? valid_utf8(value) : std::string(); };
        item.subject = get(icalcomponent_get_summary(component));
        cal.location = get(icalcomponent_get_location(component));
        cal.description = get(icalcomponent_get_description(component));
        cal.uid = get(icalcomponent_get_uid(component));
        cal.start = to_datetime(icalcomponent_get_dtstart(component));
        if (item.kind == ItemKind::Todo) cal.end = to_datetime(icalcomponent_get_due(component));
        else if (item.kind == ItemKind::Event) cal.end = to_datetime(icalcomponent_get_dtend(component));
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
            cal.organizer = attendee_of(organizer, icalproperty_get_organizer(organizer));
        }
        for (icalproperty* p = icalcomponent_get_first_property(component, ICAL_ATTENDEE_PROPERTY); p != nullptr;
             p = icalcomponent_get_next_property(component, ICAL_ATTENDEE_PROPERTY)) {
            cal.attendees.push_back(attendee_of(p, icalproperty_get_attendee(p)));
        }
        for (icalproperty* p = icalcomponent_get_first_property(component, ICAL_ATTACH_PROPERTY); p != nullptr;
             p = icalcomponent_get_next_property(component, ICAL_ATTACH_PROPERTY)) {
            Attachment attachment = attachment_of(p, item.attachments.size());
            if (!options.attachment_content && attachment.uri.empty()) attachment.content.clear();
            item.attachments.push_back(std::move(attachment));
        }
        icalcomponent_free(root);

        item.from = format_attendee(cal.organizer);
        for (std::size_t i = 0; i < cal.attendees.size(); ++i) item.to += (i ? ", " : "") + format_attendee(cal.attendees[i]);
        item.date = cal.start;
        if (!item.date) {
            // A to-do may have only a due date.
            item.date = cal.end;
        }
        item.message_id = cal.uid;
        if (options.bodies) item.text_body = cal.description;
        cal.component = std::move(text);
        item.calendar = std::move(cal);
        return item;
    }

    fs::path path_;
    std::vector<Folder> folders_;
    std::shared_ptr<const std::string> timezones_ = std::make_shared<std::string>();
};

}  // namespace

Result<std::unique_ptr<Source>> open_ics(const fs::path& path) {
    auto source = std::make_unique<IcsSource>();
    if (auto opened = source->open(path); !opened) return tessaline::fail(opened.error());
    return std::unique_ptr<Source>(std::move(source));
}

bool occurs_in_range(const CalendarData& calendar, const std::optional<CalendarDate>& from, const std::optional<CalendarDate>& to) {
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

    init_ical();
    icalrecurrencetype rule = icalrecurrencetype_from_string(calendar.recurrence_rule.c_str());
    if (rule.freq == ICAL_NO_RECURRENCE) return false;
    icaltimetype start = icaltime_null_time();
    start.year = first.year;
    start.month = first.month;
    start.day = first.day;
    start.is_date = 1;
    std::int64_t span = days_from_civil(last.year, last.month, last.day) - days_from_civil(first.year, first.month, first.day);
    icalrecur_iterator* it = icalrecur_iterator_new(rule, start);
    if (it == nullptr) return false;
    bool hit = false;
    for (int n = 0; n < 100000; ++n) {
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
