// The iCalendar reader on small calendars that break one rule each, on calendars other programs
// and test suites wrote (judged by Python's icalendar), and the date filter's recurrence walk.
#include <gtest/gtest.h>
#include <libical/ical.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "common/utf8.hpp"
#include "run/date_range.hpp"
#include "engine_runner.hpp"
#include "readers/ics_lines.hpp"
#include "readers/ics_source.hpp"
#include "readers/ics_recurrence.hpp"
#include "model/calendar_text.hpp"
#include "text/text.hpp"
#include "writers/output_file.hpp"
#include "writers/writer.hpp"

namespace vanta::test {
namespace {

// Collects everything one read of a calendar produced. items and problems come from read_items, ok
// is its success, and error is set only when the bytes could not be opened at all.
struct Read {
    std::vector<Item> items;
    std::vector<std::string> problems;
    std::vector<std::string> notes;  // only when asked for apart from the problems
    bool ok = false;
    std::string error;
};

// Opens the text under the source name "test", which shows up in messages such as "test holds no
// calendar", and reads its first folder. When notes_apart is false, on_note stays unset, and the
// tests below expect the same remarks to arrive as problems. After reading, it counts the same
// folder, so every test also checks that count_items agrees with the number of items read_items
// handed over.
Read read_calendar(const std::string& text, bool notes_apart = false) {
    Read read;
    auto source = open_ics_bytes(text, "test");
    // When opening fails, only error is set: ok stays false and items stay empty.
    if (!source) {
        read.error = source.error();
        return read;
    }
    ReadOptions options;
    options.on_problem = [&](const std::string& problem) { read.problems.push_back(problem); };
    if (notes_apart) options.on_note = [&](const std::string& note) { read.notes.push_back(note); };
    // The callback returns true so that reading goes on to the next item.
    auto done = (*source)->read_items((*source)->folders()[0], options, [&](Item&& item) {
        read.items.push_back(std::move(item));
        return true;
    });
    read.ok = done.ok();
    auto counted = (*source)->count_items((*source)->folders()[0]);
    EXPECT_TRUE(counted.ok());
    // If counting failed, the EXPECT_TRUE above has already reported it, so the comparison is
    // skipped.
    if (counted) EXPECT_EQ(*counted, static_cast<std::int64_t>(read.items.size())) << "the count is what a read hands over\n" << text;
    return read;
}

std::string calendar(const std::string& body) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + body + "END:VCALENDAR\r\n";
}

std::string event(const std::string& uid, const std::string& summary, const std::string& extra = "") {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART:20240301T100000Z\r\nSUMMARY:" + summary + "\r\n" + extra + "END:VEVENT\r\n";
}

// Joins texts with " | " so that every problem fits into one failure message.
std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts) out += (out.empty() ? "" : " | ") + t;
    return out;
}

TEST(CalendarReading, BrokenStructureIsRecoveredAndReported) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> subjects;
        const char* problem;  // a part of the one problem said, or empty for none
    };
    // Two intact events placed after a broken part show that reading recovers and keeps both of
    // them.
    const std::string two = event("a", "First") + event("b", "Second");
    // Each case breaks one rule: blank lines inside folds or between lines, components left open,
    // stray END lines, content outside VCALENDAR, events with nothing readable, or BEGIN/END lines
    // with odd names. The expected subjects list which events survive, and `problem` is a part of
    // the one message expected. The CR and blank cases expect no problem, because libical accepts
    // those keywords.
    const Case cases[] = {
        {"a blank line inside a folded summary",
         calendar("BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240301T100000Z\r\nSUMMARY:Long sum\r\n\r\n mary\r\nEND:VEVENT\r\n"),
         {"Long summary"},
         ""},
        {"blank lines everywhere, LF ends",
         "BEGIN:VCALENDAR\n\nVERSION:2.0\n\nBEGIN:VEVENT\n\nUID:a\n\n\nSUMMARY:Plain\nDTSTART:20240301\n\nEND:VEVENT\n\nEND:VCALENDAR\n",
         {"Plain"},
         ""},
        {"a folded UID split by blank lines",
         calendar("BEGIN:VEVENT\r\nUID:abc\r\n\r\n def\r\nSUMMARY:S\r\nDTSTART:20240301T100000Z\r\nEND:VEVENT\r\n"),
         {"S"},
         ""},
        {"an unknown component left open", calendar("BEGIN:X-VENDOR\r\nX-A:1\r\n" + two), {"First", "Second"}, "X-VENDOR that begins at line 4 has no END"},
        {"a time zone left open", calendar("BEGIN:VTIMEZONE\r\nTZID:Z\r\n" + two), {"First", "Second"}, "VTIMEZONE that begins at line 4 has no END"},
        {"an event left open before the next",
         calendar("BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:First\r\nDTSTART:20240301\r\n" + event("b", "Second")),
         {"First", "Second"},
         "VEVENT that begins at line 4 has no END"},
        {"an alarm left open inside its event",
         calendar(event("a", "First", "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\n") + event("b", "Second")),
         {"First", "Second"},
         "BEGIN:VALARM inside the VEVENT at line 4 has no END"},
        {"an END that closes nothing",
         calendar(event("a", "First", "END:VALARM\r\n") + event("b", "Second")),
         {"First", "Second"},
         "END:VALARM at line 8 closes nothing"},
        {"an event after END:VCALENDAR", calendar(event("a", "First")) + event("b", "Second"), {"First", "Second"}, "stands outside BEGIN:VCALENDAR"},
        {"an event with nothing readable",
         calendar("BEGIN:VEVENT\r\nthis is no property\r\nnor this\r\nEND:VEVENT\r\n" + event("b", "Second")),
         {"Second"},
         "VEVENT at line 4 could not be read"},
        {"an event with an empty summary only",
         calendar("BEGIN:VEVENT\r\nSUMMARY:\r\nEND:VEVENT\r\n" + event("b", "Second")),
         {"Second"},
         "VEVENT at line 4 could not be read"},
        {"an event whose only text is its alarm's",
         calendar("BEGIN:VEVENT\r\nBEGIN:VALARM\r\nDESCRIPTION:Wake\r\nEND:VALARM\r\nEND:VEVENT\r\n"),
         {},
         "VEVENT at line 4 could not be read"},
        {"an event with one bad line", calendar(event("a", "First", "bad line\r\n")), {"First"}, "Line 8: \"bad line\" is not a calendar property"},
        {"the file ends inside an event", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nSUMMARY:Cut\r\n", {"Cut"}, "ends inside the VEVENT"},
        {"a BEGIN without a name left open in an event",
         calendar(event("a", "First", "BEGIN:\r\n") + event("b", "Second")),
         {"First", "Second"},
         "BEGIN or END at line 8 names no component"},
        {"a BEGIN with parameters left open in a time zone",
         calendar("BEGIN:VTIMEZONE\r\nTZID:Z\r\nBEGIN;X=1:STANDARD\r\nEND:VTIMEZONE\r\n" + two),
         {"First", "Second"},
         "BEGIN or END at line 6 names no component"},
        // libical reads "BEGIN\r" and "END " as the keywords themselves.
        {"an alarm begun with a CR before its colon",
         calendar(event("a", "First", "BEGIN\r:VALARM\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n") + event("b", "Second")),
         {"First", "Second"},
         ""},
        {"an alarm ended with blanks before its colon",
         calendar(event("a", "First", "BEGIN:VALARM\r\nTRIGGER:-PT5M\r\nEND \t:VALARM\r\nLOCATION:Room\r\n") + event("b", "Second")),
         {"First", "Second"},
         ""},
        {"components nested as deep as real files",
         calendar(event("a", "First", "BEGIN:VALARM\r\nBEGIN:X-A\r\nBEGIN:X-B\r\nEND:X-B\r\nEND:X-A\r\nEND:VALARM\r\n")),
         {"First"},
         ""},
    };
    // Notes are not read apart here, so every remark lands in problems. An empty expected text
    // means no problem at all. Otherwise exactly one problem must contain that text.
    for (const Case& c : cases) {
        Read read = read_calendar(c.text);
        ASSERT_TRUE(read.ok) << c.name << ": " << read.error;
        std::vector<std::string> subjects;
        for (const Item& item : read.items) subjects.push_back(item.subject);
        EXPECT_EQ(subjects, c.subjects) << c.name;
        // problem is a C string, so a leading NUL byte marks the empty text.
        if (*c.problem == '\0') {
            EXPECT_TRUE(read.problems.empty()) << c.name << ": " << joined(read.problems);
        } else {
            ASSERT_EQ(read.problems.size(), 1u) << c.name << ": " << joined(read.problems);
            EXPECT_NE(read.problems[0].find(c.problem), std::string::npos) << c.name << ": " << read.problems[0];
        }
    }
}

