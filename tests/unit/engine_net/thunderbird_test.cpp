// A Thunderbird profile on disk as the destination: detection, sending into Local Folders, and a
// profile in use left alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "engine_runner.hpp"
#include "readers/mbox_scanner.hpp"

using namespace net_test;
namespace fs = std::filesystem;

namespace {

// Builds a throwaway profile under a temporary home with two parts. The first is
// .thunderbird/profiles.ini, which lists two profiles; only Profile0 is marked Default=1 and only
// its directory is created. The second is a prefs.js in that directory that points the local
// folders server at Mail/Local Folders, a directory that already exists and starts empty.
struct Profile {
    TempDir home;
    fs::path path;
    Profile() {
        fs::path root = home.path() / ".thunderbird";
        path = root / "abcd1234.default-release";
        fs::create_directories(path / "Mail" / "Local Folders");
        // Profile1 is listed first and its directory zzzz.old never exists. So the detection test
        // expects Profile0's path, and taking the first section would not be enough.
        std::ofstream(root / "profiles.ini") << "[Profile1]\nName=old\nIsRelative=1\nPath=zzzz.old\n\n"
                                             << "[Profile0]\nName=default-release\nIsRelative=1\nPath=abcd1234.default-release\nDefault=1\n\n"
                                             << "[General]\nStartWithLastProfile=1\nVersion=2\n";
        // The send tests look for output under profile.path/Mail/Local Folders, the directory that
        // this directory-rel value names relative to [ProfD].
        std::ofstream(path / "prefs.js") << "user_pref(\"mail.accountmanager.localfoldersserver\", \"server1\");\n"
                                         << "user_pref(\"mail.server.server1.directory-rel\", \"[ProfD]Mail/Local Folders\");\n"
                                         << "user_pref(\"mail.server.server1.type\", \"none\");\n";
    }
};

// Only command, server and destination_folder vary in meaning here; the mail account fields are
// left empty or fixed. An empty server asks the engine to find the profile itself, and "Imported"
// shows up as the mbox file name under Local Folders.
Json request(const std::string& command, const std::string& profile) {
    return Json{{"command", command},       {"email_service", "thunderbird"},
                {"server", profile},        {"port", ""},
                {"use_ssl", true},          {"use_oauth", false},
                {"username", "Profile: x"}, {"password", ""},
                {"oauth_token", ""},        {"refresh_token", ""},
                {"client_id", ""},          {"client_secret", ""},
                {"tenant_id", ""},          {"destination_folder", "Imported"}};
}

// Returns -1 when the file cannot be opened, so a missing output file is told apart from an empty
// one (0).
int count_messages(const fs::path& mbox) {
    vanta::MboxScanner scanner;
    if (!scanner.open(mbox).ok()) return -1;
    vanta::MboxMessage message;
    int n = 0;
    while (scanner.next(message, false)) ++n;
    return n;
}

}  // namespace

TEST(Thunderbird, DetectsTheDefaultProfileAndRefusesOtherFolders) {
    Profile profile;
    RunOptions options;
    // Pointing HOME at the temporary home makes detection see only the profile built above.
    options.env["HOME"] = profile.home.path().string();
    EngineRun found = run_engine(request("validate-credentials", ""), options);
    ASSERT_EQ(found.exit_code, 0) << found.out;
    EXPECT_EQ(found.reply["ProfilePath"], profile.path.string());
    EXPECT_EQ(found.reply["Success"], true);

    // The home directory holds .thunderbird but is not itself a profile, so naming it as the
    // server must fail with Success false.
    EngineRun not_profile = run_engine(request("validate-credentials", profile.home.path().string()), options);
    EXPECT_NE(not_profile.exit_code, 0);
    EXPECT_EQ(not_profile.reply["Success"], false);

    // The "nobody" directory is never created, so there is no .thunderbird to find and detection
    // fails.
    options.env["HOME"] = (profile.home.path() / "nobody").string();
    EngineRun none = run_engine(request("validate-credentials", ""), options);
    EXPECT_NE(none.exit_code, 0);
}

