// Conversions and merges, run for real: round trips, options, hostile names.
#include <gtest/gtest.h>
#include <libical/ical.h>

#include <algorithm>
#include <set>

#include "engine_runner.hpp"
#include "text/text.hpp"

namespace vanta::test {
namespace {

class Convert : public ::testing::Test {
protected:
    // Converts the whole input ("all") into `out` with a pause file under the data directory.
    // `want_exit` lets a test expect a non-zero exit. The check is EXPECT, not ASSERT, so the
    // reply is still returned for further checks.
    Json convert(const fs::path& input, const std::string& format, std::vector<std::string> flags = {}, int want_exit = 0) {
        std::vector<std::string> args = {"convert", input.string(), format, out.string(), "all", "--pause-file", (data / "pause").string()};
        args.insert(args.end(), flags.begin(), flags.end());
        EngineRun run = run_engine(args, data.path());
        EXPECT_EQ(run.exit_code, want_exit) << format << " " << input << "\n" << run.out;
        return run.reply();
    }
    // Folder "0" is the top folder of a single mailbox or calendar file.
    Json extract(const fs::path& input, const std::string& folder = "0") {
        return run_engine({"extract", input.string(), folder}, data.path()).reply();
    }
    // Sorted by path, so callers get a stable order across runs.
    std::vector<fs::path> files_under(const fs::path& root) {
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        return files;
    }
    TempDir data;
    // Built from `data`, which must stay declared above so it is constructed first.
    fs::path out = data / "out";
};

// The messages of an mbox as the scanner sees them, through the engine: subject and size.
std::vector<std::pair<std::string, long>> summary(const Json& extracted) {
    // Subject and size per message leave out Ids, so extracts of two different files can be
    // compared.
    std::vector<std::pair<std::string, long>> items;
    for (const Json& m : extracted["Messages"]) items.emplace_back(m["Subject"], m["Size"].get<long>());
    return items;
}

TEST_F(Convert, MboxToMboxGivesBackTheSameBytes) {
    // `write_generated_mbox` returns the bytes it wrote, which are kept for the byte-for-byte
    // comparison.
    std::string original = write_generated_mbox(data / "gen.mbox", 40);
    Json reply = convert(data / "gen.mbox", "MBOX");
    EXPECT_EQ(reply["Success"], true);
    EXPECT_EQ(reply["TotalConverted"], 40);
    ASSERT_EQ(reply["ConvertedFiles"].size(), 1u);
    // `EXPECT_TRUE` on `==` prints no dump of both files when they differ.
    EXPECT_TRUE(read_file(reply["ConvertedFiles"][0].get<std::string>()) == original);
}

TEST_F(Convert, MboxToEmlKeepsEachMessagesBytes) {
    Json reply = convert(fixture("mixed.mbox"), "EML");
    ASSERT_EQ(reply["ConvertedFiles"].size(), 4u);
    // The files joined back into an mbox with the original separators and the mboxo quoting of
    // bare "From " lines are the original file, but for the one unquoted "From " body line of the
    // last message, which a writer must quote. A ">>From " line is text and stays.
    std::string original = read_file(fixture("mixed.mbox"));
    std::vector<std::string> separators;
    // Collects each line that starts after a newline with "From ". Only lines containing " 2024"
    // are taken as separators, so body lines such as "From the desk of Erin" are skipped.
    for (std::size_t at = 0; (at = original.find("\nFrom ", at)) != std::string::npos; ++at) {
        std::string line = original.substr(at + 1, original.find('\n', at + 1) - at - 1);
        if (line.find(" 2024") != std::string::npos) separators.push_back(line);
    }
    // The file's first line is the first separator, since no newline comes before it.
    separators.insert(separators.begin(), original.substr(0, original.find('\n')));
    ASSERT_EQ(separators.size(), 4u);
    std::string rebuilt;
    // Sorted file names give the messages in mailbox order, matched by index to the separators.
    std::vector<fs::path> emls = files_under(out);
    ASSERT_EQ(emls.size(), 4u);
    for (std::size_t i = 0; i < emls.size(); ++i) {
        std::string message = read_file(emls[i]);
        rebuilt += separators[i] + "\n";
        for (std::size_t at = 0; at < message.size();) {
            std::size_t stop = message.find('\n', at);
            std::string line = message.substr(at, stop - at + 1);
            // Bare "From " lines are quoted again with ">" as the mailbox stored them. In the
            // fourth message (i == 3) the line was unquoted in the file, so it is left as is.
            if (line.compare(0, 5, "From ") == 0 && i != 3) line = ">" + line;
            rebuilt += line;
            at = stop + 1;
        }
        // A blank line closes each message before the next separator.
        rebuilt += "\n";
    }
    EXPECT_EQ(rebuilt, original);
}

TEST_F(Convert, MboxToMboxKeepsEveryMessageOfATree) {
    Json reply = convert(fixture("Tree"), "MBOX");
    EXPECT_EQ(reply["TotalConverted"], 6);
    ASSERT_EQ(reply["ConvertedFiles"].size(), 3u);
    // The first converted file is the top of the written tree. Its sub-folders are read back
    // through explore.
    fs::path top = reply["ConvertedFiles"][0].get<std::string>();
    Json explored = run_engine({"explore", top.string()}, data.path()).reply();
    EXPECT_EQ(explored["TotalItems"], 6) << "the written tree reads back as the same folders";
    EXPECT_EQ(explored["Folders"][0]["SubFolders"][0]["DisplayName"], "Work");
    EXPECT_EQ(explored["Folders"][0]["SubFolders"][0]["SubFolders"][0]["ContentCount"], 3);
    // The same folder id is extracted from the written tree and from the fixture, and their
    // subjects and sizes must agree.
    EXPECT_EQ(summary(extract(top, "0.1.1")), summary(extract(fixture("Tree"), "0.1.1")));
}

TEST_F(Convert, CalendarToIcsKeepsEveryComponent) {
    Json reply = convert(fixture("calendar.ics"), "ICS");
    ASSERT_EQ(reply["ConvertedFiles"].size(), 1u);
    std::string written = read_file(reply["ConvertedFiles"][0].get<std::string>());
    icalcomponent* calendar = icalparser_parse_string(written.c_str());
    ASSERT_NE(calendar, nullptr);
    // A multiset, because the weekly stand-up UID appears twice: once for the series and once for
    // its override.
    std::multiset<std::string> uids;
    int zones = 0;
    for (icalcomponent* c = icalcomponent_get_first_component(calendar, ICAL_ANY_COMPONENT); c != nullptr;
         c = icalcomponent_get_next_component(calendar, ICAL_ANY_COMPONENT)) {
        // The one VTIMEZONE has no UID, so it is counted instead of being added to the set.
        if (icalcomponent_isa(c) == ICAL_VTIMEZONE_COMPONENT) ++zones;
        else uids.insert(icalcomponent_get_uid(c));
    }
    // The parsed tree is freed before the checks, which only use the copied UIDs and the count.
    icalcomponent_free(calendar);
    EXPECT_EQ(zones, 1);
    EXPECT_EQ(uids, (std::multiset<std::string>{"weekly-standup@example.com", "weekly-standup@example.com", "holiday@example.com",
                                                "review@example.com", "todo-1@example.com", "journal-1@example.com"}));
    // The inline agenda attachment is still written in the ICS output as an ATTACH with its media
    // type.
    EXPECT_NE(written.find("ATTACH;FMTTYPE=text/plain"), std::string::npos);
    EXPECT_EQ(summary(extract(reply["ConvertedFiles"][0].get<std::string>())), summary(extract(fixture("calendar.ics"))));
}

TEST_F(Convert, CalendarToMailGivesOneMessagePerComponent) {
    Json reply = convert(fixture("calendar.ics"), "MBOX");
    fs::path mbox = reply["ConvertedFiles"][0].get<std::string>();
    Json messages = extract(mbox)["Messages"];
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[0]["Subject"], "Weekly stand-up");
    EXPECT_EQ(messages[0]["From"], "Alice Example <alice@example.com>");
    bool invite = false;
    // At least one attachment of the first message must be a text/calendar invite.
    for (const Json& a : messages[0]["Attachments"]) invite = invite || a["MediaType"] == "text/calendar";
    EXPECT_TRUE(invite);
    std::vector<std::string> names;
    for (const Json& a : messages[3]["Attachments"]) names.push_back(a["FileName"]);
    // The review has an inline file and a link. Only the inline file becomes an attachment next to
    // the invite.
    EXPECT_EQ(names, (std::vector<std::string>{"invite.ics", "agenda.txt"})) << "the inline attachment travels, the link stays in the invite";
}

TEST_F(Convert, EveryFormatWritesRealFiles) {
    struct Case {
        const char* format;
        const char* input;
        std::size_t files;
        std::string magic;
    };
    // File counts per format: 4 EML for 4 messages, 5 HTML for 4 pages plus an index, and 6 PDF
    // for 6 calendar components. EMLX has an empty magic prefix, so only the size check applies to
    // it.
    const Case cases[] = {
        {"EML", "mixed.mbox", 4, "From: "},
        {"EMLX", "mixed.mbox", 4, ""},
        {"CSV", "calendar.ics", 1, "Folder,Type,Subject"},
        {"HTML", "mixed.mbox", 5, "<!DOCTYPE html>"},
        {"PDF", "calendar.ics", 6, "%PDF-"},
        {"PNG", "mixed.mbox", 4, "\x89PNG"},
    };
    for (const Case& c : cases) {
        // Cleared so each format's files are counted alone.
        fs::remove_all(out);
        Json reply = convert(fixture(c.input), c.format);
        EXPECT_EQ(reply["Success"], true) << c.format;
        ASSERT_EQ(reply["ConvertedFiles"].size(), c.files) << c.format;
        for (const Json& file : reply["ConvertedFiles"]) {
            std::string bytes = read_file(file.get<std::string>());
            EXPECT_GT(bytes.size(), 40u) << file;
            // Comparing zero characters always yields 0, so an empty magic always passes.
            EXPECT_EQ(bytes.compare(0, c.magic.size(), c.magic), 0) << file;
        }
    }
}

TEST_F(Convert, SinglePdfPerFolderMakesOneDocumentForEachFolder) {
    // Three folders with 6 messages in all give one PDF per folder, each named after its folder.
    Json reply = convert(fixture("Tree"), "PDF", {"--create-single-pdf-per-folder", "true"});
    EXPECT_EQ(reply["TotalConverted"], 6);
    ASSERT_EQ(reply["ConvertedFiles"].size(), 3u);
    for (const Json& file : reply["ConvertedFiles"]) {
        std::string pdf = read_file(file.get<std::string>());
        EXPECT_EQ(pdf.compare(0, 5, "%PDF-"), 0) << file;
    }
    EXPECT_TRUE(fs::exists(out / "Tree" / "Work" / "Deep" / "Deep.pdf"));
}

// A CR inside a subject ("=0D" in an encoded word) reaches XML and HTML readers as a CR: the
// EMLX plist as Python's plistlib reads it; the HTML page's title, heading and sender, and the
// index's row, as a browser's parser (html5lib) does.
TEST_F(Convert, ACarriageReturnInASubjectReachesXmlAndHtmlReadersAsOne) {
    // "=0D" in a Q-encoded word decodes to a carriage return, both in the sender's name and in the
    // subject.
    write_file(data / "cr.mbox",
               "From a@example.com Mon Jan  1 10:00:00 2024\nFrom: =?utf-8?q?Ann=0DLee?= <a@example.com>\n"
               "Subject: =?utf-8?q?line_one=0Dline_two?=\n\nbody\n");
    std::string emlx = convert(data / "cr.mbox", "EMLX")["ConvertedFiles"][0];
    std::string page, index;
    Json html = convert(data / "cr.mbox", "HTML");
    for (const Json& file : html["ConvertedFiles"]) {
        (fs::path(file.get<std::string>()).filename() != "index.html" ? page : index) = file;
    }
    ASSERT_FALSE(page.empty());
    ASSERT_FALSE(index.empty());
    // The script finds the EMLX plist by skipping the decimal length on the first line plus that
    // many message bytes. It prints with `repr`, so a CR shows as "\r".
    write_file(data / "judge.py",
               "import sys, plistlib, html5lib\n"
               "emlx = open(sys.argv[1], 'rb').read()\n"
               "n = emlx.index(b'\\n')\n"
               "print(repr(plistlib.loads(emlx[n + 1 + int(emlx[:n]):])['subject']))\n"
               "page = html5lib.parse(open(sys.argv[2], 'rb').read(), namespaceHTMLElements=False)\n"
               "print(repr(page.find('.//title').text), repr(page.find('.//h1').text), repr(page.find('.//td').text))\n"
               "index = html5lib.parse(open(sys.argv[3], 'rb').read(), namespaceHTMLElements=False)\n"
               "print(repr(index.find('.//tbody//a').text), repr(index.findall('.//tbody//td')[1].text))\n");
    // Paths are wrapped in single quotes for the shell. stderr is merged so a Python error shows
    // up in `said`.
    std::string command = "/usr/bin/python3 '" + (data / "judge.py").string() + "' '" + emlx + "' '" + page + "' '" + index + "' 2>&1";
    std::string said;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) said.append(buffer, n);
        // A non-zero exit from the script fails the test, and its output is shown.
        EXPECT_EQ(pclose(pipe), 0) << said << " (python3-html5lib is installed by scripts/install-deps.sh)";
    }
    // The C++ text "\\r" is the two characters Python's `repr` prints for a CR. Each reader must
    // see a CR, not a space or an entity.
    EXPECT_EQ(said,
              "'line one\\rline two'\n'line one\\rline two' 'line one\\rline two' 'Ann\\rLee <a@example.com>'\n"
              "'line one\\rline two' 'Ann\\rLee <a@example.com>'\n");
}

