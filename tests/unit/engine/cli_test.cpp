// The engine's command lines and replies, run for real on the fixtures.
#include <gtest/gtest.h>

#include "engine_runner.hpp"
#include "text/text.hpp"

namespace vanta::test {
namespace {

using namespace std::chrono_literals;

class EngineCli : public ::testing::Test {
protected:
    // Each test gets its own temporary directory from `data`, and every engine run gets its path.
    // Later tests look under it for the engine's log files and for anything a run wrote.
    EngineRun run(const std::vector<std::string>& args, const std::string& input = "") { return run_engine(args, data.path(), input); }
    TempDir data;
};

// Walks a folder tree depth first and returns how many folders it holds, nested ones included.
// Each folder's ContentCount is added into `items`, so the caller must zero it first. For the
// "Tree" fixture that gives 3 folders and 6 items. An empty or missing SubFolders list ends the
// recursion.
int count_folders(const Json& folders, int& items) {
    int n = 0;
    for (const Json& folder : folders) {
        ++n;
        items += folder["ContentCount"].get<int>();
        n += count_folders(folder["SubFolders"], items);
    }
    return n;
}

TEST_F(EngineCli, ExploreAndExtractCountWhatTheFixturesHold) {
    struct Case {
        const char* file;
        const char* type;
        int folders;
        int items;
        const char* first_folder_name;
    };
    // Expected folder count, item total and top folder name per fixture. A directory fixture such
    // as "Tree" is explored as one mailbox with nested folders.
    const Case cases[] = {
        {"mixed.mbox", "MBOX", 1, 4, "mixed"},          {"lengths.mbox", "MBOX", 1, 2, "lengths"}, {"Tree", "MBOX", 3, 6, "Tree"},
        {"calendar.ics", "ICS", 1, 6, "Team calendar"}, {"second.ics", "ICS", 1, 1, "second"},
    };
    for (const Case& c : cases) {
        // `explore` must succeed before its reply can be read as the folder tree that the checks
        // below walk.
        EngineRun explored = run({"explore", fixture(c.file).string()});
        ASSERT_EQ(explored.exit_code, 0) << c.file << explored.out;
        Json tree = explored.reply();
        EXPECT_EQ(tree["FileType"], c.type) << c.file;
        EXPECT_EQ(tree["Folders"][0]["DisplayName"], c.first_folder_name) << c.file;
        // `count_folders` adds to this by reference, so it starts at zero for each fixture.
        int items = 0;
        EXPECT_EQ(count_folders(tree["Folders"], items), c.folders) << c.file;
        EXPECT_EQ(items, c.items) << c.file;

        // Every folder's extract agrees with its count, item lines and reply alike.
        std::vector<Json> stack(tree["Folders"].begin(), tree["Folders"].end());
        // The order of the stack does not matter, since each folder's extract is a separate engine
        // run checked on its own.
        while (!stack.empty()) {
            Json folder = stack.back();
            stack.pop_back();
            for (const Json& sub : folder["SubFolders"]) stack.push_back(sub);
            // The folder's Id from the explore reply is the selector `extract` takes.
            EngineRun extracted = run({"extract", fixture(c.file).string(), folder["Id"].get<std::string>()});
            ASSERT_EQ(extracted.exit_code, 0) << c.file << " " << folder["Id"];
            Json reply = extracted.reply();
            int lines = 0;
            for (const std::string& line : extracted.err_lines()) {
                // `rfind` from position 0 is a prefix test, so only lines that start with "ITEM:"
                // are counted.
                if (line.rfind("ITEM:", 0) != 0) continue;
                // Parsing with exceptions off yields a discarded value instead of throwing, so a
                // malformed line fails the assertion below with the line shown.
                Json item = Json::parse(line.substr(5), nullptr, false);
                ASSERT_FALSE(item.is_discarded()) << line;
                // Item lines must come in the same order as the reply's Messages. The nth line is
                // compared with the nth entry.
                EXPECT_EQ(item, reply["Messages"][lines]) << c.file;
                ++lines;
            }
            // The folder count from explore, the reply's total and the number of item lines must
            // all be equal.
            EXPECT_EQ(reply["TotalMessages"], folder["ContentCount"]) << c.file << " " << folder["Id"];
            EXPECT_EQ(lines, folder["ContentCount"].get<int>()) << c.file << " " << folder["Id"];

            // The host's form: the same item lines and reply, the reply's list left empty.
            EngineRun lines_only = run({"extract", fixture(c.file).string(), folder["Id"].get<std::string>(), "--no-reply-items"});
            ASSERT_EQ(lines_only.exit_code, 0) << c.file << " " << folder["Id"];
            // Gathers only the "ITEM:" lines, so other stderr lines are left out of the
            // comparison.
            auto items = [](const EngineRun& r) {
                std::vector<std::string> found;
                for (const std::string& line : r.err_lines())
                    if (line.rfind("ITEM:", 0) == 0) found.push_back(line);
                return found;
            };
            EXPECT_EQ(items(lines_only), items(extracted)) << c.file;
            // The expected reply is the full reply with only Messages emptied. Every other field
            // must match exactly.
            Json listed = reply;
            listed["Messages"] = Json::array();
            EXPECT_EQ(lines_only.reply(), listed) << c.file;
        }
    }
}

TEST_F(EngineCli, MessagesComeOutDecoded) {
    // Folder id "0" is the single top folder of a one-file mailbox.
    Json reply = run({"extract", fixture("mixed.mbox").string(), "0"}).reply();
    const Json& messages = reply["Messages"];
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0]["Subject"], "Quarterly plan");
    EXPECT_EQ(messages[0]["Date"], "2024-01-15T09:30:00+01:00");
    // The body line is stored quoted as ">From" in the file, so finding it unquoted shows the
    // quoting was taken off.
    EXPECT_NE(messages[0]["Preview"].get<std::string>().find("From here the plan"), std::string::npos) << "mbox quoting is undone";
    EXPECT_EQ(messages[1]["Subject"], "Rates \u20ac and a picture");
    EXPECT_EQ(messages[1]["From"], "Carol M\u00fcller <carol@example.net>");
    EXPECT_EQ(messages[1]["Attachments"][0]["FileName"], "\u20ac rates 2024.pdf") << "RFC 2231 name";
    EXPECT_EQ(messages[1]["Attachments"][1]["FileName"], "Bild \u00fcbersicht.png") << "RFC 2047 name";
    EXPECT_EQ(messages[1]["Preview"], "Gr\u00fc\u00dfe, see the rates.") << "Latin-1 body made UTF-8";
    EXPECT_EQ(messages[2]["Subject"], "Gr\u00fc\u00dfe aus K\u00f6ln") << "8-bit header";
    // A message without a Message-ID gets no key at all, not an empty value.
    EXPECT_FALSE(messages[2].contains("MessageId"));
    // In message 3 a body line starts with "From " but is not a separator, so it must stay in that
    // message's body.
    EXPECT_NE(messages[3]["Preview"].get<std::string>().find("From the desk of Erin"), std::string::npos)
        << "an unquoted From line stays in its message";
}