// A block that libical still holds open at its end comes back whole: run under the sanitizers,
// this is where libical's own clean-up freed the component twice.
TEST(CalendarReading, AComponentLibicalHoldsOpenIsClosedAndFreedOnce) {
    // The lines hold no END for the VTODO, the VALARM or the nested X-A. parse_block must close
    // all three itself.
    ics::Block block;
    block.name = "VTODO";
    block.lines = {"BEGIN:VTODO", "UID:t", "SUMMARY:Open", "BEGIN:VALARM", "BEGIN:X-A", "TRIGGER:-PT5M"};
    // parse_block hands back an icalcomponent that the caller owns and frees. Only the single free
    // below should release it, so any second free would be flagged by the sanitizers.
    icalcomponent* component = ics::parse_block(block);
    ASSERT_NE(component, nullptr);
    EXPECT_EQ(icalcomponent_isa(component), ICAL_VTODO_COMPONENT);
    EXPECT_STREQ(icalcomponent_get_summary(component), "Open");
    // The unclosed X-A stays inside the VALARM, so the VTODO holds exactly one VALARM.
    EXPECT_EQ(icalcomponent_count_components(component, ICAL_VALARM_COMPONENT), 1);
    icalcomponent_free(component);
}

TEST(CalendarReading, OnlyTheStartOfACalendarIsNoCalendar) {
    // A start line with CRLF, one without a line end, and one followed only by header properties:
    // none of them contains a component or an END. Each is refused when opening, with the source
    // name in the error.
    for (const char* text : {"BEGIN:VCALENDAR\r\n", "BEGIN:VCALENDAR", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\n"}) {
        Read read = read_calendar(text);
        EXPECT_NE(read.error.find("test holds no calendar: it stops after BEGIN:VCALENDAR"), std::string::npos) << text << read.error;
    }
    // an ended calendar without items is an empty calendar; a cut one with an item keeps its item
    EXPECT_TRUE(read_calendar(calendar("")).ok);
    // This calendar has no END:VCALENDAR but does hold an event. It opens without error and keeps
    // that event.
    Read cut = read_calendar("BEGIN:VCALENDAR\r\n" + event("a", "Kept"));
    EXPECT_TRUE(cut.error.empty()) << cut.error;
    ASSERT_EQ(cut.items.size(), 1u);
    EXPECT_EQ(cut.items[0].subject, "Kept");
}

TEST(CalendarReading, OnlyLinesThatLoseSomethingAreTold) {
    // Every event is still read: what is said is a note beside it, never a problem that costs it.
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> notes;  // a part of each note said, in order
    };
    const std::string no_start = "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:S\r\nDTSTART:Next Year\r\nEND:VEVENT\r\n";
    // Each case must read every item with no problems. The notes list gives a part of each note in
    // the order the notes arrive. Three copies of one fault produce a single note that adds "(and
    // 2 more lines like it)". Two different faults each get their own note.
    const Case cases[] = {
        // RFC 5545 allows an empty TEXT value and any iana-token as a property name.
        {"empty values and names libical does not know",
         calendar(event("a", "Vacation", "DESCRIPTION:\r\nLOCATION:\r\nCATEGORY:\r\nCATEGORY:family\r\nX-GOOGLE-THING:\r\n")),
         {}},
        {"a property without its colon",
         calendar(event("a", "First", "ORGANIZER=\"mailto:a@example.com\"\r\n")),
         {"Line 8: \"ORGANIZER=\"mailto:a@example.com\"\" is not a calendar property"}},
        {"a start that is no date", calendar(no_start), {"Line 7: DTSTART \"Next Year\" cannot be read as a date and time; it is left out"}},
        {"an alarm time that is no duration",
         calendar(event("a", "First", "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:soon\r\nEND:VALARM\r\n")),
         {"Line 10: TRIGGER \"soon\" cannot be read as a duration"}},
        {"a rule that cannot be read",
         calendar(event("a", "First", "RRULE:FREQ=SOMETIMES\r\n")),
         {"Line 8: RRULE \"FREQ=SOMETIMES\" cannot be read as a repeat rule"}},
        {"one kind of fault told once per file",
         calendar(no_start + no_start + no_start + event("b", "Fine")),
         {"Line 7: DTSTART \"Next Year\" cannot be read as a date and time; it is left out (and 2 more lines like it)"}},
        {"a fault of structure in many events told once",
         calendar(event("a", "First", "END:VALARM\r\n") + event("b", "Second", "END:VALARM\r\n") + event("c", "Third", "END:VALARM\r\n")),
         {"END:VALARM at line 8 closes nothing that is open; it is ignored (and 2 more lines like it)"}},
        {"two kinds told apart",
         calendar(event("a", "First", "bad line\r\nDTEND:later\r\nalso bad\r\n")),
         {
             "Line 8: \"bad line\"",
             "Line 9: DTEND \"later\"",
         }},
        // libical takes this start without a note of its own.
        {"a start libical takes silently",
         calendar("BEGIN:VTODO\r\nUID:t\r\nSUMMARY:Task\r\nDTSTART\r\n :-0011130T000000\r\nEND:VTODO\r\n"),
         {"Line 7: DTSTART \"-0011130T000000\" cannot be read as a date and time; it is left out"}},
        {"a to-do's DTEND beside its DUE",
         calendar("BEGIN:VTODO\r\nUID:t\r\nSUMMARY:Task\r\nDUE:20240305T100000Z\r\nDTEND:20240302T100000Z\r\nEND:VTODO\r\n"),
         {"Line 8: DTEND \"20240302T100000Z\" is no part of a VTODO, which is due at its DUE; it is left out"}},
        // What a broken fold leaves of an attendee: no address, so no attendee and no recipient.
        {"an attendee whose value is no address",
         calendar(event("a", "First",
                        "ATTENDEE;CN=\"Schmidt, Anna\":ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION\r\n"
                        "ATTENDEE;CN=Room:urn:uuid:0f2a\r\nATTENDEE:MAILTO:klaus@example.de\r\n")),
         {"Line 8: ATTENDEE \"ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION\" is not an address; it is left out"}},
        {"a zone of no onsets and no known name",
         calendar("BEGIN:VTIMEZONE\r\nTZID:Mitteleuropa\r\nBEGIN:STANDARD\r\nTZOFFSETTO:0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n" +
                  event("a", "In UTC") + event("b", "First", "DTEND;TZID=Mitteleuropa:20240301T120000\r\n") +
                  event("c", "Second", "DTEND;TZID=Mitteleuropa:20240301T120000\r\n")),
         {"The VTIMEZONE \"Mitteleuropa\" at line 4 has no onset that can be read"}},
    };
    // Notes are read apart here. The assertions say that each remark is only a note: there are no
    // problems, and at least one item is still there.
    for (const Case& c : cases) {
        Read read = read_calendar(c.text, true);
        ASSERT_TRUE(read.ok) << c.name << ": " << read.error;
        EXPECT_TRUE(read.problems.empty()) << c.name << ": " << joined(read.problems);
        EXPECT_FALSE(read.items.empty()) << c.name;
        ASSERT_EQ(read.notes.size(), c.notes.size()) << c.name << ": " << joined(read.notes);
        for (std::size_t i = 0; i < c.notes.size(); ++i) {
            EXPECT_NE(read.notes[i].find(c.notes[i]), std::string::npos) << c.name << ": " << read.notes[i];
        }
    }
}

// The X-N blocks nest 300000 deep, far past the 64-level limit the problem message names.
TEST(CalendarReading, DeepNestingIsRefusedWithoutCrashing) {
    // libical frees components recursively: a few hundred thousand levels would end the engine.
    std::string deep;
    // 300000 opening lines without END, reused by both cases below.
    for (int i = 0; i < 300000; ++i) deep += "BEGIN:X-N\r\n";
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> subjects;
    };
    // Whether the deep blocks are closed again inside event "a" or left open at the top level,
    // only the event after them survives. One problem mentions the depth limit.
    const Case cases[] =
        {
            {"inside an event, closed again",
             calendar(event(
                          "a", "Deep",
                          deep +
                              [] {
        // This builds exactly as many END lines as there are BEGIN lines, so the first case is
        // well formed apart from its depth.
        std::string ends;
        for (int i = 0; i < 300000; ++i) ends += "END:X-N\r\n";
        return ends;
                          }()) +
                      event("b", "After")),
             {"After"}},
            {"at the top, never closed", calendar(deep + event("b", "After")), {"After"}},
    };
    // Each case must read without failing, keep exactly the "After" event, and report the depth
    // limit.
    for (const Case& c : cases) {
        Read read = read_calendar(c.text);
        ASSERT_TRUE(read.ok) << c.name;
        std::vector<std::string> subjects;
        for (const Item& item : read.items) subjects.push_back(item.subject);
        EXPECT_EQ(subjects, c.subjects) << c.name;
        EXPECT_NE(joined(read.problems).find("more than 64 deep"), std::string::npos) << c.name << ": " << joined(read.problems);
    }
}

TEST(CalendarReading, EveryTextOfAnItemIsValidUtf8) {
    // The page receives items as JSON, which holds only UTF-8.
    Read read = read_calendar(
        calendar(event("a", "Bad \xff byte", "ATTACH;FMTTYPE=text/\x9eplain;X-FILENAME=n\xfe.txt:https://x.example/\xfd\r\n")));
    ASSERT_EQ(read.items.size(), 1u);
    const Item& item = read.items[0];
    EXPECT_TRUE(is_valid_utf8(item.subject));
    ASSERT_EQ(item.attachments.size(), 1u);
    // Each of the three attachment texts is checked on its own, so a failure names the text that
    // went wrong.
    for (const std::string& text : {item.attachments[0].media_type, item.attachments[0].file_name, item.attachments[0].uri}) {
        EXPECT_TRUE(is_valid_utf8(text)) << text;
    }
}