// No depth limit on folders: a tree 30 levels deep converts whole and explores whole.
TEST_F(Convert, ADeepFolderTreeConvertsWhole) {
    fs::path file = data / "Deep" / "Top";
    const int kLevels = 30;
    // Writes 31 mailboxes. Each level's child goes into a ".sbd" folder beside it, for example
    // Top, Top.sbd/L1, Top.sbd/L1.sbd/L2 and on to L30.
    for (int level = 0; level <= kLevels; ++level) {
        write_file(file, "From a@example.com Mon Jan  1 10:00:00 2024\nSubject: level " + std::to_string(level) + "\n\nbody\n");
        file = fs::path(file.string() + ".sbd") / ("L" + std::to_string(level + 1));
    }
    Json reply = convert(data / "Deep" / "Top", "EML");
    // One message per level: 31 items and 31 EML files.
    EXPECT_EQ(reply["TotalConverted"], kLevels + 1);
    EXPECT_EQ(files_under(out).size(), static_cast<std::size_t>(kLevels + 1));
    Json folder = run_engine({"explore", (data / "Deep" / "Top").string()}, data.path()).reply()["Folders"][0];
    int depth = 0;
    while (!folder["SubFolders"].empty()) folder = folder["SubFolders"][0], ++depth;
    EXPECT_EQ(depth, kLevels);
}