TEST_F(EngineCli, CalendarComponentsComeOutWithTheirZonesAndAttachments) {
    Json messages = run({"extract", fixture("calendar.ics").string(), "0"}).reply()["Messages"];
    ASSERT_EQ(messages.size(), 6u);
    // The event's TZID is resolved to a +01:00 offset using the calendar's own VTIMEZONE.
    EXPECT_EQ(messages[0]["Start"], "2024-01-08T09:30:00+01:00") << "TZID resolved through the file's VTIMEZONE";
    EXPECT_EQ(messages[0]["Recurrence"], "FREQ=WEEKLY;COUNT=20;BYDAY=MO");
    EXPECT_EQ(messages[0]["From"], "Alice Example <alice@example.com>");
    EXPECT_EQ(messages[1]["RecurrenceId"], "20240115T093000");
    EXPECT_EQ(messages[2]["AllDay"], true);
    // An all-day date comes out as local midnight with no offset.
    EXPECT_EQ(messages[2]["Start"], "2024-05-01T00:00:00");
    EXPECT_EQ(messages[4]["Type"], "Todo");
    EXPECT_EQ(messages[5]["Type"], "Journal");

    // The fourth component has two attachments: index 0 is carried inline, index 1 is a URI
    // reference.
    const Json& review = messages[3];
    ASSERT_EQ(review["Attachments"].size(), 2u);
    // The Json Id converts to the string argument. The last argument is the attachment's index
    // within the item.
    EngineRun inline_attachment = run({"extract-attachment", fixture("calendar.ics").string(), review["Id"], "0"});
    ASSERT_EQ(inline_attachment.exit_code, 0);
    EXPECT_EQ(inline_attachment.reply()["FileName"], "agenda.txt");
    EXPECT_EQ(base64_decode(inline_attachment.reply()["Content"].get<std::string>()), "Agenda:\n1. Plans\n2. Rates\n");
    Json link = run({"extract-attachment", fixture("calendar.ics").string(), review["Id"], "1"}).reply();
    EXPECT_EQ(link["Uri"], "https://files.example.com/docs/slides.pdf");
    // A URI attachment is returned as a ".url" shortcut named after the link's last path segment.
    EXPECT_EQ(link["FileName"], "slides.pdf.url") << "a reference is handed over as a shortcut, never fetched";
}

