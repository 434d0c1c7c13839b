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
#include "readers/ics_lines.hpp"
#include "readers/ics_notes.hpp"
#include "readers/ics_properties.hpp"
#include "readers/ics_zones.hpp"
#include "text/text.hpp"

namespace vanta {
namespace fs = std::filesystem;

namespace {

using namespace ics;

// How far the calendar's own properties are looked for, and how much of them is kept.
constexpr std::size_t kHeaderLines = 100000, kHeaderBytes = 1 << 20;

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
        bool cut_short = true;  // nothing but properties followed BEGIN:VCALENDAR: no component, no END
        std::size_t i = 0;
        for (; i < kHeaderLines && lines.next(line); ++i) {
            Boundary boundary = boundary_of(line.text);
            if (boundary.edge == Boundary::Edge::Begin || boundary.edge == Boundary::Edge::End) cut_short = false;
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
        // Only the start of a calendar is no calendar, as an empty file is none: a run that
        // finds nothing in it would say "empty" of a file that was cut short.
        if (cut_short && i < kHeaderLines && !lines.failed()) {
            return tessaline::fail(fs::path(location).filename().string() +
                                   " holds no calendar: it stops after BEGIN:VCALENDAR, with no item and no END:VCALENDAR (the file may be truncated)");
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

}  // namespace vanta