TEST_F(Convert, EmlxCarriesTheMessageLength) {
    Json reply = convert(fixture("mixed.mbox"), "EMLX");
    std::string emlx = read_file(reply["ConvertedFiles"][0].get<std::string>());
    std::size_t newline = emlx.find('\n');
    // The EMLX first line is the message's byte count in decimal.
    std::size_t length = std::stoul(emlx.substr(0, newline));
    // Right after that many bytes the XML plist must begin.
    EXPECT_EQ(emlx.compare(newline + 1 + length, 5, "<?xml"), 0);
}

// RFC 4180 reading, enough for the test: quoted fields with doubled quotes and line breaks.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
    // Starts with one open row. Each unquoted CRLF closes it and opens the next.
    std::vector<std::vector<std::string>> rows(1);
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            // Inside quotes, a doubled quote stands for one quote and a single quote ends the
            // field. Commas and line breaks stay as text.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += '"', ++i;
            else if (c == '"') quoted = false;
            else field += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().push_back(field), field.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            rows.back().push_back(field), field.clear();
            rows.emplace_back();
            ++i;
        } else {
            field += c;
        }
    }
    // A file ending in CRLF leaves an empty last row, which is dropped. For example `a,"b""c"\r\n`
    // gives one row: a, b"c.
    if (rows.back().empty()) rows.pop_back();
    return rows;
}