// A complete zone with daylight and standard parts and yearly rules. In July the offset is +02:00
// and in March it is +01:00. Tests also use this exact text as the zone text an event is expected
// to carry.
const std::string kBerlin =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nDTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
    "END:VTIMEZONE\r\n";

TEST(CalendarReading, EachComponentCarriesTheZonesItNamesOnce) {
    // Some programs write the zone again before every event; a fake zone of the same TZID later
    // in the file does not replace the first.
    const std::string fake = "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0500\r\nTZOFFSETTO:+0500\r\nDTSTART:19700101T000000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
    std::string body;
    // Fifty events, each preceded by a zone block. Block 25 is the fake one.
    for (int i = 0; i < 50; ++i) {
        body += (i == 25 ? fake : kBerlin) + "BEGIN:VEVENT\r\nUID:e" + std::to_string(i) +
                "\r\nSUMMARY:Zoned\r\nDTSTART;TZID=Europe/Berlin:20240708T093000\r\nDTEND;TZID=Europe/Berlin:20240708T103000\r\nEND:VEVENT\r\n";
    }
    // A final event in UTC that names no zone.
    body += event("utc", "In UTC");
    Read read = read_calendar(calendar(body));
    // 50 zoned events plus the UTC one.
    ASSERT_EQ(read.items.size(), 51u);
    for (std::size_t i = 0; i < 50; ++i) {
        const Item& item = read.items[i];
        ASSERT_TRUE(item.calendar && item.calendar->start && item.calendar->end);
        // The expected +02:00 holds for events 26 to 49 as well, after the fake zone, so the first
        // definition of the TZID is the one kept.
        EXPECT_EQ(iso_date(*item.calendar->start), "2024-07-08T09:30:00+02:00") << i;
        EXPECT_EQ(iso_date(*item.calendar->end), "2024-07-08T10:30:00+02:00") << i;
        // The zone text each event carries is kBerlin byte for byte, never the fake one.
        EXPECT_EQ(*item.calendar->timezones, kBerlin) << i;
        // This compares the handles themselves, not the text. Every event that names the zone
        // points at one shared string.
        EXPECT_EQ(item.calendar->timezones, read.items[0].calendar->timezones) << "one text shared by the events that name the same zone";
    }
    // The UTC event still has a timezones handle, and its text is empty.
    EXPECT_EQ(read.items[50].calendar->timezones->size(), 0u) << "a UTC event names no zone";
    EXPECT_TRUE(read.problems.empty()) << joined(read.problems);
}

// Keeps the fastest of three reads to damp scheduling noise. It also checks the item count on
// every pass.
double seconds_to_read(const std::string& text, std::size_t items) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        Read read = read_calendar(text);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        EXPECT_EQ(read.items.size(), items);
    }
    return best;
}

TEST(CalendarReading, AZoneBeforeEveryEventTakesAboutAsLongAsOneZone) {
    // Some programs write the zone block again before every event; each was once parsed for every
    // event after it. Beside it, the same events after one zone, padded to the same size.
    std::string zoned, padded;
    // "DESCRIPTION:" is 12 bytes and CRLF is 2, so the line is 12 + (size - 14) + 2 =
    // kBerlin.size() bytes long. Padded events then have exactly the size of a zone plus an event.
    const std::string pad = "DESCRIPTION:" + std::string(kBerlin.size() - 14, 'x') + "\r\n";
    // 2000 events: `zoned` has the zone before each one, and `padded` has a same-sized description
    // in its place.
    for (int i = 0; i < 2000; ++i) {
        std::string e = "BEGIN:VEVENT\r\nUID:e" + std::to_string(i) + "\r\nSUMMARY:Zoned\r\nDTSTART;TZID=Europe/Berlin:20240708T093000\r\n";
        zoned += kBerlin + e + "END:VEVENT\r\n";
        padded += e + pad + "END:VEVENT\r\n";
    }
    // plain has one zone at the top followed by the padded events. hard repeats the zone before
    // every event. Both texts are the same size and hold 2000 items.
    double plain = seconds_to_read(calendar(kBerlin + padded), 2000), hard = seconds_to_read(calendar(zoned), 2000);
    // The repeated zones may cost at most five times the plain read plus 50 ms of slack. The slack
    // keeps very short runs from failing on timer noise.
    EXPECT_LT(hard, 5 * plain + 0.05) << hard << " s against " << plain << " s";
}

TEST(CalendarReading, EndsComeFromDurationsAndAllDayRules) {
    struct Case {
        const char* name;
        std::string props;
        const char* start;
        const char* end;
    };
    // DTEND gives the end directly. DURATION PT90M in Berlin in March adds 90 minutes at +01:00.
    // An all-day start with no end ends at the next midnight. A floating time with no end ends at
    // its own start and is printed without an offset.
    const Case cases[] = {
        {"DTEND", "DTSTART:20240301T100000Z\r\nDTEND:20240301T113000Z\r\n", "2024-03-01T10:00:00+00:00", "2024-03-01T11:30:00+00:00"},
        {"DURATION", "DTSTART;TZID=Europe/Berlin:20240301T100000\r\nDURATION:PT90M\r\n", "2024-03-01T10:00:00+01:00", "2024-03-01T11:30:00+01:00"},
        {"all day without an end", "DTSTART;VALUE=DATE:20240301\r\n", "2024-03-01T00:00:00", "2024-03-02T00:00:00"},
        {"a time without an end", "DTSTART:20240301T100000\r\n", "2024-03-01T10:00:00", "2024-03-01T10:00:00"},
    };
    for (const Case& c : cases) {
        // kBerlin comes first so that a TZID of Europe/Berlin resolves to a zone given in the
        // file.
        Read read = read_calendar(calendar(kBerlin + "BEGIN:VEVENT\r\nUID:x\r\nSUMMARY:S\r\n" + c.props + "END:VEVENT\r\n"));
        ASSERT_EQ(read.items.size(), 1u) << c.name;
        const CalendarData& cal = *read.items[0].calendar;
        ASSERT_TRUE(cal.start && cal.end) << c.name;
        EXPECT_EQ(iso_date(*cal.start), c.start) << c.name;
        EXPECT_EQ(iso_date(*cal.end), c.end) << c.name;
    }
}

TEST(CalendarReading, ZonesWithoutOnsetsAndOddEndsKeepTheirTimes) {
    // Apple iCal 1.5 writes zones whose parts have only an unsigned TZOFFSETTO: libical builds no
    // onset from them, and every time in them was read as UTC.
    auto onsetless = [](const std::string& tzid) {
        // Its parts carry only TZOFFSETTO and TZNAME, no DTSTART, so they define no onset.
        return "BEGIN:VTIMEZONE\r\nTZID:" + tzid +
               "\r\nBEGIN:STANDARD\r\nTZOFFSETTO:0100\r\nTZNAME:CET\r\nEND:STANDARD\r\n"
               "BEGIN:DAYLIGHT\r\nTZOFFSETTO:0200\r\nTZNAME:CEST\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
    };
    // Builds a component of the given kind with DTSTART at 2024-07-08 09:30 in `tzid`, followed by
    // `extra` properties.
    auto zoned = [](const std::string& tzid, const char* kind = "VEVENT", const std::string& extra = "") {
        return std::string("BEGIN:") + kind + "\r\nUID:x\r\nSUMMARY:S\r\nDTSTART;TZID=" + tzid + ":20240708T093000\r\n" + extra + "END:" + kind +
               "\r\n";
    };
    struct Case {
        const char* name;
        std::string text;
        const char* start;
        const char* end;  // "" for none
    };
    // With a known zone name, the built-in zone gives +02:00 in July. An unknown name leaves a
    // floating time. With no end given, the end equals the start. A to-do takes its DTEND as its
    // due time when there is no DUE. When both are present, DUE wins, and because it is a Z time
    // it shows +00:00.
    const Case cases[] = {
        {"an Olson name: the built-in zone", calendar(onsetless("Europe/Paris") + zoned("Europe/Paris")), "2024-07-08T09:30:00+02:00",
         "2024-07-08T09:30:00+02:00"},
        {"a name of no zone: a local time", calendar(onsetless("Mitteleuropa") + zoned("Mitteleuropa")), "2024-07-08T09:30:00",
         "2024-07-08T09:30:00"},
        {"a zone that has its onsets", calendar(kBerlin + zoned("Europe/Berlin")), "2024-07-08T09:30:00+02:00", "2024-07-08T09:30:00+02:00"},
        {"a to-do's DTEND as its due time", calendar(zoned("Europe/Berlin", "VTODO", "DTEND;TZID=Europe/Berlin:20240709T120000\r\n")),
         "2024-07-08T09:30:00+02:00", "2024-07-09T12:00:00+02:00"},
        {"a to-do's DUE before its DTEND",
         calendar(zoned("Europe/Berlin", "VTODO", "DTEND:20240709T120000Z\r\nDUE:20240710T080000Z\r\n")),
         "2024-07-08T09:30:00+02:00", "2024-07-10T08:00:00+00:00"},
    };
    for (const Case& c : cases) {
        Read read = read_calendar(c.text);
        ASSERT_EQ(read.items.size(), 1u) << c.name;
        const CalendarData& cal = *read.items[0].calendar;
        ASSERT_TRUE(cal.start) << c.name;
        EXPECT_EQ(iso_date(*cal.start), c.start) << c.name;
        // An absent end compares as the empty text that the cases use for "none".
        EXPECT_EQ(cal.end ? iso_date(*cal.end) : "", c.end) << c.name;
    }
}