// Six top-level messages plus one in a subfolder make the 7 in SentCount. Message 2 has no
// Message-ID, so the second run's zero count also covers a message that cannot be matched by id.
TEST(Thunderbird, AppendsToLocalFoldersOnceAndKeepsFromLinesQuoted) {
    Profile profile;
    fs::path mbox = profile.home.path() / "in.mbox";
    {
        std::ofstream out(mbox, std::ios::binary);
        for (int i = 0; i < 6; ++i) {
            out << "From a@example.com Tue Mar 12 09:00:00 2024\nFrom: a@example.com\nSubject: tb " << i << "\n";
            if (i != 2) out << "Message-ID: <tb-" << i << "@example.com>\n";
            // Every body opens with a line starting "From ", which an mbox must store as ">From".
            // The check on the written file below depends on this line.
            out << "\nFrom the top of the body\nline\n\n";
        }
    }
    // A sibling "in.mbox.sbd" directory holds subfolders; with preserve_structure its "Sub" ends
    // up as Imported.sbd/Sub.
    fs::create_directories(profile.home.path() / "in.mbox.sbd");
    std::ofstream(profile.home.path() / "in.mbox.sbd" / "Sub") << "From a@example.com Tue Mar 12 09:00:00 2024\nSubject: sub\n\nx\n";

    Json r = request("send", profile.path.string());
    r["pst_file_path"] = mbox.string();
    r["preserve_structure"] = true;
    r["remove_duplicates"] = true;
    r["resume_offset"] = 0;
    EngineRun first = run_engine(r);
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_EQ(first.reply["SentCount"], 7);
    fs::path local = profile.path / "Mail" / "Local Folders";
    EXPECT_EQ(count_messages(local / "Imported"), 6);
    EXPECT_EQ(count_messages(local / "Imported.sbd" / "Sub"), 1);
    std::string text = read_file(local / "Imported");
    EXPECT_NE(text.find("\n>From the top of the body\n"), std::string::npos);
    EXPECT_NE(first.reply["Message"].get<std::string>().find("Thunderbird"), std::string::npos);

    // The same request run again must find all seven already present. It sends none and leaves
    // Imported at six messages.
    EngineRun second = run_engine(r);
    ASSERT_EQ(second.exit_code, 0) << second.out;
    EXPECT_EQ(second.reply["SentCount"], 0);
    EXPECT_EQ(count_messages(local / "Imported"), 6);
}

TEST(Thunderbird, LeavesARunningProfileAlone) {
    Profile profile;
    // The lock symlink names this test process's own pid, which is alive while the engine runs, so
    // the profile looks in use. The engine must then exit 1, ask for Thunderbird to be closed, and
    // write no Imported file.
    fs::create_symlink("127.0.0.1:+" + std::to_string(getpid()), profile.path / "lock");
    fs::path mbox = profile.home.path() / "in.mbox";
    std::ofstream(mbox) << "From a@example.com Tue Mar 12 09:00:00 2024\nSubject: x\n\nx\n";
    Json r = request("send", profile.path.string());
    r["pst_file_path"] = mbox.string();
    EngineRun run = run_engine(r);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.reply.value("error", std::string()).find("Close Thunderbird"), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(profile.path / "Mail" / "Local Folders" / "Imported"));
}

namespace {

struct Dated {
    const char* subject;
    const char* date;  // null: no Date header
};

// Every envelope line carries the same 10 February date. The date tests therefore only pass if
// filtering goes by the Date header: jan-15 is excluded from a February range despite its envelope
// date. Each Message-ID is built from the subject, so the messages stay distinct.
void write_mbox(const fs::path& path, const std::vector<Dated>& messages) {
    std::ofstream out(path, std::ios::binary);
    for (const Dated& m : messages) {
        out << "From a@example.com Sat Feb 10 09:00:00 2024\nFrom: a@example.com\nSubject: " << m.subject << "\n";
        if (m.date != nullptr) out << "Date: " << m.date << "\n";
        out << "Message-ID: <" << m.subject << "@example.com>\n\nbody of " << m.subject << "\n\n";
    }
}

// Returns subjects in file order, so the comparisons below also check that the order was kept. A
// file that cannot be opened yields an empty list. Bodies are "body of ...", so no body line is
// mistaken for a header.
std::vector<std::string> subjects(const fs::path& mbox) {
    std::vector<std::string> found;
    std::ifstream in(mbox);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Subject: ", 0) == 0) found.push_back(line.substr(9));
    }
    return found;
}