TEST_F(Convert, CsvHasOneRowPerItemInRfc4180) {
    Json reply = convert(fixture("mixed.mbox"), "CSV");
    auto rows = parse_csv(read_file(reply["ConvertedFiles"][0].get<std::string>()));
    // One header row plus four messages. Every row must have as many fields as the header.
    ASSERT_EQ(rows.size(), 5u);
    for (const auto& row : rows) EXPECT_EQ(row.size(), rows[0].size());
    EXPECT_EQ(rows[2][2], "Rates \u20ac and a picture");
    // The second message's two attachment names are joined with "; " in one field.
    EXPECT_EQ(rows[2][11], "\u20ac rates 2024.pdf; Bild \u00fcbersicht.png");
    // The body keeps its line breaks and its ">>From" text line within one quoted field.
    EXPECT_NE(rows[1][13].find("\n>>From there"), std::string::npos) << "a body with line breaks stays one field";
}

TEST_F(Convert, HtmlShowsBodiesWithoutLettingThemRun) {
    Json reply = convert(fixture("mixed.mbox"), "HTML");
    for (const Json& file : reply["ConvertedFiles"]) {
        std::string page = read_file(file.get<std::string>());
        // Each page forbids every source through its Content-Security-Policy and contains no
        // script element.
        EXPECT_NE(page.find("Content-Security-Policy\" content=\"default-src 'none'"), std::string::npos) << file;
        EXPECT_EQ(page.find("<script"), std::string::npos) << file;
    }
    std::string index = read_file(out / "mixed" / "index.html");
    // The index link to the third message is its UTF-8 name percent-encoded: "ü" is %C3%BC and a
    // space is %20.
    EXPECT_NE(index.find("href=\"00003_Gr%C3%BC%C3%9Fe%20aus%20K%C3%B6ln.html\""), std::string::npos);
    std::string html_mail = read_file(out / "mixed" / "00003_Grüße aus Köln.html");
    // An HTML body is shown in an iframe whose sandbox attribute is empty, which gives it no
    // permissions.
    EXPECT_NE(html_mail.find("<iframe class=\"body\" sandbox=\"\""), std::string::npos);
}