TEST(CalendarReading, ReadingByIdAndResumingFindTheSameItems) {
    // X-OPEN is never closed. It sits between the first and second events, and all three events
    // are still read.
    Read all = read_calendar(calendar(kBerlin + event("a", "First") + "BEGIN:X-OPEN\r\n" + event("b", "Second") + event("c", "Third")));
    ASSERT_EQ(all.items.size(), 3u);
    // A second source over the same bytes shows that item ids stay valid across separate openings.
    auto source = open_ics_bytes(calendar(kBerlin + event("a", "First") + "BEGIN:X-OPEN\r\n" + event("b", "Second") + event("c", "Third")), "t");
    ASSERT_TRUE(source.ok());
    for (const Item& item : all.items) {
        // Every id handed out by the full read finds an item with the same subject.
        auto one = (*source)->read_item(item.id, ReadOptions{});
        ASSERT_TRUE(one.ok()) << item.id << ": " << one.error();
        EXPECT_EQ(one->subject, item.subject);
    }
    // "0:5" points into the middle of a component rather than at an item's start, and it is
    // refused.
    EXPECT_FALSE((*source)->read_item("0:5", ReadOptions{}).ok()) << "an offset inside a component is no item";
    ReadOptions resume;
    // Resuming from the first item's cursor yields the second and third items only.
    resume.start_cursor = all.items[0].resume_cursor;
    std::vector<std::string> rest;
    std::vector<std::string> problems;
    resume.on_problem = [&](const std::string& p) { problems.push_back(p); };
    ASSERT_TRUE((*source)->read_items((*source)->folders()[0], resume, [&](Item&& item) {
        rest.push_back(item.subject);
        return true;
    }));
    EXPECT_EQ(rest, (std::vector<std::string>{"Second", "Third"}));
    // The unclosed X-OPEN comes after the cursor, so its problem is reported once more during the
    // resumed read.
    EXPECT_EQ(problems.size(), 1u) << "the open X-OPEN lies past the cursor, so it is said again";
}

// --- The date filter's walk over a repetition rule -------------------------------------------

CalendarData repeating(const std::string& dtstart, const std::string& rule, int days_long = 0) {
    // Builds CalendarData from DTSTART text and a rule. A date-only text makes an all-day start,
    // and a time makes a floating one, never a zoned one. Seconds are days_from_civil times 86400
    // plus the time of day. For example, "20240101T100000" gives days_from_civil(2024,1,1)*86400 +
    // 36000.
    icaltimetype t = icaltime_from_string(dtstart.c_str());
    CalendarData cal;
    DateTime start;
    start.date_only = t.is_date != 0;
    start.floating = !t.is_date;
    start.unix_seconds = days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
    cal.start = start;
    // days_long adds that many whole days to make the end. Zero leaves the end unset.
    if (days_long > 0) {
        DateTime end = start;
        end.unix_seconds += days_long * 86400;
        cal.end = end;
    }
    cal.recurrence_rule = rule;
    return cal;
}

// Builds a date from year, month and day. The tests use year 0 as "no bound".
CalendarDate day(int y, int m, int d) { return {y, m, d}; }

TEST(RecurrenceFilter, FindsOccurrencesFarFromTheStart) {
    struct Case {
        const char* name;
        const char* dtstart;
        const char* rule;
        int days_long;
        CalendarDate from, to;
        bool in;
    };
    // The ranges lie decades past DTSTART, so the filter has to answer without stepping through
    // every occurrence from the start. The every-third-day cases compute their expected answer
    // from the day difference modulo 3. In the "no start bound" case, the open start is combined
    // with a range that ends before DTSTART.
    const Case cases[] = {
        {"hourly forever, a day in 2040", "20000101T100000", "FREQ=HOURLY", 0, day(2040, 6, 1), day(2040, 6, 1), true},
        {"every minute forever, a day in 2100", "20000101T100000", "FREQ=MINUTELY", 0, day(2100, 1, 5), day(2100, 1, 5), true},
        {"every third day: on", "20240101", "FREQ=DAILY;INTERVAL=3", 0, day(2040, 1, 3), day(2040, 1, 3),
         (days_from_civil(2040, 1, 3) - days_from_civil(2024, 1, 1)) % 3 == 0},
        {"every third day: off", "20240101", "FREQ=DAILY;INTERVAL=3", 0, day(2040, 1, 4), day(2040, 1, 4),
         (days_from_civil(2040, 1, 4) - days_from_civil(2024, 1, 1)) % 3 == 0},
        {"weekly until March: after", "20240101", "FREQ=WEEKLY;BYDAY=MO;UNTIL=20240301", 0, day(2024, 3, 4), day(2024, 3, 31), false},
        {"weekly until March: before", "20240101", "FREQ=WEEKLY;BYDAY=MO;UNTIL=20240301", 0, day(2024, 2, 26), day(2024, 2, 26), true},
        {"count five: the fifth", "20240101", "FREQ=DAILY;COUNT=5", 0, day(2024, 1, 5), day(2024, 1, 5), true},
        {"count five: the sixth", "20240101", "FREQ=DAILY;COUNT=5", 0, day(2024, 1, 6), day(2024, 1, 6), false},
        {"count, far away", "20000101T100000", "FREQ=DAILY;COUNT=20000", 0, day(2045, 1, 1), day(2045, 1, 1), true},
        {"count, past its end", "20000101T100000", "FREQ=DAILY;COUNT=20000", 0, day(2060, 1, 1), day(2060, 1, 1), false},
        // Two billion seconds from 2000 end in 2063; thirty million minutes in 2057.
        {"every second, a count far away", "20000101T100000", "FREQ=SECONDLY;COUNT=2000000000", 0, day(2050, 6, 1), day(2050, 6, 1), true},
        {"every minute, past its count", "20000101T100000", "FREQ=MINUTELY;COUNT=30000000", 0, day(2058, 1, 1), day(2058, 12, 31), false},
        {"every minute, its last day", "20000101T100000", "FREQ=MINUTELY;COUNT=30000000", 0, day(2057, 1, 1), day(2057, 12, 31), true},
        {"the 31st skips short months", "20240131", "FREQ=MONTHLY;BYMONTHDAY=31", 0, day(2040, 2, 1), day(2040, 2, 29), false},
        {"the 31st in March", "20240131", "FREQ=MONTHLY;BYMONTHDAY=31", 0, day(2040, 3, 31), day(2040, 3, 31), true},
        {"a leap day, yearly", "20000229", "FREQ=YEARLY", 0, day(2040, 2, 29), day(2040, 2, 29), true},
        // 1 January 2024 is a Monday: each occurrence covers Monday to Wednesday.
        {"a three-day event, its last day", "20240101", "FREQ=WEEKLY", 3, day(2040, 1, 4), day(2040, 1, 4), true},
        {"a three-day event, the day after", "20240101", "FREQ=WEEKLY", 3, day(2040, 1, 5), day(2040, 1, 5), false},
        {"the fifth Monday of a month does come", "20240101", "FREQ=MONTHLY;BYDAY=MO;BYSETPOS=5", 0, day(2030, 9, 30), day(2030, 9, 30), true},
        {"the second of two weekdays does come", "20240101", "FREQ=WEEKLY;BYDAY=MO,TU;BYSETPOS=-1", 0, day(2030, 1, 1), day(2030, 1, 1), true},
        {"the 29th of February does come", "20240101", "FREQ=DAILY;BYMONTH=2;BYMONTHDAY=29", 0, day(2040, 2, 29), day(2040, 2, 29), true},
        {"the 30th of any month but February", "20240101", "FREQ=MONTHLY;BYMONTH=2,3;BYMONTHDAY=30", 0, day(2030, 3, 30), day(2030, 3, 30), true},
        {"no start bound", "20240101", "FREQ=DAILY", 0, day(0, 0, 0), day(2023, 12, 31), false},
    };
    for (const Case& c : cases) {
        CalendarData cal = repeating(c.dtstart, c.rule, c.days_long);
        // A year of 0 turns the lower bound into nullopt.
        std::optional<CalendarDate> from = c.from.year ? std::optional<CalendarDate>(c.from) : std::nullopt;
        EXPECT_EQ(occurs_in_range(cal, from, c.to), c.in) << c.name;
    }
}