using Subjects = std::vector<std::string>;

// Messages of three months, in an order that mixes them; the day of a message is the one it was
// written on, in its own zone.
struct ThreeMonths {
    // Members are initialised in declaration order, and mbox reads profile.home, so profile must
    // stay declared first.
    Profile profile;
    fs::path mbox = profile.home.path() / "in.mbox";
    // The top folder holds feb-01, feb-15 and feb-29 in February by their written day, plus
    // jan-15, jan-31, mar-01, mar-15 and one undated message. Sub holds one January and one
    // February message, so a February range selects 4 and leaves 6 outside.
    ThreeMonths() {
        write_mbox(mbox, {{"jan-15", "Mon, 15 Jan 2024 10:00:00 +0000"},
                          {"feb-01", "Thu, 01 Feb 2024 00:30:00 +0100"},  // still 31 January in UTC
                          {"mar-01", "Fri, 01 Mar 2024 00:10:00 +0200"},  // still 29 February in UTC
                          {"undated", nullptr},
                          {"feb-15", "Thu, 15 Feb 2024 12:00:00 +0000"},
                          {"jan-31", "Wed, 31 Jan 2024 23:59:59 +0000"},
                          {"feb-29", "Thu, 29 Feb 2024 23:30:00 -0500"},  // already 1 March in UTC
                          {"mar-15", "Fri, 15 Mar 2024 09:00:00 +0000"}});
        fs::create_directories(profile.home.path() / "in.mbox.sbd");
        write_mbox(profile.home.path() / "in.mbox.sbd" / "Sub",
                   {{"sub-jan", "Tue, 02 Jan 2024 08:00:00 +0000"}, {"sub-feb", "Tue, 20 Feb 2024 08:00:00 +0000"}});
    }
    // The range runs from 2024-02-01 to 2024-02-29 with both ends included. The offset goes into
    // resume_offset unchanged.
    Json send(long long offset) const {
        Json r = request("send", profile.path.string());
        r["pst_file_path"] = mbox.string();
        r["preserve_structure"] = true;
        r["resume_offset"] = offset;
        r["start_date"] = "2024-02-01";
        r["end_date"] = "2024-02-29";
        return r;
    }
    fs::path local() const { return profile.path / "Mail" / "Local Folders"; }
};

}  // namespace

// The four in range are feb-01, feb-15 and feb-29 from the top folder and sub-feb from Sub. The
// six outside are jan-15, mar-01, undated, jan-31, mar-15 and sub-jan, so an undated message
// counts as outside.
TEST(SendDates, OnlyTheChosenDaysAreSentAndCounted) {
    ThreeMonths box;
    EngineRun run = run_engine(box.send(0));
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.reply["SentCount"], 4);
    EXPECT_EQ(run.reply["TotalCount"], 4);
    EXPECT_EQ(run.reply["OutsideDatesCount"], 6);
    EXPECT_EQ(subjects(box.local() / "Imported"), (Subjects{"feb-01", "feb-15", "feb-29"}));
    EXPECT_EQ(subjects(box.local() / "Imported.sbd" / "Sub"), Subjects{"sub-feb"});
    EXPECT_NE(run.reply["Message"].get<std::string>().find("6 messages outside the dates (from 2024-02-01 to 2024-02-29)"), std::string::npos);
    // Progress counts the same four messages from start to end.
    int lines = 0;
    // Lines have the form "PROGRESS:current:total:". Lines with total 0 come before the range is
    // known and are skipped; every later line must report total 4, and the last one must reach 4.
    for (const std::string& line : run.err_lines) {
        if (line.rfind("PROGRESS:", 0) != 0) continue;
        long long current = 0, total = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "PROGRESS:%lld:%lld:", &current, &total), 2) << line;
        if (total == 0) continue;  // while the messages in range are being found
        ++lines;
        EXPECT_EQ(total, 4) << line;
        EXPECT_LE(current, 4) << line;
    }
    EXPECT_GT(lines, 0);
    EXPECT_EQ(last_progress(run.err_lines), 4);
}