TEST_F(Convert, HostileAttachmentNamesStayInsideTheOutputFolder) {
    // Nine names: parent traversal, an absolute path, backslash traversal, "..", a hidden name, a
    // reserved device name, nested slashes, an empty name and one ordinary name.
    const char* names[] = {"../../escape.txt", "/etc/passwd", "..\\..\\win.ini", "..", ".hidden", "CON", "a/b/c.txt", "", "report.pdf"};
    std::string mbox =
        "From a@example.com Mon Jan  1 10:00:00 2024\nFrom: a@example.com\nSubject: ../../Subject/with\\slashes\n"
        "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"B\"\n\n--B\nContent-Type: text/plain\n\nhi\n";
    for (const char* name : names) {
        mbox += std::string("--B\nContent-Type: text/plain\nContent-Disposition: attachment; filename=\"") + name + "\"\n\nx\n";
    }
    mbox += "--B--\n\n";
    write_file(data / "in" / "hostile.mbox", mbox);
    for (const char* format : {"HTML", "EML"}) {
        fs::remove_all(out);
        // Attachments are saved as separate files, so every hostile name becomes a file name.
        Json reply = convert(data / "in" / "hostile.mbox", format, {"--save-attachments-separately", "true", "--include-attachments", "true"});
        // All nine are saved, the empty and ".." names included.
        EXPECT_EQ(reply["AttachmentsSaved"], 9) << format;
        std::size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
            // `weakly_canonical` resolves ".." parts, so an escaped file is seen at its real
            // location.
            fs::path where = fs::weakly_canonical(entry.path());
            auto under = [&](const fs::path& dir) { return where.string().rfind(fs::weakly_canonical(dir).string(), 0) == 0; };
            // Only the output folder, the engine's log folder and the input folder may hold
            // entries. A string prefix test decides "under".
            if (under(out) || under(data / "Quillane") || under(data / "in")) {
                files += entry.is_regular_file();
                continue;
            }
            ADD_FAILURE() << format << ": written outside the output folder: " << where;
        }
        EXPECT_GE(files, 9u);
        EXPECT_FALSE(fs::exists(data / "escape.txt"));
    }
}

TEST_F(Convert, DateFilterKeepsOnlyItemsInTheRange) {
    struct Case {
        const char* input;
        const char* start;
        const char* end;
        int kept;
    };
    // An empty start or end date leaves that side of the range open.
    const Case cases[] = {
        // The weekly stand-up repeats into March, so it is in; the override of 15 January is not.
        {"calendar.ics", "2024-03-01", "2024-03-31", 1},
        {"calendar.ics", "2024-05-01", "2024-05-01", 1},
        {"calendar.ics", "2024-01-01", "2024-12-31", 6},
        {"mixed.mbox", "2024-02-01", "2024-03-31", 2},
        {"mixed.mbox", "", "2024-01-31", 1},
        {"mixed.mbox", "2025-01-01", "", 0},
    };
    for (const Case& c : cases) {
        fs::remove_all(out);
        Json reply = convert(fixture(c.input), "CSV", {"--date-filter-enabled", "true", "--start-date", c.start, "--end-date", c.end});
        EXPECT_EQ(reply["TotalConverted"], c.kept) << c.input << " " << c.start << ".." << c.end;
    }
    fs::remove_all(out);
    // With the filter off, the dates are ignored and all 4 messages are converted.
    Json off = convert(fixture("mixed.mbox"), "CSV", {"--date-filter-enabled", "false", "--start-date", "2025-01-01", "--end-date", ""});
    EXPECT_EQ(off["TotalConverted"], 4) << "dates without the filter turned on change nothing";
}