TEST(RecurrenceFilter, ARuleThatNeverOccursIsToldAtOnce) {
    // libical looks for an occurrence of such a rule until the year 2582: half a second or more
    // for each event, hours for a rule by seconds.
    const char* rules[] = {
        "FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30",
        "FREQ=MONTHLY;BYMONTH=4,6;BYMONTHDAY=31,-31",
        "FREQ=MONTHLY;BYDAY=MO;BYSETPOS=6",
        "FREQ=MONTHLY;BYDAY=1MO,-1FR;BYSETPOS=3,-3",
        "FREQ=WEEKLY;BYDAY=MO,TU;BYSETPOS=3",
        "FREQ=MONTHLY;BYMONTHDAY=1,15;BYSETPOS=-4",
        "FREQ=SECONDLY;BYYEARDAY=366;BYMONTH=1",
        "FREQ=MINUTELY;BYMONTH=2;BYYEARDAY=1,-1",
        "FREQ=HOURLY;BYDAY=MO;BYMONTHDAY=2;BYMONTH=1",  // not in 2030: a Monday only in 2034
        "FREQ=SECONDLY;INTERVAL=2;BYSECOND=1,3",        // the steps fall on even seconds only
        "FREQ=MINUTELY;INTERVAL=2;BYMINUTE=1,3,5;BYHOUR=10",
        // A weekday with a position in a rule by seconds or minutes: libical finds none.
        "FREQ=SECONDLY;BYDAY=1MO",
        "FREQ=MINUTELY;BYDAY=-1FR;BYHOUR=10",
    };
    // Each rule is tried with both an all-day and a timed start. It must report no occurrence in
    // 2030, and it must do so within 100 ms.
    for (const char* dtstart : {"20240101", "20240101T100000"}) {
        for (const char* rule : rules) {
            auto t0 = std::chrono::steady_clock::now();
            EXPECT_FALSE(occurs_in_range(repeating(dtstart, rule), day(2030, 1, 1), day(2030, 12, 31))) << rule << " from " << dtstart;
            double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            EXPECT_LT(took, 0.1) << rule << " from " << dtstart;
        }
    }
}

TEST(RecurrenceFilter, AStartedWalkAgreesWithAWalkFromDtstart) {
    // libical's iterator moved to the range's start must find what a walk from DTSTART finds.
    const char* rules[] = {
        "FREQ=DAILY;INTERVAL=5",
        "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,SA",
        "FREQ=MONTHLY;BYDAY=-1FR",
        "FREQ=MONTHLY;INTERVAL=4;BYMONTHDAY=15",
        "FREQ=YEARLY;BYMONTH=2,8;BYDAY=2MO",
        "FREQ=YEARLY;INTERVAL=3",
        "FREQ=MONTHLY;BYDAY=MO,TU;BYSETPOS=3",
        "FREQ=MONTHLY;BYDAY=MO;BYSETPOS=5",
        "FREQ=WEEKLY;BYDAY=MO,TU,WE;BYSETPOS=-3",
        "FREQ=HOURLY;INTERVAL=7",
        "FREQ=DAILY;BYMONTH=2;BYMONTHDAY=28,29",
        // A count that ends inside the range.
        "FREQ=DAILY;INTERVAL=5;COUNT=200",
        "FREQ=WEEKLY;INTERVAL=3;COUNT=60",
        "FREQ=HOURLY;INTERVAL=7;COUNT=3000",
        "FREQ=MONTHLY;BYMONTHDAY=31;COUNT=20",
        // Steps of hours that do not divide a day: the start's time of day decides the days.
        "FREQ=HOURLY;INTERVAL=36",
        "FREQ=MINUTELY;INTERVAL=1000",
        "FREQ=HOURLY;INTERVAL=37;COUNT=900",
        "FREQ=DAILY;INTERVAL=3;BYHOUR=8,20",
        "FREQ=WEEKLY;BYDAY=MO;BYHOUR=23;BYMINUTE=59",
        "FREQ=HOURLY;BYDAY=SA,SU;BYHOUR=9,21",
        "FREQ=MINUTELY;INTERVAL=45;BYMONTH=3,9;BYHOUR=10,18",
    };
    // An all-day event of two days (it counts on the day it starts and on the day after), and a
    // moment at 18:00.
    const std::pair<const char*, int> starts[] = {{"20230110", 2}, {"20230110T180000", 0}};
    // For each rule and start, libical's iterator walks from DTSTART to build the reference set of
    // days. occurs_in_range is then asked about single days and must agree.
    for (const char* text : rules) {
        for (const auto& [dtstart, days_long] : starts) {
            // This is parsed afresh for every start because `until` is set on the copy below.
            icalrecurrencetype rule = icalrecurrencetype_from_string(text);
            // Bounded, or a rule that finds nothing (hours of an all-day start) is looked for until 2582.
            if (rule.count == 0) rule.until = icaltime_from_string(days_long > 0 ? "20270101" : "20270101T000000");
            // The iterator starts at DTSTART itself, so it finds every occurrence without skipping
            // ahead.
            icalrecur_iterator* it = icalrecur_iterator_new(rule, icaltime_from_string(dtstart));
            ASSERT_NE(it, nullptr) << text;
            std::set<std::int64_t> days;
            // The walk ends at the first null time or the first occurrence in 2027, past the last
            // day checked.
            for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t) && t.year < 2027; t = icalrecur_iterator_next(it)) {
                days.insert(days_from_civil(t.year, t.month, t.day));
            }
            icalrecur_iterator_free(it);
            CalendarData cal = repeating(dtstart, text, days_long);
            // Every day from 2025-01-01 up to but not including 2026-12-01 is checked on its own.
            // A day is wanted when an occurrence starts on it or, for the two-day all-day start,
            // on the day before.
            for (std::int64_t d = days_from_civil(2025, 1, 1); d < days_from_civil(2026, 12, 1); ++d) {
                CalendarDate a;
                civil_from_days(d, a.year, a.month, a.day);
                bool want = days.count(d) || (days_long > 0 && days.count(d - 1));
                EXPECT_EQ(occurs_in_range(cal, a, a), want) << text << " from " << dtstart << ": " << a.year << "-" << a.month << "-" << a.day;
            }
        }
    }
}

TEST(RecurrenceFilter, RulesOfMillionsOfOccurrencesAnswerAtOnce) {
    // A minute rule that lists every second from 0 to 59 and has a count of two billion. The tests
    // below expect this rule to be reported as unsure.
    std::string every_second = "FREQ=MINUTELY;COUNT=2000000000;BYSECOND=0";
    for (int s = 1; s < 60; ++s) every_second += "," + std::to_string(s);
    struct Case {
        const char* name;
        const char* dtstart;
        std::string rule;
        CalendarDate from, to;
        bool in, unsure;
    };
    // `unsure` marks the one rule the filter cannot count and keeps instead. Every other rule must
    // give a definite answer within 0.2 s. The unsure one gets 1.5 s. The last case leaves the
    // range open at its end and still has to answer false.
    const Case cases[] = {
        // February's seconds from 2000 to 2029 are 73 million.
        {"a count of seconds in Februaries, not yet spent", "20000101T100000", "FREQ=SECONDLY;COUNT=2000000000;BYMONTH=2", day(2030, 2, 10),
         day(2030, 2, 10), true, false},
        {"a count of seconds in Februaries, spent", "20000101T100000", "FREQ=SECONDLY;COUNT=50000000;BYMONTH=2", day(2030, 2, 10),
         day(2030, 2, 10), false, false},
        {"a count of minutes in one hour a day", "20000101T100000", "FREQ=MINUTELY;COUNT=1000000000;BYHOUR=10", day(2030, 6, 1),
         day(2030, 6, 1), true, false},
        {"seconds of December, from January on", "20240101T100000", "FREQ=SECONDLY;BYMONTH=12", day(2030, 1, 1), day(2030, 12, 31), true, false},
        {"seconds of December, a range before it", "20240101T100000", "FREQ=SECONDLY;BYMONTH=12", day(2030, 1, 1), day(2030, 11, 30), false, false},
        // Sixty times in each minute: walked for a while, then kept.
        {"a rule it cannot count", "20000101T100000", every_second, day(2030, 1, 1), day(2030, 1, 1), true, true},
        // Every Saturday (1 January 2000 was one), kept only on Mondays, and no end to the range.
        {"steps that never fall on their days, an open range", "20000101T100000", "FREQ=HOURLY;INTERVAL=168;BYDAY=MO", day(2030, 1, 1),
         day(0, 0, 0), false, false},
    };
    for (const Case& c : cases) {
        auto t0 = std::chrono::steady_clock::now();
        bool unsure = false;
        // Year 0 leaves the range open at its end.
        std::optional<CalendarDate> to = c.to.year ? std::optional<CalendarDate>(c.to) : std::nullopt;
        // The out-parameter reports whether the answer is a guess rather than a count.
        EXPECT_EQ(occurs_in_range(repeating(c.dtstart, c.rule), c.from, to, &unsure), c.in) << c.name;
        EXPECT_EQ(unsure, c.unsure) << c.name;
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(took, c.unsure ? 1.5 : 0.2) << c.name;
    }
    // Through the engine: the event is kept, and the reply says why.
    TempDir data;
    // The same every-second rule goes into a real file, so the engine's CSV conversion applies the
    // date filter to it.
    write_file(data / "in.ics",
               calendar("BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20000101T100000\r\nRRULE:" + every_second + "\r\nSUMMARY:Ticker\r\nEND:VEVENT\r\n"));
    // The filter covers the single day 2030-01-01. The reply must report success, one converted
    // item, and one error that names the event's summary.
    Json reply = run_engine({"convert", (data / "in.ics").string(), "CSV", (data / "out").string(), "all", "--pause-file",
                             (data / "p").string(), "--date-filter-enabled", "true", "--start-date", "2030-01-01", "--end-date", "2030-01-01"},
                            data.path())
                     .reply();
    EXPECT_EQ(reply["Success"], true) << reply.dump();
    EXPECT_EQ(reply["TotalConverted"], 1);
    ASSERT_EQ(reply["Errors"].size(), 1u) << reply.dump();
    EXPECT_NE(reply["Errors"][0].get<std::string>().find("\"Ticker\" repeats"), std::string::npos) << reply["Errors"][0];
}