// The offset counts only in-range messages, top folder first and then Sub, in file order: feb-01,
// feb-15, feb-29, sub-feb. With offset 1 feb-01 is skipped, with 3 the whole top folder is
// skipped, and with 4 everything is skipped. TotalCount and the final progress still report 4.
TEST(SendDates, AResumeOffsetCountsWithinTheChosenDays) {
    struct Case {
        long long offset;
        Subjects top, sub;
    };
    const Case cases[] = {
        {1, {"feb-15", "feb-29"}, {"sub-feb"}},
        {3, {}, {"sub-feb"}},  // the top folder's three went out before
        {4, {}, {}},
    };
    for (const Case& c : cases) {
        // A fresh box for each case means no case sees output from an earlier one.
        ThreeMonths box;
        EngineRun run = run_engine(box.send(c.offset));
        ASSERT_EQ(run.exit_code, 0) << c.offset << run.out << run.err;
        EXPECT_EQ(run.reply["SentCount"], c.top.size() + c.sub.size()) << c.offset;
        EXPECT_EQ(run.reply["TotalCount"], 4) << c.offset;
        EXPECT_EQ(subjects(box.local() / "Imported"), c.top) << c.offset;
        EXPECT_EQ(subjects(box.local() / "Imported.sbd" / "Sub"), c.sub) << c.offset;
        EXPECT_EQ(last_progress(run.err_lines), 4) << c.offset;
    }
}

TEST(SendDates, OneOpenEndAndADateItCannotRead) {
    {
        ThreeMonths box;
        Json r = box.send(0);
        // With no start date and an end of 31 January, only jan-15, jan-31 and sub-jan qualify, so
        // TotalCount is 3. The undated message is still left out.
        r.erase("start_date");
        r["end_date"] = "2024-01-31";
        EngineRun run = run_engine(r);
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_EQ(run.reply["TotalCount"], 3);
        // feb-01 is still 31 January in UTC, but the day it was written on counts.
        EXPECT_EQ(subjects(box.local() / "Imported"), (Subjects{"jan-15", "jan-31"}));
        EXPECT_EQ(subjects(box.local() / "Imported.sbd" / "Sub"), Subjects{"sub-jan"});
    }
    // The three bad values are a string that is not a date, a number and a boolean. Each must stop
    // the run with exit 1 and an error naming the start date before anything is written.
    for (Json bad : {Json("February"), Json(20240201), Json(true)}) {
        ThreeMonths box;
        Json r = box.send(0);
        r["start_date"] = bad;
        EngineRun run = run_engine(r);
        EXPECT_EQ(run.exit_code, 1) << bad;
        EXPECT_NE(run.reply.value("error", std::string()).find("start date"), std::string::npos) << run.out;
        EXPECT_FALSE(fs::exists(box.local() / "Imported")) << bad;
    }
}

