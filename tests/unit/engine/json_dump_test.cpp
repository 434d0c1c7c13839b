// The engine's JSON writer gives nlohmann's own compact text, byte for byte, for every kind of
// value a reply or an item line holds.
#include <gtest/gtest.h>

#include <string>

#include "model/records.hpp"
#include "run/output.hpp"
#include "text/text.hpp"

namespace vanta::test {
namespace {

TEST(JsonDump, WritesWhatNlohmannWrites) {
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
    // Covers null, bool, a negative number, the largest unsigned 64-bit value, a double, the 32
    // control bytes with DEL, quote, backslash and slash, multi-byte UTF-8, the broken sequences
    // the string names, empty containers, and a nested object whose key begins with a byte that is
    // never valid UTF-8.
    const Json kValues[] = {
        Json(),
        Json(true),
        Json(-42),
        Json(std::uint64_t{18446744073709551615ULL}),
        Json(1.5),
        Json("plain text"),
        Json(controls + "\x7f quote\" backslash\\ slash/"),
        Json("Gr\xc3\xbc\xc3\x9f"
             "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"),
        Json("cut \xe6\x97 sequence, lone \x80, overlong \xc0\xaf, surrogate \xed\xa0\x80, end \xf0\x9f"),
        Json::array(),
        Json::object(),
        Json{{"Subject", "s"}, {"Attachments", Json::array({Json{{"Size", 3}, {"FileName", "a\tb"}}})}, {"\xff key", nullptr}},
    };
    for (const Json& value : kValues) {
        // The reference is nlohmann's compact dump with raw non-ASCII kept and invalid UTF-8
        // replaced rather than thrown on; the failure message prints the value as ASCII so it can
        // be read.
        EXPECT_EQ(dump(value), value.dump(-1, ' ', false, Json::error_handler_t::replace))
            << value.dump(-1, ' ', true, Json::error_handler_t::replace);
    }
}

// Escaping looks for the next byte to replace many bytes a step: each such byte, alone or twice,
// at every place around a step's edges of plain texts of many lengths (UTF-8 bytes among them),
// comes out as nlohmann's dump and as escaping byte by byte give it.
TEST(JsonDump, EscapesEveryByteWhereverItFalls) {
    // Reference escaper, one byte at a time: `cr` chooses whether a carriage return stays raw
    // (what html_escape gives) or becomes &#13; (what html_escape_line gives).
    auto html_by_byte = [](std::string_view text, bool cr) {
        std::string out;
        for (char c : text) {
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&quot;"; break;
                case '\'': out += "&#39;"; break;
                case '\r': out += cr ? "&#13;" : "\r"; break;
                default: out += c;
            }
        }
        return out;
    };
    // The length is given because the first byte is NUL, which would end a C string; the bytes are
    // JSON escapes, HTML escapes, DEL and a space that needs neither.
    const std::string specials = std::string("\0\x01\x1f\"\\\n\r\t&<>'\x7f\x20", 14);
    // Multi-byte UTF-8 mixed into ASCII, so inserts also land beside non-ASCII bytes.
    const std::string filler = "ab\xc3\xa9" "cdefgh\xe6\x97\xa5" "ijklmnopqrstuvwxyz0123456789";
    // Lengths one below, at and one above multiples of 16, plus 1 and 47.
    for (std::size_t length : {1, 15, 16, 17, 31, 32, 33, 47}) {
        std::string plain;
        while (plain.size() < length) plain += filler;
        plain.resize(length);
        while ((static_cast<unsigned char>(plain.back()) & 0xC0) == 0x80 || static_cast<unsigned char>(plain.back()) >= 0xC0) plain.pop_back();
        for (char special : specials) {
            // `at` runs up to and including size(), so the special byte is also put at the very
            // end.
            for (std::size_t at = 0; at <= plain.size(); ++at) {
                // Two copies check two escapes side by side.
                for (std::size_t count : {1, 2}) {
                    std::string text = plain;
                    text.insert(at, count, special);
                    Json value(text);
                    // ASSERT rather than EXPECT: the loops run thousands of cases, so the first
                    // mismatch stops the test and its length and offset say where.
                    ASSERT_EQ(dump(value), value.dump(-1, ' ', false, Json::error_handler_t::replace)) << length << " " << at;
                    ASSERT_EQ(html_escape(text), html_by_byte(text, false)) << length << " " << at;
                    ASSERT_EQ(html_escape_line(text), html_by_byte(text, true)) << length << " " << at;
                }
            }
        }
    }
}

// A record written as text is what the JSON library writes of the same record: members in name
// order, every optional member where it belongs, invalid UTF-8 replaced. Each case sets the
// members another leaves out.
TEST(JsonDump, ARecordIsWrittenAsTheJsonLibraryWritesIt) {
    // Reused in many members: each must have its broken bytes replaced and its quote, tab and
    // newline escaped.
    const std::string bad = "cut \xe6\x97 lone \x80 \"quoted\" tab\there\n";
    Item message;
    message.id = "0:17";
    message.folder_id = "0";
    message.subject = "Gr\xc3\xbc\xc3\x9f" "e " + bad;
    message.from = "Ann <ann@example.com>";
    message.to = "bob@example.com, " + bad;
    message.cc = "carl@example.com";
    message.date = DateTime{1700000000, 60, false, false};
    // The largest unsigned value must come out in full, not as a negative number.
    message.size = 18446744073709551615ULL;
    message.message_id = "<id@example.com>";
    message.text_body = "line one\n<b>&\"x\"</b>\r\n" + bad;
    message.attachments = {{"a.pdf", "application/pdf", 3252, false, "", "", ""},
                           {"logo.png", "image/png", 0, true, "logo1", "", ""},
                           {bad, "text/calendar", 1, false, "", "https://example.com/x.ics", ""}};
    // Same message with the optional members emptied and an HTML body longer than
    // kRecordBodyLimit, so the record must leave those members out and cut the body.
    Item html = message;
    html.html_body = "<p>" + std::string(kRecordBodyLimit, 'h') + "</p>";
    html.cc.clear();
    html.date.reset();
    html.message_id.clear();
    html.attachments.clear();
    Item event;
    event.id = "1:0";
    event.folder_id = "1";
    event.kind = ItemKind::Event;
    event.subject = "Standup";
    CalendarData& cal = event.calendar.emplace();
    cal.start = DateTime{1700000000, 0, true, false};
    cal.end = DateTime{1700086400, -300, false, true};
    cal.location = "Room " + bad;
    cal.uid = "uid-1";
    cal.recurrence_rule = "FREQ=DAILY";
    cal.recurrence_id = "20231115";
    cal.status = "CONFIRMED";
    cal.organizer = {"Org " + bad, "org@example.com"};
    cal.attendees = {{"A", "a@example.com"}, {"", "b@example.com"}};
    Item bare_event;
    bare_event.kind = ItemKind::Todo;
    bare_event.calendar.emplace();
    // Item{} holds only defaults: the smallest record.
    const Item kCases[] = {message, html, event, bare_event, Item{}};
    for (const Item& item : kCases) {
        const std::string text = item_record_text(item);
        const Json record = Json::parse(text);
        // Parsing and dumping again must give the same bytes, so member order and escaping match
        // the library's.
        EXPECT_EQ(text, dump(record)) << item.id;
        EXPECT_EQ(record["Subject"], lossy_utf8(item.subject)) << item.id;
        EXPECT_EQ(record["Size"], item.size) << item.id;
        EXPECT_EQ(record["HasAttachments"], !item.attachments.empty()) << item.id;
        EXPECT_EQ(record["Attachments"].size(), item.attachments.size()) << item.id;
        EXPECT_EQ(record.contains("Cc"), !item.cc.empty()) << item.id;
        EXPECT_EQ(record.contains("Date"), item.date.has_value()) << item.id;
        EXPECT_EQ(record.contains("AllDay"), item.calendar.has_value()) << item.id;
        EXPECT_EQ(record.contains("Attendees"), item.calendar.has_value()) << item.id;
        EXPECT_EQ(record.contains("Body"), !item.text_body.empty() || !item.html_body.empty()) << item.id;
    }
    const Json first = item_record(message);
    EXPECT_EQ(first["Attachments"][1]["ContentId"], "logo1");
    EXPECT_FALSE(first["Attachments"][0].contains("ContentId"));
    EXPECT_EQ(first["Attachments"][2]["Uri"], "https://example.com/x.ics");
    // An attachment's Id is its index, written as a string: the third attachment is "2".
    EXPECT_EQ(first["Attachments"][2]["Id"], "2");
    EXPECT_EQ(first["Date"], iso_date(*message.date));
    EXPECT_EQ(first["Preview"], make_preview(message.text_body));
    const Json second = item_record(html);
    // The body is cut to the limit by utf8_prefix, then a line with an ellipsis paragraph is
    // added; the source here is the limit plus 7 bytes.
    EXPECT_EQ(second["Body"], utf8_prefix(html.html_body, kRecordBodyLimit) + "\n<p>[\u2026]</p>");
    const Json third = item_record(event);
    EXPECT_EQ(third["AllDay"], true);
    EXPECT_EQ(third["Organizer"]["Email"], "org@example.com");
    // An attendee without a name keeps Name as an empty string, not left out.
    EXPECT_EQ(third["Attendees"][1]["Name"], "");
    for (const char* key : {"Start", "End", "Location", "Uid", "Recurrence", "RecurrenceId", "Status"}) EXPECT_TRUE(third.contains(key)) << key;
    const Json fourth = item_record(bare_event);
    // A calendar item with nothing set still has AllDay, false, and its kind as Type.
    EXPECT_EQ(fourth["AllDay"], false);
    EXPECT_EQ(fourth["Type"], "Todo");
    for (const char* key : {"Start", "End", "Location", "Uid", "Organizer", "Preview"}) EXPECT_FALSE(fourth.contains(key)) << key;
}

}  // namespace
}  // namespace vanta::test