// --- Calendars written elsewhere, judged by Python's icalendar --------------------------------

std::string judge_python() {
    // Tries the absolute path first, then whatever python3 is on PATH. It returns the first one
    // that can import icalendar, or an empty string when none can. Error output is discarded.
    for (const char* p : {"/usr/bin/python3", "python3"}) {
        if (system((std::string(p) + " -c 'import icalendar' 2>/dev/null").c_str()) == 0) return p;
    }
    return {};
}

// Returns all of the command's standard output. The result is empty when popen fails, and the exit
// status is not checked.
std::string run_text(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// A start as the judge writes it: UTC for a zoned time, the local time for a floating one, the
// day for an all-day one.
std::string judge_start(const Json& record) {
    // A record without a Start gives the empty text, which is what the caller expects when the
    // judge's start is null.
    if (!record.contains("Start")) return "";
    std::string start = record["Start"];
    // For all-day items only the first 10 characters, the date, are compared.
    if (record.value("AllDay", false)) return start.substr(0, 10);
    // A 19-character start has no offset. It is floating and is returned as written.
    if (start.size() == 19) return start;
    int y, mo, d, h, mi, s, oh, om;
    char sign;
    // Anything that does not parse with an offset gets a "?" prefix, so it cannot equal the
    // judge's text.
    if (std::sscanf(start.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &y, &mo, &d, &h, &mi, &s, &sign, &oh, &om) != 9) return "?" + start;
    // The offset is subtracted to reach UTC. For example, 2008-04-01T10:00:00+02:00 gives
    // 08:00:00, and a "-" sign adds the offset instead.
    std::int64_t t = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - (sign == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    DateTime utc;
    utc.unix_seconds = t;
    std::string iso = iso_date(utc);
    // Only the date and time of the UTC text are kept, with "Z" appended, to match the judge's
    // form.
    return iso.substr(0, 19) + "Z";
}

TEST(CalendarJudge, CalendarsFromOtherProgramsReadAsIcalendarReadsThem) {
    std::string python = judge_python();
    ASSERT_FALSE(python.empty()) << "no python3 here imports icalendar (Debian's python3-icalendar; scripts/install-deps.sh installs it)";
    // The judge script sits two directories above the fixtures, under unit/engine.
    const fs::path judge = fs::path(VANTA_FIXTURES).parent_path().parent_path() / "unit" / "engine" / "ics_judge.py";
    std::vector<fs::path> files;
    // Calendars from the installed icalendar package's own tests, when present, plus the project's
    // fixtures. A missing directory is skipped.
    for (const fs::path dir : {fs::path("/usr/lib/python3/dist-packages/icalendar/tests"), fs::path(VANTA_FIXTURES)}) {
        if (!fs::exists(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() == ".ics") files.push_back(entry.path());
        }
    }
    // Sorting gives a stable order of files across runs and file systems.
    std::sort(files.begin(), files.end());
    TempDir data;
    int judged = 0;
    for (const fs::path& file : files) {
        // Parsing without exceptions turns unreadable judge output into a discarded value, and
        // that file is skipped.
        Json want = Json::parse(run_text(python + " " + judge.string() + " '" + file.string() + "' 2>/dev/null"), nullptr, false);
        if (want.is_discarded()) continue;  // the judge cannot read it (a zone dateutil refuses, or no calendar)
        ++judged;
        // What the engine lists, and what its ICS export holds when read back by the judge.
        Json listed = run_engine({"extract", file.string(), "0"}, data.path()).reply()["Messages"];
        ASSERT_EQ(listed.size(), want.size()) << file;
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(listed[i]["Type"], want[i]["type"]) << file << " #" << i;
            EXPECT_EQ(listed[i].value("Uid", ""), want[i]["uid"]) << file << " #" << i;
            EXPECT_EQ(listed[i]["Subject"], want[i]["summary"]) << file << " #" << i;
            if (listed[i]["Type"] == "Event")
                EXPECT_EQ(judge_start(listed[i]), want[i]["start"].is_null() ? "" : want[i]["start"].get<std::string>()) << file << " #" << i;
        }
        // The file is converted to ICS, and the judge reads the export. It must agree exactly with
        // the judge's reading of the source.
        fs::path out = data / ("out-" + file.stem().string());
        Json converted = run_engine({"convert", file.string(), "ICS", out.string(), "all", "--pause-file", (data / "pause").string()},
                                    data.path())
                             .reply();
        ASSERT_EQ(converted["ConvertedFiles"].size(), 1u) << file << converted.dump();
        Json exported = Json::parse(run_text(python + " " + judge.string() + " '" + converted["ConvertedFiles"][0].get<std::string>() + "'"),
                                    nullptr, false);
        ASSERT_FALSE(exported.is_discarded()) << file << ": the judge cannot read the export";
        EXPECT_EQ(exported, want) << file;
    }
    // This guards against a run in which the judge could read almost nothing and so checked almost
    // nothing.
    EXPECT_GT(judged, 5) << "the judge read too few of the calendars";
}

// Exchange 2007 folds at 75 octets without the leading blank.
TEST(CalendarJudge, FoldsWithoutTheBlankAreJoined) {
    TempDir data;
    const fs::path file = fixture("exchange/exchange-2007-folds-without-blank.ics");
    // Notes are read apart. None are expected, so joining the broken folds does not count as a
    // fault.
    Read read = read_calendar(read_file(file), true);
    ASSERT_EQ(read.items.size(), 1u);
    EXPECT_TRUE(read.notes.empty()) << joined(read.notes);
    const Item& item = read.items[0];
    const CalendarData& cal = *item.calendar;
    // The whole UID as the file holds it once every folded piece is joined back.
    const std::string uid = "040000008200E00074C5B7101A82E00800000000D0F1F2A1F48EC801000000000000000010000000E5B6C1D9B1A1F74A8C2E3F6A8A2C3B4D";
    EXPECT_EQ(cal.uid, uid);
    EXPECT_EQ(cal.organizer.email, "maximilian.mustermann@exampl.de");
    ASSERT_EQ(cal.attendees.size(), 2u);
    EXPECT_EQ(cal.attendees[0].email, "anna.schmidt@example.de");
    EXPECT_EQ(cal.attendees[0].name, "Schmidt, Anna");
    ASSERT_TRUE(cal.start && cal.end);
    EXPECT_EQ(iso_date(*cal.start), "2008-04-01T10:00:00+02:00");
    EXPECT_EQ(iso_date(*cal.end), "2008-04-01T11:30:00+02:00");

    // The recipients of the mail made of it, as Python's email reads them.
    Json eml = run_engine({"convert", file.string(), "EML", (data / "eml").string(), "all", "--pause-file", (data / "pause").string()},
                          data.path())
                   .reply();
    // Converting to EML must produce one file. Its To and From headers are then read with Python's
    // email package.
    ASSERT_EQ(eml["ConvertedFiles"].size(), 1u) << eml.dump();
    // Both attendees must appear as To addresses and the organizer as From, printed in Python's
    // list form followed by a newline.
    EXPECT_EQ(run_text("/usr/bin/python3 -c 'import email, email.policy, sys\n"
                       "m = email.message_from_binary_file(open(sys.argv[1], \"rb\"), policy=email.policy.default)\n"
                       "print([a.addr_spec for a in m[\"To\"].addresses], m[\"From\"].addresses[0].addr_spec)' '" +
                       eml["ConvertedFiles"][0].get<std::string>() + "'"),
              "['anna.schmidt@example.de', 'klaus.weber@example.de'] maximilian.mustermann@exampl.de\n");

    // The ICS export folds as RFC 5545 does, so Python's icalendar, which drops a piece without
    // its blank, reads the whole UID and the start.
    std::string python = judge_python();
    ASSERT_FALSE(python.empty());
    const fs::path judge = fs::path(VANTA_TEST_SOURCES) / "ics_judge.py";
    // The ICS export is made with attachments included and again without them. In both cases the
    // judge must read exactly one item with the whole UID.
    for (const char* attachments : {"true", "false"}) {
        Json ics = run_engine({"convert", file.string(), "ICS", (data / ("ics-" + std::string(attachments))).string(), "all", "--pause-file",
                               (data / "pause").string(), "--include-attachments", attachments},
                              data.path())
                       .reply();
        ASSERT_EQ(ics["ConvertedFiles"].size(), 1u) << ics.dump();
        Json judged = Json::parse(run_text(python + " " + judge.string() + " '" + ics["ConvertedFiles"][0].get<std::string>() + "'"), nullptr, false);
        ASSERT_TRUE(judged.is_array() && judged.size() == 1u) << attachments;
        EXPECT_EQ(judged[0]["uid"], uid) << attachments;
        // The start 10:00 at +02:00 comes back from the judge as 08:00 UTC.
        EXPECT_EQ(judged[0]["start"], "2008-04-01T08:00:00Z") << attachments;
    }
}

TEST(CalendarJudge, RulesCountedByDaysAgreeWithDateutil) {
    // Rules by hours, minutes and seconds whose parts pick among their steps are counted by days,
    // not walked; python-dateutil's rrule, an RFC 5545 reading of its own, is the judge (libical
    // finds no last day of a month, BYMONTHDAY=-1, in such rules).
    const char* cases[] = {
        "20241120T101500|FREQ=SECONDLY;COUNT=9000;BYHOUR=10;BYMINUTE=15,45",
        "20241120T101500|FREQ=MINUTELY;INTERVAL=7;COUNT=2000;BYDAY=MO,FR;BYHOUR=9,10",
        "20230110T180000|FREQ=HOURLY;INTERVAL=5;BYMONTHDAY=-1,15",
        "20241120T101507|FREQ=SECONDLY;INTERVAL=7;BYMONTH=2;BYMINUTE=3",
        "20241231T230000|FREQ=HOURLY;INTERVAL=37;COUNT=60;BYDAY=SA,SU",
        "20241120T101500|FREQ=MINUTELY;INTERVAL=1000;BYYEARDAY=40,-300",
        "20241120T101500|FREQ=HOURLY;COUNT=40;BYMONTH=1,3;BYHOUR=23",
    };
    // The script is given each "dtstart|rule" case as an argument. It prints, per case, the sorted
    // dates with an occurrence between 2025-01-01 and the end of 2025-04-30, inclusive.
    std::string python = judge_python();
    ASSERT_FALSE(python.empty());
    std::string command = python +
                          " -c '\n"
                          "import json, sys, datetime\n"
                          "from dateutil.rrule import rrulestr\n"
                          "lo, hi = datetime.datetime(2025, 1, 1), datetime.datetime(2025, 4, 30, 23, 59, 59)\n"
                          "out = []\n"
                          "for case in sys.argv[1:]:\n"
                          "    dtstart, rule = case.split(\"|\")\n"
                          "    r = rrulestr(rule, dtstart=datetime.datetime.strptime(dtstart, \"%Y%m%dT%H%M%S\"))\n"
                          "    out.append(sorted({t.date().isoformat() for t in r.between(lo, hi, inc=True)}))\n"
                          "json.dump(out, sys.stdout)\n'";
    // Each case is appended in single quotes so that the shell passes it as one argument.
    for (const char* c : cases) command += std::string(" '") + c + "'";
    Json want = Json::parse(run_text(command), nullptr, false);
    // The judge must answer with one list per case, in the same order as the cases.
    ASSERT_TRUE(want.is_array() && want.size() == std::size(cases)) << command;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string text = cases[i];
        // The text before '|' is DTSTART and the rest is the rule.
        const std::string dtstart = text.substr(0, text.find('|')), rule = text.substr(text.find('|') + 1);
        std::set<std::string> days;
        for (const Json& d : want[i]) days.insert(d.get<std::string>());
        const CalendarData cal = repeating(dtstart, rule);
        for (std::int64_t d = days_from_civil(2025, 1, 1); d <= days_from_civil(2025, 4, 30); ++d) {
            CalendarDate a;
            civil_from_days(d, a.year, a.month, a.day);
            char iso[16];
            std::snprintf(iso, sizeof iso, "%04d-%02d-%02d", a.year, a.month, a.day);
            // This starts as true so that the check below proves occurs_in_range cleared it.
            bool unsure = true;
            // Every day from January to April 2025 is asked about on its own and must match the
            // judge's set of days.
            EXPECT_EQ(occurs_in_range(cal, a, a, &unsure), days.count(iso) == 1) << rule << " from " << dtstart << ": " << iso;
            EXPECT_FALSE(unsure) << rule;
        }
    }
}