// The events are in UTC. "jan" and "mar" fall outside February. The weekly series starting 3
// January with COUNT=10 has occurrences on 7, 14, 21 and 28 February, and jan-to-feb runs over 1
// and 2 February. That gives 3 items, written in input order.
TEST(SendDates, CalendarItemsCountOnEachDayTheyCover) {
    Profile profile;
    fs::path ics = profile.home.path() / "in.ics";
    // Builds one VEVENT with CRLF line ends; a null rule leaves out the RRULE line.
    auto event = [](const char* uid, const char* start, const char* end, const char* rule) {
        std::string text = "BEGIN:VEVENT\r\nUID:" + std::string(uid) + "\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:" + uid +
                           "\r\nDTSTART:" + start + "\r\nDTEND:" + end + "\r\n";
        if (rule != nullptr) text += "RRULE:" + std::string(rule) + "\r\n";
        return text + "END:VEVENT\r\n";
    };
    std::ofstream(ics, std::ios::binary) << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n"
                                         << event("jan", "20240110T100000Z", "20240110T110000Z", nullptr)
                                         << event("feb", "20240210T100000Z", "20240210T110000Z", nullptr)
                                         << event("mar", "20240310T100000Z", "20240310T110000Z", nullptr)
                                         << event("weekly-from-jan", "20240103T100000Z", "20240103T110000Z", "FREQ=WEEKLY;COUNT=10")
                                         << event("jan-to-feb", "20240130T100000Z", "20240202T110000Z", nullptr) << "END:VCALENDAR\r\n";
    Json r = request("send", profile.path.string());
    r["pst_file_path"] = ics.string();
    r["start_date"] = "2024-02-01";
    r["end_date"] = "2024-02-29";
    EngineRun run = run_engine(r);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.reply["TotalCount"], 3);
    EXPECT_EQ(run.reply["SentCount"], 3);
    EXPECT_EQ(subjects(profile.path / "Mail" / "Local Folders" / "Imported"), (Subjects{"feb", "weekly-from-jan", "jan-to-feb"}));
}

// A resumed send into Local Folders: a message whose Message-ID came earlier in the file, with
// other bytes, is not taken for that earlier one; a message already there (its progress line lost)
// is not written twice, "From " lines and all.
TEST(Thunderbird, AResumeLooksForTheBytesNotTheMessageId) {
    // first.mbox holds two then one; whole.mbox holds the same two then one, followed by three.
    // "three" reuses one's Message-ID with different bytes.
    Profile profile;
    fs::path first = profile.home.path() / "first.mbox";
    fs::path whole = profile.home.path() / "whole.mbox";
    const std::string one = "From a@example.com Tue Mar 12 09:00:00 2024\nFrom: a@example.com\nSubject: one\nMessage-ID: <same@example.com>\n\n"
                            "From the start, a line that gets quoted.\n\n";
    const std::string two = "From a@example.com Tue Mar 12 09:01:00 2024\nFrom: a@example.com\nSubject: two\nMessage-ID: <other@example.com>\n\nsecond\n\n";
    const std::string three = "From a@example.com Tue Mar 12 09:02:00 2024\nFrom: a@example.com\nSubject: three\nMessage-ID: <same@example.com>\n\n"
                              "another message under the first one's id\n\n";
    std::ofstream(first, std::ios::binary) << two << one;
    std::ofstream(whole, std::ios::binary) << two << one << three;
    Json r = request("send", profile.path.string());
    r["pst_file_path"] = first.string();
    EngineRun earlier = run_engine(r);
    ASSERT_EQ(earlier.exit_code, 0) << earlier.out << earlier.err;
    fs::path imported = profile.path / "Mail" / "Local Folders" / "Imported";
    ASSERT_EQ(count_messages(imported), 2);

    // As if the progress line of "one" was lost: the resume starts at it.
    r["pst_file_path"] = whole.string();
    // An offset of 1 treats "two" as done, so "one" is offered again. It must be found by its
    // bytes and skipped, while "three" is written despite sharing the id, leaving three messages.
    r["resume_offset"] = 1;
    EngineRun resumed = run_engine(r);
    ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
    EXPECT_EQ(resumed.reply["SkippedCount"], 1) << resumed.out;
    EXPECT_EQ(resumed.reply["SentCount"], 1) << resumed.out;
    EXPECT_EQ(count_messages(imported), 3);
    EXPECT_NE(read_file(imported).find("another message under the first one's id"), std::string::npos);
}