TEST_F(EngineCli, ExtractAttachmentGivesTheDecodedBytes) {
    Json messages = run({"extract", fixture("mixed.mbox").string(), "0"}).reply()["Messages"];
    // Message 1 of "mixed.mbox" carries the PDF as its first attachment.
    EngineRun got = run({"extract-attachment", fixture("mixed.mbox").string(), messages[1]["Id"], "0"});
    ASSERT_EQ(got.exit_code, 0);
    Json reply = got.reply();
    EXPECT_EQ(reply["MediaType"], "application/pdf");
    EXPECT_EQ(base64_decode(reply["Content"].get<std::string>()), "%PDF-1.4\n% tiny test file\n");
    // Size counts the decoded bytes: the 26 characters of the two PDF lines, not the base64 text.
    EXPECT_EQ(reply["Size"], 26);
}

TEST_F(EngineCli, FailuresAnswerWithAnErrorAndANonZeroExit) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* error_part;
    };
    std::string mixed = fixture("mixed.mbox").string();
    // Each case pairs a command line with a fragment its error text must contain. The cases cover
    // bad files, bad selectors, bad arguments and bad JSON requests.
    const Case cases[] = {
        {"missing file", {"explore", fixture("nothing-here.mbox").string()}, "File not found"},
        {"a folder", {"explore", fixture("").string()}, "folder"},
        {"not a mailbox", {"explore", fixture("not-a-mailbox.mbox").string()}, "not a valid MBOX file"},
        {"not a calendar", {"explore", fixture("not-a-calendar.ics").string()}, "not a valid iCalendar file"},
        {"unknown folder", {"extract", mixed, "7"}, "Folder not found"},
        {"unknown message", {"extract-attachment", mixed, "0:5", "0"}, "Message not found"},
        {"bad attachment index", {"extract-attachment", mixed, "0:0", "x"}, "Invalid attachment index"},
        {"negative attachment index", {"extract-attachment", mixed, "0:0", "-1"}, "no attachment -1"},
        {"unknown command", {"frobnicate"}, "Unknown command"},
        {"explore without a file", {"explore"}, "explore takes one file"},
        {"extract with an unknown option", {"extract", mixed, "0", "--reply-items"}, "optionally --no-reply-items"},
        {"convert without the pause file", {"convert", mixed, "EML", data.path().string(), "all"}, "--pause-file"},
        {"convert with a flag lacking its value", {"convert", mixed, "EML", data.path().string(), "all", "--pause-file", "p", "--resume"}, "has no value"},
        {"convert with an unknown format", {"convert", mixed, "DOCX", data.path().string(), "all", "--pause-file", "p"}, "Unknown output format"},
        {"convert a missing file", {"convert", fixture("none.ics").string(), "ICS", data.path().string(), "all", "--pause-file", "p"}, "File not found"},
        {"json that is no JSON", {"--json", "{nope"}, "not valid JSON"},
        {"json without a command", {"--json", "{}"}, "no command"},
    };
    for (const Case& c : cases) {
        EngineRun failed = run(c.args);
        EXPECT_NE(failed.exit_code, 0) << c.name;
        Json reply = failed.reply();
        // Even a failure must print a JSON object, or the Success and Error checks below would
        // mean nothing.
        ASSERT_TRUE(reply.is_object()) << c.name << ": " << failed.out;
        EXPECT_EQ(reply["Success"], false) << c.name;
        // `value` yields an empty string when Error is missing, so the find fails and so does the
        // case.
        EXPECT_NE(reply.value("Error", "").find(c.error_part), std::string::npos) << c.name << ": " << reply.dump();
    }
}