TEST_F(Convert, NothingInTheChosenDatesIsAResultAndLeavesNothing) {
    struct Case {
        const char* input;
        const char* format;
        const char* message;
    };
    const Case cases[] = {
        {"calendar.ics", "ICS", "No events in the chosen dates"}, {"calendar.ics", "PDF", "No events in the chosen dates"},
        {"calendar.ics", "EML", "No events in the chosen dates"}, {"calendar.ics", "CSV", "No events in the chosen dates"},
        {"google-export.ics", "MBOX", "No events in the chosen dates"}, {"mixed.mbox", "MBOX", "No messages in the chosen dates"},
        {"mixed.mbox", "EML", "No messages in the chosen dates"}, {"Tree", "HTML", "No messages in the chosen dates"},
        {"mixed.mbox", "PST", "No messages in the chosen dates"},
    };
    for (const Case& c : cases) {
        fs::remove_all(out);
        // Every case uses only 1990 dates, so no item of any fixture falls in range.
        Json reply = convert(fixture(c.input), c.format,
                             {"--date-filter-enabled", "true", "--start-date", "1990-01-01", "--end-date", "1990-12-31", "--save-attachments-separately", "true"});
        const std::string name = std::string(c.input) + " to " + c.format;
        EXPECT_EQ(reply["Success"], true) << name << reply.dump();
        EXPECT_EQ(reply["NothingInRange"], true) << name;
        EXPECT_EQ(reply["TotalConverted"], 0) << name;
        // The message reads "events" for a calendar input and "messages" for a mailbox, whatever
        // the output format.
        EXPECT_EQ(reply["Message"], c.message) << name;
        EXPECT_FALSE(reply.contains("Error")) << name;
        EXPECT_TRUE(reply["ConvertedFiles"].empty()) << name;
        EXPECT_EQ(reply["OutputPath"], "") << name;
        EXPECT_EQ(reply["AttachmentsPath"], "") << name;
        // The output folder the user chose stays; nothing is left in it.
        EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << name << ": " << (fs::exists(out) ? fs::begin(fs::directory_iterator(out))->path().string() : "");
    }
}

TEST_F(Convert, LinesLibicalCannotReadDoNotFailACalendar) {
    // Google's empty DESCRIPTION and LOCATION and an unknown CATEGORY are legal; the broken
    // ORGANIZER line is told, but every event is written.
    std::string text = read_file(fixture("google-export.ics"));
    struct Case {
        const char* name;
        std::string text;
        std::size_t errors;
    };
    const Case cases[] = {
        {"legal lines only", text, 0},
        {"one broken line", text.insert(text.find("SUMMARY: Erica"), "ORGANIZER=\"mailto:erica@example.com\"\r\n"), 1},
    };
    for (const Case& c : cases) {
        write_file(data / "in.ics", c.text);
        for (const char* format : {"PDF", "CSV"}) {
            fs::remove_all(out);
            Json reply = convert(data / "in.ics", format);
            EXPECT_EQ(reply["Success"], true) << c.name << " " << format << reply.dump();
            // A line that cannot be parsed is reported in Errors but does not make the result
            // partial. Both events are still written.
            EXPECT_EQ(reply["PartialSuccess"], false) << c.name << " " << format;
            EXPECT_EQ(reply["TotalConverted"], 2) << c.name << " " << format;
            ASSERT_EQ(reply["Errors"].size(), c.errors) << c.name << " " << format << reply.dump();
            if (c.errors > 0) {
                // The error names the line number of the inserted line in the calendar.
                EXPECT_EQ(reply["Errors"][0].get<std::string>().rfind("Line 49: ", 0), 0u) << reply["Errors"][0];
            }
        }
    }
}

TEST_F(Convert, AttachmentsOffLeavesThemOut) {
    Json reply = convert(fixture("mixed.mbox"), "MBOX", {"--include-attachments", "false"});
    Json messages = extract(reply["ConvertedFiles"][0].get<std::string>())["Messages"];
    ASSERT_EQ(messages.size(), 4u);
    // With attachments off, the second message keeps its text body but has no attachments.
    EXPECT_EQ(messages[1]["Attachments"].size(), 0u);
    EXPECT_EQ(messages[1]["Preview"], "Gr\u00fc\u00dfe, see the rates.");
}

