// Memory of runs on one large message: a few times the message, never one copy of it per step on
// the way (the scanner's buffer, a copy for the worker, the decoded body, its JSON, the file).
#include <gtest/gtest.h>

#include <fstream>

#include "common/sanitizer.hpp"
#include "engine_runner.hpp"
#include "model/records.hpp"
#include "text/text.hpp"

namespace vanta::test {
namespace {

constexpr std::size_t kMiB = 1 << 20;
// What an engine holds whatever the input: code, libraries, the file windows, output buffers.
constexpr double kFixedMiB = 48;

std::string head(const std::string& subject) {
    return "From sender@example.com Mon Jan  1 00:00:00 2024\nFrom: Sender <sender@example.com>\nTo: r@example.com\n"
           "Subject: " + subject + "\nDate: Mon, 01 Jan 2024 00:00:00 +0000\nMessage-ID: <" + subject + "@example.com>\nMIME-Version: 1.0\n";
}

// A message with a base64 attachment of `size` bytes, in lines of 76.
std::string attachment_message(std::size_t size) {
    std::string bytes = head("attachment") + "Content-Type: multipart/mixed; boundary=\"BB\"\n\n--BB\nContent-Type: text/plain\n\nhello\n";
    bytes += "--BB\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"big.bin\"\n";
    bytes += "Content-Transfer-Encoding: base64\n\n";
    const std::string line = std::string(76, 'Q') + "\n";  // "QQQQ" is 0x41 0x04 0x10 ... as bytes
    bytes.reserve(bytes.size() + size / 57 * line.size() + 64);
    for (std::size_t done = 0; done < size; done += 57) bytes += line;
    return bytes + "--BB--\n\n";
}

// A text message whose body is one line of `size` bytes.
std::string long_line_message(std::size_t size) {
    std::string bytes = head("line") + "Content-Type: text/plain\n\n";
    bytes.reserve(bytes.size() + size + 4);
    for (std::size_t done = 0; done < size; done += 10) bytes += "abcdefghij";
    return bytes + "\n\n";
}

// A message whose header block is `size` bytes of fields that nothing reads.
std::string many_fields_message(std::size_t size) {
    std::string bytes = head("fields");
    const std::string field = "X-Filler: " + std::string(990, 'a') + "\n";
    bytes.reserve(bytes.size() + size + field.size() + 64);
    for (std::size_t done = 0; done < size; done += field.size()) bytes += field;
    return bytes + "Content-Type: text/plain\n\nshort body\n\n";
}

struct MemoryCase {
    const char* item;
    std::vector<std::string> command;  // with FILE and OUT standing for the mailbox and an output folder
    double times;                      // the bound, in sizes of the message beside the fixed part
};

TEST(Memory, OneLargeMessageCostsAFewTimesItsSize) {
    if (tessaline::kAddressSanitizer) GTEST_SKIP() << "memory under AddressSanitizer is its own";
    TempDir dir;
    // The messages are written and let go at once: what this process holds counts in a child's peak.
    std::map<std::string, std::size_t> sizes;
    for (const std::string item : {"attachment", "line", "fields"}) {
        std::string bytes = item == "line"     ? long_line_message(64 * kMiB)
                            : item == "fields" ? many_fields_message(48 * kMiB)
                                               : attachment_message(48 * kMiB);
        write_file(dir.path() / (std::string(item) + ".mbox"), bytes);
        sizes[item] = bytes.size();
    }
    // Before, each of these held the message three to nine times.
    const MemoryCase cases[] = {
        {"line", {"explore", "FILE"}, 0.5},
        // Its peak is 1.5 to 1.76 times, by how the threads meet: 1.75 failed one run in ten.
        {"line", {"extract", "FILE", "0"}, 2},
        {"line", {"convert", "FILE", "EML", "OUT", "all"}, 1.75},
        {"line", {"convert", "FILE", "EMLX", "OUT", "all"}, 1.75},
        {"line", {"convert", "FILE", "CSV", "OUT", "all"}, 1.75},
        // A body is stored as UTF-16 there, twice its UTF-8.
        {"line", {"convert", "FILE", "MSG", "OUT", "all"}, 5},
        {"attachment", {"extract", "FILE", "0"}, 1.5},
        {"attachment", {"extract-attachment", "FILE", "0:0", "0"}, 2.5},
        {"attachment", {"convert", "FILE", "MBOX", "OUT", "all"}, 1.5},
        {"attachment", {"convert", "FILE", "MSG", "OUT", "all"}, 2.5},
        {"fields", {"extract", "FILE", "0"}, 1.75},
        {"fields", {"convert", "FILE", "CSV", "OUT", "all"}, 1.75},
        // The header block is kept there, as UTF-16.
        {"fields", {"convert", "FILE", "MSG", "OUT", "all"}, 4},
    };
    int n = 0;
    for (const MemoryCase& c : cases) {
        const fs::path file = dir.path() / (std::string(c.item) + ".mbox");
        const fs::path out = dir.path() / ("out" + std::to_string(++n));
        std::vector<std::string> args;
        for (const std::string& arg : c.command) args.push_back(arg == "FILE" ? file.string() : arg == "OUT" ? out.string() : arg);
        if (c.command.front() == "convert") args.insert(args.end(), {"--pause-file", (dir.path() / "pause").string()});
        EngineRun run = run_engine_for_peak(args, dir.path() / "data");
        const std::string what = std::string(c.item) + " " + c.command.front() + (c.command.front() == "convert" ? " " + c.command[2] : "");
        ASSERT_EQ(run.exit_code, 0) << what << ": " << run.out.substr(0, 300);
        const double size_mib = static_cast<double>(sizes.at(c.item)) / kMiB;
        const double used_mib = static_cast<double>(run.max_rss_kib) / 1024;
        EXPECT_LE(used_mib, kFixedMiB + c.times * size_mib) << what << ": " << used_mib << " MiB for a message of " << size_mib << " MiB";
    }
}

// Of a header block of many MiB, GMime is given only the fields that are read: the record is the
// one of the same message without the fields nobody reads, wherever the read ones stand among them.
TEST(Memory, ManyFieldsReadAsFew) {
    TempDir dir;
    const std::string filler = "X-Filler: " + std::string(500, 'f') + "\n\tfolded " + std::string(200, 'g') + "\n";
    std::string fillers;
    while (fillers.size() < 3 * kMiB) fillers += filler;
    auto message = [](const std::string& between) {
        return "From sender@example.com Mon Jan  1 00:00:00 2024\nFrom: =?UTF-8?Q?J=C3=B6rg?= <j@example.com>\n" + between +
               "subject: =?UTF-8?B?R3LDvMOfZQ==?=\n =?UTF-8?Q?_und_mehr?=\n" + between + "To: a@example.com,\n b@example.com\nCc: c@example.com\n" +
               "Date: Tue, 02 Jan 2024 10:00:00 +0100\nMessage-ID: <m@example.com>\n" + between +
               "MIME-Version: 1.0\nContent-Type: multipart/mixed;\n boundary=\"BB\"\n" + between +
               "\n--BB\nContent-Type: text/plain; charset=utf-8\n\nGr\xC3\xBC\xC3\x9F\n--BB\nContent-Type: application/pdf\n"
               "Content-Disposition: attachment; filename=\"a.pdf\"\nContent-Transfer-Encoding: base64\n\nJVBERi0=\n--BB--\n\n";
    };
    write_file(dir.path() / "few.mbox", message(""));
    write_file(dir.path() / "many.mbox", message(fillers));
    auto record = [&](const char* name) {
        EngineRun run = run_engine({"extract", (dir.path() / name).string(), "0"}, dir.path() / "data");
        EXPECT_EQ(run.exit_code, 0) << name;
        Json item = run.reply()["Messages"][0];
        item.erase("Size");
        return item;
    };
    Json few = record("few.mbox");
    EXPECT_EQ(few["Subject"], "Gr\u00fc\u00dfe und mehr");
    EXPECT_EQ(few["Attachments"].size(), 1u);
    EXPECT_EQ(record("many.mbox"), few);
}

// A record escapes only the start of a long text body; what it shows is what escaping all of it
// and cutting gave: the same bytes, cut at the same character, marked the same way.
TEST(Memory, RecordOfALongBodyIsCutAsBefore) {
    struct Body {
        const char* name;
        std::string text, html;
    };
    const std::size_t limit = kRecordBodyLimit;
    const std::string euro = "\xE2\x82\xAC";
    const Body bodies[] = {
        {"short text", "a < b & c", ""},
        {"text just under the limit once escaped", std::string(limit - 60, 'x') + "<>", ""},
        {"text of the limit", std::string(limit, 'y'), ""},
        {"long text of escapes", std::string(limit + 10, '<'), ""},
        {"a character across the cut", std::string(limit - 36, 'z') + euro + euro + std::string(100, 'z'), ""},
        {"text cut inside a character", std::string(limit - 1, 'q') + euro + "tail", ""},
        {"long HTML", "", "<p>" + std::string(limit, 'h') + "</p>"},
        {"HTML of the limit", "", std::string(limit, 'h')},
        {"HTML beside a text", "plain", "<b>bold</b>"},
    };
    for (const Body& body : bodies) {
        Item item;
        item.text_body = body.text;
        item.html_body = body.html;
        std::string want = body_html(item);
        if (want.size() > limit) want = utf8_prefix(want, limit) + "\n<p>[\u2026]</p>";
        Json record = item_record(item);
        EXPECT_EQ(record.value("Body", std::string()), want) << body.name;
        EXPECT_EQ(record.value("Preview", std::string()), make_preview(body_text(item))) << body.name;
    }
}

}  // namespace
}  // namespace vanta::test