TEST_F(EngineCli, BrokenInputNeverCrashesTheEngine) {
    // A header line of 8 MiB, bytes that are no UTF-8 in headers and body, and a cut-off file.
    std::string huge = "From a@example.com Mon Jan  1 10:00:00 2024\nSubject: " + std::string(8 << 20, 'x') +
                       "\nX-Bad: \xff\xfe\xc3\n\nbody \xff\n\n";
    // A second message gives the file two items. Its From has a bare Latin-1 byte and its Subject
    // an encoded word whose bytes are not valid UTF-8.
    huge += "From b@example.com Mon Jan  1 10:00:00 2024\nFrom: \xe9t\xe9 <b@example.com>\nSubject: =?utf-8?B?//79?=\n\nok\n\n";
    write_file(data / "hostile.mbox", huge);
    for (const fs::path& file : {data / "hostile.mbox", fixture("truncated.mbox")}) {
        EngineRun explored = run({"explore", file.string()});
        EXPECT_EQ(explored.exit_code, 0) << file;
        EngineRun extracted = run({"extract", file.string(), "0"});
        EXPECT_EQ(extracted.exit_code, 0) << file;
        ASSERT_TRUE(extracted.reply().is_object()) << file << " gives valid JSON";
        // Whatever bytes come in, the reply written to stdout must be valid UTF-8.
        EXPECT_TRUE(is_valid_utf8(extracted.out)) << file;
        // The truncated fixture is also expected to yield two messages.
        EXPECT_EQ(extracted.reply()["TotalMessages"], 2) << file;
    }
}

TEST_F(EngineCli, JsonRequestsComeInlineOrOnStandardInputAndNeverReachTheLog) {
    // The request carries password and token fields. The loop below checks their values are
    // written to no file under the data directory.
    std::string request = Json{{"command", "no-such-command"}, {"password", "hunter2-secret"}, {"refresh_token", "tok-secret"}}.dump();
    EngineRun inline_run = run({"--json", request});
    EngineRun stdin_run = run({"--json", "-"}, request);
    // An unknown command ends with exit code 2.
    EXPECT_EQ(inline_run.exit_code, 2);
    // A request passed inline and the same request read from stdin via "-" must give identical
    // output.
    EXPECT_EQ(inline_run.out, stdin_run.out);
    EXPECT_NE(inline_run.reply().value("Error", "").find("Unknown command: no-such-command"), std::string::npos);
    // Every regular file under the data directory is searched, the log directory included.
    for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
        if (!entry.is_regular_file()) continue;
        std::string text = read_file(entry.path());
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << entry.path();
        EXPECT_EQ(text.find("tok-secret"), std::string::npos) << entry.path();
    }
}