TEST_F(Convert, DuplicatesCanBeLeftOut) {
    std::string once = read_file(fixture("mixed.mbox"));
    // Each message appears twice, Message-ID or not.
    write_file(data / "twice.mbox", once + once);
    Json kept = convert(data / "twice.mbox", "CSV");
    EXPECT_EQ(kept["TotalConverted"], 8);
    fs::remove_all(out);
    Json deduped = convert(data / "twice.mbox", "CSV", {"--remove-duplicate-messages", "true"});
    // Message 2 has no Message-ID, so its copy must be found by comparing content.
    EXPECT_EQ(deduped["TotalConverted"], 4) << "the message without a Message-ID is matched by its content";
    EXPECT_EQ(deduped["SkippedDuplicates"], 4);
}

TEST_F(Convert, OneMessageByItsId) {
    Json messages = extract(fixture("mixed.mbox"))["Messages"];
    // A message's Id in place of "all" converts only that message.
    std::vector<std::string> args = {"convert", fixture("mixed.mbox").string(), "EML", out.string(), messages[2]["Id"], "--pause-file",
                                     "p"};
    Json reply = run_engine(args, data.path()).reply();
    EXPECT_EQ(reply["TotalConverted"], 1);
    ASSERT_EQ(reply["ConvertedFiles"].size(), 1u);
    // The EML file's name comes from the message's subject.
    EXPECT_NE(reply["ConvertedFiles"][0].get<std::string>().find("Grüße aus Köln"), std::string::npos);
}

TEST_F(Convert, ASecondRunNeverOverwritesTheFirst) {
    Json first = convert(fixture("mixed.mbox"), "MBOX");
    Json second = convert(fixture("mixed.mbox"), "MBOX");
    // A second run into the same folder gets a new output path, and its bytes equal the first's.
    EXPECT_NE(first["ConvertedFiles"][0], second["ConvertedFiles"][0]);
    EXPECT_EQ(read_file(first["ConvertedFiles"][0].get<std::string>()), read_file(second["ConvertedFiles"][0].get<std::string>()));
}

// Each export of one file into one folder gets its own output, numbered after the whole name
// (dots in a file's stem are no extension), and the reply names the output it made.
TEST_F(Convert, RepeatedExportsAreNumberedAfterTheWholeNameAndTheReplyNamesThem) {
    // The dots in the stem must not be read as an extension when numbering outputs.
    fs::path input = data / "npm-mailparser-0.6.2-eml.mbox";
    write_generated_mbox(input, 3);
    struct Case {
        const char* format;
        std::vector<std::string> want;  // the outputs of three runs, in order
    };
    const Case cases[] = {
        {"EML", {"npm-mailparser-0.6.2-eml", "npm-mailparser-0.6.2-eml (2)", "npm-mailparser-0.6.2-eml (3)"}},
        {"CSV", {"npm-mailparser-0.6.2-eml.csv", "npm-mailparser-0.6.2-eml (2).csv", "npm-mailparser-0.6.2-eml (3).csv"}},
        {"MBOX", {"npm-mailparser-0.6.2-eml.mbox", "npm-mailparser-0.6.2-eml (2).mbox", "npm-mailparser-0.6.2-eml (3).mbox"}},
    };
    for (const Case& c : cases) {
        // Changing the member `out` redirects `convert`, giving each format its own folder.
        out = data / ("out-" + std::string(c.format));
        for (const std::string& name : c.want) {
            Json reply = convert(input, c.format);
            // Runs two and three get " (2)" and " (3)" after the whole stem, before any extension
            // the format adds.
            EXPECT_EQ(reply["OutputPath"], (out / name).string()) << c.format;
            EXPECT_TRUE(fs::exists(out / name)) << c.format << " " << name;
        }
    }
    // A run stopped and then started afresh names its own new folder, not the stopped one's.
    out = data / "out-fresh";
    ASSERT_TRUE(stop_at_first_checkpoint({"convert", input.string(), "EML", out.string(), "all", "--pause-file", (data / "pause").string()},
                                         data / "pause", data.path()));
    // Resume is off, so the stopped run's folder is left alone and a new numbered one is made.
    Json fresh = convert(input, "EML", {"--resume", "false"});
    EXPECT_EQ(fresh["OutputPath"], (out / "npm-mailparser-0.6.2-eml (2)").string());
    EXPECT_EQ(files_under(out / "npm-mailparser-0.6.2-eml (2)").size(), 3u);
}