TEST(CalendarJudge, IcsExportKeepsTheCalendarsOwnProperties) {
    std::string python = judge_python();
    ASSERT_FALSE(python.empty()) << "no python3 here imports icalendar";
    const fs::path judge = fs::path(VANTA_TEST_SOURCES) / "ics_judge.py";
    TempDir data;
    // Two calendars in one file become one: it takes the first one's properties.
    const std::string first = read_file(fixture("google-export.ics"));
    // Two whole calendars are written one after the other into one file.
    write_file(data / "two.ics", first + read_file(fixture("calendar.ics")));
    struct Case {
        fs::path input;
        fs::path want;  // the calendar whose properties the export has
    };
    // Each input is paired with the calendar whose own properties the export must have. For the
    // joined file, that is the first calendar.
    const Case cases[] = {{fixture("google-export.ics"), fixture("google-export.ics")},
                          {fixture("calendar.ics"), fixture("calendar.ics")},
                          {data / "two.ics", fixture("google-export.ics")}};
    for (const Case& c : cases) {
        fs::path out = data / ("out-" + c.input.stem().string());
        Json converted = run_engine({"convert", c.input.string(), "ICS", out.string(), "all", "--pause-file", (data / "pause").string()},
                                    data.path())
                             .reply();
        ASSERT_EQ(converted["ConvertedFiles"].size(), 1u) << c.input << converted.dump();
        const std::string exported = converted["ConvertedFiles"][0].get<std::string>();
        // The judge's --calendar mode reads the calendar's own properties. The export's reading
        // must equal the expected source's reading.
        Json want = Json::parse(run_text(python + " " + judge.string() + " --calendar '" + c.want.string() + "'"), nullptr, false);
        Json got = Json::parse(run_text(python + " " + judge.string() + " --calendar '" + exported + "'"), nullptr, false);
        ASSERT_TRUE(want.is_array() && !want.empty()) << c.want;
        EXPECT_EQ(got, want) << c.input;
    }
}

TEST(CalendarWriting, ZoneNamesThatAreNotUtf8SurviveACheckpoint) {
    // A Latin-1 TZID: the zone is written once across a checkpoint and a resume, its bytes as they were.
    const std::string zone =
        "BEGIN:VTIMEZONE\r\nTZID:Europe/M\xfcnchen\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
        "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
    auto zoned = [](const char* uid) {
        return "BEGIN:VEVENT\r\nUID:" + std::string(uid) + "\r\nDTSTART;TZID=Europe/M\xfcnchen:20240301T100000\r\nSUMMARY:S\r\nEND:VEVENT\r\n";
    };
    // Two events name the zone, and its TZID holds a byte that is not valid UTF-8.
    Read read = read_calendar(calendar(zone + zoned("a") + zoned("b")));
    ASSERT_EQ(read.items.size(), 2u);
    TempDir data;
    ConvertOptions options;
    WriteContext context;
    context.output_root = data / "cal";
    context.options = &options;
    // Both writers below share this context, so the resumed writer writes into the same output
    // root.
    context.space = std::make_shared<OutputSpace>();
    std::string state;
    {
        // The first writer only writes the first event and saves its state. It leaves this scope
        // without finish, as happens when work is paused.
        auto writer = make_writer("ICS");
        ASSERT_TRUE(writer.ok());
        ASSERT_TRUE((*writer)->begin(context).ok());
        ASSERT_TRUE((*writer)->begin_folder(Folder{}, {}).ok());
        ASSERT_TRUE((*writer)->write(read.items[0], 0).ok());
        auto saved = (*writer)->checkpoint_state();
        ASSERT_TRUE(saved.ok()) << saved.error();
        state = *saved;
    }
    // The saved state must be valid UTF-8 even though the zone name inside it is not.
    EXPECT_TRUE(tessaline::is_valid_utf8(state)) << state;
    std::vector<fs::path> done;
    // The second writer resumes from that state, and on_file records each file it completes.
    context.resume_state = state;
    context.on_file = [&](const fs::path& file) { done.push_back(file); };
    auto writer = make_writer("ICS");
    ASSERT_TRUE((*writer)->begin(context).ok());
    ASSERT_TRUE((*writer)->begin_folder(Folder{}, {}).ok());
    // Only the second event is written after the resume. The zone it names was already written
    // before the checkpoint.
    ASSERT_TRUE((*writer)->write(read.items[1], 0).ok());
    ASSERT_TRUE((*writer)->finish().ok());
    ASSERT_EQ(done.size(), 1u);
    const std::string written = read_file(done[0]);
    std::size_t zones = 0;
    // Counts the BEGIN:VTIMEZONE lines. The zone must appear exactly once across the checkpoint.
    for (std::size_t at = 0; (at = written.find("BEGIN:VTIMEZONE", at)) != std::string::npos; ++at) ++zones;
    EXPECT_EQ(zones, 1u) << written;
    // The TZID line keeps its original bytes.
    EXPECT_NE(written.find("TZID:Europe/M\xfcnchen\r\n"), std::string::npos) << written;
    EXPECT_EQ(written.rfind("BEGIN:VCALENDAR", 0), 0u);
}