TEST_F(EngineCli, ServiceModeAnswersPingExitAndUnknownCommands) {
    // Five lines: a ping, an unknown command, a line that is not JSON, exit, then a ping that must
    // never be answered.
    std::string input =
        "{\"id\":\"ping_1\",\"command\":\"ping\",\"params\":{},\"priority\":10}\n"
        "{\"id\":\"q\",\"command\":\"frobnicate\",\"params\":{}}\n"
        "not json at all\n"
        "{\"id\":\"exit\",\"command\":\"exit\",\"params\":{},\"priority\":255}\n"
        "{\"id\":\"after\",\"command\":\"ping\",\"params\":{}}\n";
    EngineRun service = run({"--service"}, input);
    EXPECT_EQ(service.exit_code, 0);
    std::vector<Json> lines;
    // The first stdout line is a banner. If there were no newline, npos + 1 would wrap to 0 and
    // the check below would fail.
    std::size_t at = service.out.find('\n') + 1;  // past the banner
    EXPECT_GT(at, 1u);
    // Each later stdout line is parsed as one JSON reply.
    while (at < service.out.size()) {
        std::size_t stop = service.out.find('\n', at);
        lines.push_back(Json::parse(service.out.substr(at, stop - at)));
        at = stop + 1;
    }
    // Four replies: the ping sent after exit gets none.
    ASSERT_EQ(lines.size(), 4u) << service.out;
    EXPECT_EQ(lines[0]["id"], "ping_1");
    EXPECT_EQ(lines[0]["success"], true);
    EXPECT_TRUE(lines[0].contains("data"));
    EXPECT_EQ(lines[1]["id"], "q");
    EXPECT_EQ(lines[1]["success"], false);
    EXPECT_NE(lines[1]["error"].get<std::string>().find("Unknown command"), std::string::npos);
    // The line that is not JSON still gets a failure reply, but it has no id to echo.
    EXPECT_EQ(lines[2]["success"], false);
    EXPECT_EQ(lines[3]["id"], "exit");
    EXPECT_EQ(lines[3]["success"], true) << "nothing is answered after exit";
}

TEST_F(EngineCli, ServiceModeEndsWhenItsInputCloses) {
    // There is no exit command: closing stdin after one ping must end the service with exit code
    // 0.
    EngineRun service = run({"--service"}, "{\"id\":\"p\",\"command\":\"ping\",\"params\":{}}\n");
    EXPECT_EQ(service.exit_code, 0);
    EXPECT_NE(service.out.find("\"id\":\"p\""), std::string::npos);
}

// A run over a file's items starts itself again with GLib's allocator setting: it must stay the
// same process under its own name in the system's lists, and still do its work.
TEST_F(EngineCli, AnItemRunKeepsItsProcessAndName) {
    // The pause file exists before the run starts, so the conversion stops at its first pause
    // point. That leaves time to read the process's name.
    const fs::path input = data / "in.mbox", out = data / "out", pause = data / "pause";
    // 3000 messages, so the conversion is still running when it pauses.
    write_generated_mbox(input, 3000);
    write_file(pause, "");
    EngineProcess engine({"convert", input.string(), "MBOX", out.string(), "all", "--pause-file", pause.string()}, data.path());
    // Waits up to 20 seconds for a progress line that reports the pause.
    ASSERT_TRUE(engine.wait_for_line("PROGRESS:", 20s, ":Paused"));
    // On Linux, /proc/<pid>/comm holds the process name followed by a newline.
    EXPECT_EQ(read_file("/proc/" + std::to_string(engine.pid()) + "/comm"), "vantaEngine\n");
    // Removing the pause file lets the paused run finish all 3000 messages.
    fs::remove(pause);
    EXPECT_EQ(engine.wait(), 0) << engine.out();
    EXPECT_EQ(Json::parse(engine.out()).value("TotalConverted", -1), 3000) << engine.out();
}

TEST_F(EngineCli, EveryRunKeepsOneLogFile) {
    run({"explore", fixture("mixed.mbox").string()});
    run({"explore", fixture("calendar.ics").string()});
    int logs = 0;
    // Each engine run leaves one log file under the data directory. Two runs must give two
    // non-empty files.
    for (const auto& entry : fs::directory_iterator(data / "Quillane" / "logs")) {
        ++logs;
        EXPECT_FALSE(read_file(entry.path()).empty());
    }
    EXPECT_EQ(logs, 2);
}

}  // namespace
}  // namespace vanta::test