// Paths and folder names are bytes, not always UTF-8 (a Latin-1 file system, a mailbox made
// elsewhere). They reach the checkpoint whole and the run goes on; a resume finds its own output.
TEST_F(Convert, BytesThatAreNotUtf8InPathsAndFolderNamesAreKept) {
    // Latin-1 names: "Postfächer" with a sub-folder "Entwürfe".
    const fs::path tree = data / "Postf\xe4" "cher";
    fs::copy_file(fixture("mixed.mbox"), tree);
    fs::create_directories(data / "Postf\xe4" "cher.sbd");
    fs::copy_file(fixture("lengths.mbox"), data / "Postf\xe4" "cher.sbd" / "Entw\xfc" "rfe");
    struct Case {
        const char* format;
        fs::path input;
        int items;
    };
    // Each tree case has 6 items: 4 from the mixed mailbox and 2 from its Latin-1-named
    // sub-folder.
    const Case cases[] = {
        {"EML", tree, 6}, {"MBOX", tree, 6}, {"CSV", tree, 6}, {"HTML", tree, 6}, {"MSG", tree, 6}, {"PST", tree, 6}, {"ICS", fixture("calendar.ics"), 6},
    };
    for (const Case& c : cases) {
        // The output folder's own name also holds bytes that are not valid UTF-8.
        out = data / ("out \xe9\xff " + std::string(c.format));
        Json reply = convert(c.input, c.format);
        EXPECT_EQ(reply["Success"], true) << c.format << " " << reply.dump();
        EXPECT_EQ(reply["TotalConverted"], c.items) << c.format;
        std::size_t parts = 0, files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(out)) {
            files += entry.is_regular_file();
            // Leftover ".part" files would mean an unfinished write was left in the output.
            parts += entry.path().extension() == ".part";
        }
        EXPECT_GT(files, 0u) << c.format;
        EXPECT_EQ(parts, 0u) << c.format;
    }

    // Stopped at its first checkpoint and resumed: the same folder, each message once.
    out = data / "out \xe9\xff resumed";
    ASSERT_TRUE(stop_at_first_checkpoint({"convert", tree.string(), "EML", out.string(), "all", "--pause-file", (data / "pause").string()},
                                         data / "pause", data.path()));
    // The resume must find the stopped run's folder, under a name that is not UTF-8, rather than
    // open a " (2)" folder.
    Json resumed = convert(tree, "EML", {"--resume", "true"});
    EXPECT_EQ(resumed["TotalConverted"], 6);
    EXPECT_FALSE(fs::exists(out / ("Postf\xe4" "cher (2)")));
    // Six files: the messages done before the stop are not written again.
    EXPECT_EQ(files_under(out).size(), 6u);
}

TEST_F(Convert, MergeJoinsCalendarsInInputOrder) {
    fs::path merged = out / "merged.mbox";
    // The merged messages follow the input order: second.ics first, then calendar.ics.
    EngineRun run = run_engine({"merge", merged.string(), fixture("second.ics").string(), fixture("calendar.ics").string()}, data.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // 1 event from second.ics plus 6 components from calendar.ics.
    EXPECT_EQ(run.reply()["TotalMerged"], 7);
    Json messages = extract(merged)["Messages"];
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_EQ(messages[0]["Subject"], "Year-end party");
    EXPECT_EQ(messages[1]["Subject"], "Weekly stand-up");
    EXPECT_EQ(messages[6]["Subject"], "Notes of the kick-off");
}

TEST_F(Convert, MergeWithABadInputFailsAndWritesNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> inputs;
    };
    const Case cases[] = {
        {"missing input", {fixture("calendar.ics").string(), fixture("gone.ics").string()}},
        {"not a calendar", {fixture("calendar.ics").string(), fixture("not-a-calendar.ics").string()}},
        {"no inputs", {}},
    };
    // Each case must fail before writing: the error goes to stderr and nothing to stdout.
    for (const Case& c : cases) {
        fs::path merged = out / "merged.mbox";
        std::vector<std::string> args = {"merge", merged.string()};
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        EngineRun run = run_engine(args, data.path());
        EXPECT_NE(run.exit_code, 0) << c.name;
        EXPECT_NE(run.err.find("Merge failed: "), std::string::npos) << c.name;
        EXPECT_TRUE(run.out.empty()) << c.name;
        EXPECT_FALSE(fs::exists(merged)) << c.name;
        // `out` may not have been created. If it was, it must be empty.
        if (fs::exists(out)) {
            EXPECT_TRUE(fs::is_empty(out)) << c.name;
        }
    }
}

}  // namespace
}  // namespace vanta::test