// libical's own VJOURNAL of a message, as the writer once made it: what ours must match byte for byte.
std::string libical_journal(const Item& item, bool with_attachments) {
    // The UID is the message id, or the item id with "@vantaEngine" when there is none. A date
    // gives both DTSTART and DTSTAMP. Without a date, only a DTSTAMP at second 0 is written. The
    // description holds From and To lines when present, then a blank line and the body, made valid
    // UTF-8.
    icalcomponent* journal = icalcomponent_new(ICAL_VJOURNAL_COMPONENT);
    std::string uid = item.message_id.empty() ? item.id + "@vantaEngine" : item.message_id;
    icalcomponent_add_property(journal, icalproperty_new_uid(uid.c_str()));
    icalcomponent_add_property(journal, icalproperty_new_summary(item.subject.c_str()));
    auto utc = [](std::int64_t seconds) { return icaltime_from_timet_with_zone(static_cast<time_t>(seconds), 0, icaltimezone_get_utc_timezone()); };
    if (item.date) {
        icalcomponent_add_property(journal, icalproperty_new_dtstart(utc(item.date->unix_seconds)));
        icalcomponent_add_property(journal, icalproperty_new_dtstamp(utc(item.date->unix_seconds)));
    } else {
        icalcomponent_add_property(journal, icalproperty_new_dtstamp(utc(0)));
    }
    std::string description;
    if (!item.from.empty()) description += "From: " + item.from + "\n";
    if (!item.to.empty()) description += "To: " + item.to + "\n";
    description += "\n" + item.text_body;
    icalcomponent_add_property(journal, icalproperty_new_description(tessaline::lossy_utf8(description).c_str()));
    for (const Attachment& attachment : item.attachments) {
        // Attachments go in only when they are asked for and have content, as base64 BINARY with
        // the encoding, value, type and file name parameters.
        if (!with_attachments || attachment.content.empty()) continue;
        std::string encoded = base64_encode(attachment.content);
        icalattach* attach = icalattach_new_from_data(encoded.c_str(), nullptr, nullptr);
        icalproperty* property = icalproperty_new_attach(attach);
        icalattach_unref(attach);
        icalproperty_add_parameter(property, icalparameter_new_encoding(ICAL_ENCODING_BASE64));
        icalproperty_add_parameter(property, icalparameter_new_value(ICAL_VALUE_BINARY));
        icalproperty_add_parameter(property, icalparameter_new_fmttype(attachment.media_type.c_str()));
        icalproperty_add_parameter(property, icalparameter_new_filename(attachment.file_name.c_str()));
        icalcomponent_add_property(journal, property);
    }
    // The _r form returns a string the caller owns, which is why it is released with free. A null
    // result gives an empty text.
    char* text = icalcomponent_as_ical_string_r(journal);
    std::string out = text != nullptr ? text : "";
    free(text);
    icalcomponent_free(journal);
    return out;
}

TEST(CalendarWriting, MessageJournalsAreLibicalsByteForByte) {
    // Lines that fold at each of libical's places (after a separator, before a character, at 74
    // octets when no byte starts one), lines of 73 to 76 octets with their CRLF, escapes of text
    // and parameters, and dates at the ends of the years it writes the plain way.
    const std::string cjk = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";
    std::string cjk_run;
    // Forty copies of the 9-byte string make a 360-byte run of multi-byte sequences, where folding
    // must not cut a sequence.
    for (int i = 0; i < 40; ++i) cjk_run += cjk;
    std::vector<std::string> texts = {"",
                                      "plain",
                                      std::string(200, 'x'),
                                      std::string(120, 'x') + " " + std::string(120, 'y'),
                                      cjk_run,
                                      "\xd0\x9f" + std::string(73, 'a') + "\xd0\x9f\xd0\x9f",
                                      std::string(150, '\x80'),
                                      "a;b,c\\d\"e:f^g\n\r\n\t\b\f\x01\x7f end",
                                      std::string("nul\0after", 9),
                                      std::string(70, ';') + std::string(20, ',')};
    // Lines of 60 to 80 'q' bytes, with and without a trailing " w", put the fold at every
    // position around the line limit.
    for (std::size_t n = 60; n <= 80; ++n) texts.push_back(std::string(n, 'q'));
    for (std::size_t n = 60; n <= 80; ++n) texts.push_back(std::string(n, 'q') + " w");
    // Eight dates, the first meaning "no date". Items cycle through them by index.
    std::vector<std::optional<std::int64_t>> dates = {std::nullopt, 0, -1, 1710237600, -62167219200, -62135596801, 32535215999, 4102444800};
    std::size_t compared = 0;
    // Each item takes its subject, body and file name from rotated indexes. Every third item has
    // no message id, every other item has a From, and every fourth has an empty media type. This
    // way each text lands in several fields across the run.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        Item item;
        item.id = "0:" + std::to_string(i);
        item.message_id = i % 3 == 0 ? "" : texts[i] + "@example.com";
        item.subject = texts[(i + 1) % texts.size()];
        item.from = i % 2 ? texts[i] : "";
        item.to = "to@example.com";
        item.text_body = texts[(i + 5) % texts.size()];
        if (auto when = dates[i % dates.size()]) item.date = DateTime{*when};
        Attachment attachment;
        attachment.file_name = texts[(i + 2) % texts.size()] + ".bin";
        attachment.media_type = i % 4 == 0 ? "" : "application/octet-stream";
        // Content is i*7+1 bytes long, each byte the low byte of i*37, so lengths and values vary
        // with every item.
        attachment.content = std::string(i * 7 + 1, static_cast<char>(i * 37));
        item.attachments = {attachment, Attachment{}};
        // The second attachment's file name mixes a quote, a caret, a semicolon, a control byte
        // and bytes that are not UTF-8. Parameter escaping has to handle all of these.
        item.attachments.back().file_name = "a\"quote^n;x\x02\xf9\xff";
        item.attachments.back().media_type = "text/plain";
        item.attachments.back().content = texts[i] + "!";
        // Both with and without attachments, message_journal_ahead must produce a value, and both
        // it and message_journal must equal libical's text byte for byte.
        for (bool with : {true, false}) {
            const std::string want = libical_journal(item, with);
            auto ahead = message_journal_ahead(item, with);
            ASSERT_TRUE(ahead.has_value()) << i;
            EXPECT_EQ(*ahead, want) << "item " << i;
            EXPECT_EQ(message_journal(item, with), want) << "item " << i;
            ++compared;
        }
    }
    EXPECT_GT(compared, 0u);
    // Out of those years libical writes the time in its own way: only the calling thread does.
    for (std::int64_t when : {-62167219201LL, 32535216000LL, 253402300799LL, -100000000000LL}) {
        Item item;
        item.id = "0:x";
        item.subject = "far";
        item.date = DateTime{when};
        EXPECT_FALSE(message_journal_ahead(item, true).has_value()) << when;
        EXPECT_EQ(message_journal(item, true), libical_journal(item, true)) << when;
    }
}

// --- HTML to text stays linear ----------------------------------------------------------------

double seconds_for(const std::string& html) {
    // Keeps the fastest of three conversions. The text produced is never longer than the HTML it
    // came from.
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        std::string text = html_to_text(html);
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, t);
        EXPECT_LE(text.size(), html.size());
    }
    return best;
}

TEST(HtmlToText, HostilePagesTakeAboutAsLongAsPlainOnes) {
    // The ratio to a plain page of the same size: linear code keeps it small on any machine; the
    // old quadratic searches made it several hundred at this size.
    const std::size_t size = 256 << 10;
    // The reference is a plain page of 256 KiB of 'a' with no markup.
    const double plain = seconds_for(std::string(size, 'a'));
    struct Case {
        const char* name;
        std::string html;
    };
    // Empty style blocks are repeated until the page reaches at least the reference size.
    std::string styles;
    while (styles.size() < size) styles += "<style></style>";
    std::string scripts;
    while (scripts.size() < size) scripts += "<SCRIPT>x</Script>";
    // Each page is at least as large as the reference and stresses one pattern: ampersands with no
    // reference, many empty blocks, closing tags in other letter cases, a block never closed, or
    // '<' never closed.
    const Case cases[] = {
        {"bare ampersands", std::string(size, '&')},
        {"empty styles", styles},
        {"scripts in mixed case", scripts},
        {"an unclosed style", "<style>" + std::string(size, 'x')},
        {"tags never closed", std::string(size, '<')},
    };
    for (const Case& c : cases) {
        double t = seconds_for(c.html);
        // Each page may take up to 20 times the plain page plus 20 ms of slack.
        EXPECT_LT(t, 20 * plain + 0.02) << c.name << ": " << t << " s against " << plain << " s";
    }
}

TEST(HtmlToText, ReferencesAndSkippedBlocksReadAsBefore) {
    struct Case {
        const char* html;
        const char* text;
    };
    // Known named and numeric references are decoded. An unknown name, an over-long name or a bare
    // '&' is kept as written. Style and script blocks are removed with their content, whatever the
    // letter case of their closing tag. The "</styles>" case still ends its block, while "</b>"
    // inside a script does not end it.
    const Case cases[] = {
        {"a &amp; b", "a & b"},
        {"a &#x2014; b", "a \u2014 b"},
        {"fish &chips; and &", "fish &chips; and &"},
        {"&verylongname;", "&verylongname;"},
        {"x<STYLE>p{}</style>y", "xy"},
        {"x<style>p{}</styles>y", "xy"},
        {"<script>a</b></script>after", "after"},
    };
    for (const Case& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

}  // namespace
}  // namespace vanta::test
