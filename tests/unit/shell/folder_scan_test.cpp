/*
 * Tests the folder walk that finds mail and calendar files. It covers the extension rule from
 * file_extension and scan_accepts_extension, and the lists of subfolders that scan and discovery
 * each skip. walk_folder is driven by WalkRules from scan_rules(); it appends PstFileInfo records
 * to a caller's vector, and the tests check its depth limit, symlink following and listing order.
 * The records' JSON forms, the scan_folder_for_pst_files command and cancellation through
 * WalkRules::cancelled are checked against that walk.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "command_calls.hpp"
#include "fake_app.hpp"
#include "shell/discovery.hpp"
#include "shell/folder_scan.hpp"
#include "temp_folder.hpp"

namespace tessaline::shell {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Applies the name rule the walk uses: take the last extension, lower-case it, ask whether the
// scan accepts it. For "Team.ICS" the extension is "ICS", lowered to "ics", which is accepted.
bool scan_finds(std::string_view name) {
    auto extension = file_extension(name);
    // No extension means no match; the table shows that ".ics", "notes." and "mbox" give none.
    if (!extension) return false;
    std::string lower(*extension);
    // The cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scan_accepts_extension(lower);
}

TEST(FolderScan, NameRule) {
    // Only the last extension counts ("a.b.ics" found, "notes.mbox.bak" not), and it must equal an
    // accepted one exactly ("x.icss" and "x.ic" fail).
    const std::pair<const char*, bool> kNames[] = {
        {"Team.ICS", true},  {"inbox.MBOX", true}, {"x.Mb", true},         {"archive.mailbox", true},
        {"..ics", true},     {"old.mbx", true},    {"a.b.ics", true},      {"notes.mbox.bak", false},
        {"calendar", false}, {".ics", false},      {"notes.", false},      {"mbox", false},
        {"x.icss", false},   {"x.ic", false},      {"x.mailboxes", false},
    };
    for (const auto& [name, found] : kNames) EXPECT_EQ(scan_finds(name), found) << name;
}

TEST(FolderScan, FolderSkipRules) {
    // Each name is checked against both skip lists; the names are given already lower-cased.
    struct SkipCase {
        const char* lower_name;
        bool scan, discovery;
    };
    // Plain "appdata" is kept by both lists, but names that join appdata with local or temp are
    // skipped by both. System folders such as "windows" are skipped only by discovery. "caches"
    // and "temporary" are kept, so temp and cache match whole names only.
    const SkipCase kFolders[] = {
        {".git", true, true},
        {"temp", true, true},
        {"tmp", true, true},
        {"cache", true, true},
        {"node_modules", true, true},
        {"appdata", false, false},
        {"localappdata", true, true},
        {"appdata-temp", true, true},
        {"my appdata local", true, true},
        {"windows", false, true},
        {"program files", false, true},
        {"program files (x86)", false, true},
        {"$recycle.bin", false, true},
        {"system volume information", false, true},
        {"documents", false, false},
        {"caches", false, false},
        {"temporary", false, false},
        {"local", false, false},
    };
    for (const auto& c : kFolders) {
        EXPECT_EQ(scan_skips_folder(c.lower_name), c.scan) << c.lower_name;
        EXPECT_EQ(discovery_skips_folder(c.lower_name), c.discovery) << c.lower_name;
    }
}

std::vector<std::string> scan_paths(const std::string& folder) {
    std::vector<PstFileInfo> found;
    // Uses the scan's rules, not discovery's, so the system folders are walked.
    walk_folder(folder, scan_rules(), found);
    std::vector<std::string> paths;
    for (const auto& f : found) paths.push_back(f.path);
    return paths;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    // Sorting drops listing order for tests that check only which files were found.
    std::sort(v.begin(), v.end());
    return v;
}

TEST(FolderScan, DepthLimitAndSkippedFoldersBelowTheChosenOne) {
    TempFolder dir;
    // The root's own name is not tested against the skip list; only folders below it are.
    const std::string root = dir.folder("Temp");  // the chosen folder is read whatever its name
    dir.file("Temp/top.ics");
    dir.file("Temp/a/one.mbox");
    dir.file("Temp/a/b/two.MB");
    // Root is level 0, so a/b/c is level 3, the deepest level whose files are read.
    dir.file("Temp/a/b/c/three.ics");   // three levels below: found
    dir.file("Temp/a/b/c/d/four.ics");  // four levels below: not found
    dir.file("Temp/.git/hidden.ics");
    dir.file("Temp/TMP/t.ics");
    // Skip names match whatever the case, as with "TMP" and "Cache".
    dir.file("Temp/Cache/c.ics");
    dir.file("Temp/node_modules/n.ics");
    dir.file("Temp/LocalAppData/l.ics");
    dir.file("Temp/AppData-Temp/l.ics");
    dir.file("Temp/AppData/kept.ics");
    // Windows, Program Files and $Recycle.Bin are skipped only by discovery, so the scan finds
    // files in them.
    dir.file("Temp/Windows/kept.mbx");
    dir.file("Temp/Program Files/kept.mailbox");
    dir.file("Temp/$Recycle.Bin/kept.ics");
    dir.file("Temp/notes.txt");
    EXPECT_EQ(sorted(scan_paths(root)),
              sorted({root + "/top.ics", root + "/a/one.mbox", root + "/a/b/two.MB", root + "/a/b/c/three.ics", root + "/AppData/kept.ics",
                      root + "/Windows/kept.mbx", root + "/Program Files/kept.mailbox", root + "/$Recycle.Bin/kept.ics"}));
}

// The same walk done the plain way: entries in listing order, a subfolder's records before the
// entries listed after it.
void reference_walk(const fs::path& folder, int depth, std::vector<std::string>& out) {
    // Root is depth 0; folders deeper than 3 are not opened, matching walk_folder's limit.
    if (depth > 3) return;
    DIR* d = opendir(folder.c_str());
    if (!d) return;
    while (const dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        fs::path p = folder / name;
        // is_regular_file and is_directory follow symlinks, so links count as their targets; a
        // dangling link is neither and is dropped.
        if (fs::is_regular_file(p)) {
            if (scan_finds(name)) out.push_back(p.string());
        } else if (fs::is_directory(p)) {
            // Recursing in place puts a subfolder's records before any entries listed after it.
            reference_walk(p, depth + 1, out);
        }
    }
    closedir(d);
}

TEST(FolderScan, KeepsListingOrderAndFollowsLinks) {
    TempFolder dir;
    // Thirty files in root and six in each of sub0 to sub4, enough entries to make listing order
    // matter.
    for (int i = 0; i < 30; ++i) {
        dir.file("root/f" + std::to_string(i) + ".ics");
        dir.file("root/sub" + std::to_string(i % 5) + "/g" + std::to_string(i) + ".mbox");
    }
    dir.file("elsewhere/linked.ics");
    const std::string root = dir.path().string() + "/root";
    fs::create_directory_symlink(dir.path().string() + "/elsewhere", root + "/link-to-folder");
    fs::create_symlink(dir.path().string() + "/elsewhere/linked.ics", root + "/link-to-file.ics");
    fs::create_symlink(dir.path().string() + "/missing.ics", root + "/dangling.ics");
    // Trace: root (0) contains sub0 (1), whose loop (2) is root again, whose sub0 (3) is still
    // read; that sub0's loop would be depth 4, so it is not opened.
    fs::create_directory_symlink(root, root + "/sub0/loop");  // ends by the depth limit
    std::vector<std::string> want;
    reference_walk(root, 0, want);
    auto got = scan_paths(root);
    // Exact equality, not set equality: walk_folder must give the same order as readdir.
    EXPECT_EQ(got, want);
    EXPECT_NE(std::find(got.begin(), got.end(), root + "/link-to-folder/linked.ics"), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), root + "/link-to-file.ics"), got.end());
    EXPECT_EQ(std::find(got.begin(), got.end(), root + "/dangling.ics"), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), root + "/sub0/loop/sub0/g0.mbox"), got.end());
    EXPECT_EQ(std::find(got.begin(), got.end(), root + "/sub0/loop/sub0/loop/f0.ics"), got.end());
}

TEST(FolderScan, RecordRulesAndTheReply) {
    TempFolder dir;
    std::string bad_name = "caf\xE9.ics";  // Latin-1, not UTF-8
    dir.file("scan/" + bad_name, "12345");
    std::string old = dir.file("scan/old.ics", "ab");
    struct timespec times[2] = {{-86400 * 400, 0}, {-86400 * 400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
    std::string recent = dir.file("scan/recent.ics", "abc");
    // The 999999999 nanoseconds are dropped: last_modified holds whole seconds, 1700000000.
    struct timespec when[2] = {{1700000000, 999999999}, {1700000000, 999999999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, recent.c_str(), when, 0), 0);

    std::vector<PstFileInfo> found;
    walk_folder(dir.path().string() + "/scan/", scan_rules(), found);  // a trailing slash gets no second one
    std::map<std::string, PstFileInfo> by_name;
    for (const auto& f : found) by_name[f.name] = f;
    ASSERT_EQ(by_name.size(), 3u);
    EXPECT_EQ(by_name["caf\xEF\xBF\xBD.ics"].path, dir.path().string() + "/scan/caf\xEF\xBF\xBD.ics");
    // The size is the byte count of "12345", 5.
    EXPECT_EQ(by_name["caf\xEF\xBF\xBD.ics"].size, 5u);
    EXPECT_EQ(by_name["old.ics"].last_modified, 0u);
    EXPECT_EQ(by_name["recent.ics"].last_modified, 1700000000u);
    EXPECT_EQ(by_name["recent.ics"].size, 3u);

    PstFileInfo info{"recent.ics", "/x/recent.ics", 3, 1700000000};
    // The record form keeps name, path, size, last_modified in that order; the value form lists
    // the keys alphabetically.
    EXPECT_EQ(to_record_json(info).dump(), R"({"name":"recent.ics","path":"/x/recent.ics","size":3,"last_modified":1700000000})");
    EXPECT_EQ(to_value_json(info).dump(), R"({"last_modified":1700000000,"name":"recent.ics","path":"/x/recent.ics","size":3})");
    // Sizes and times that are absent become JSON null.
    EXPECT_EQ(to_record_json(PstFileInfo{"Unknown", "", std::nullopt, std::nullopt}).dump(),
              R"({"name":"Unknown","path":"","size":null,"last_modified":null})");
}

TEST(FolderScan, CommandAnswersAListAndNeverFails) {
    TempFolder dir;
    std::string file = dir.file("box/in.mbox", "From x\n");
    testing::FakeApp app;
    struct Case {
        std::string folder;
        std::string want;
    };
    const Case kCases[] = {
        {dir.path().string() + "/box", "[{\"name\":\"in.mbox\",\"path\":\"" + file + "\",\"size\":7,\"last_modified\":"},
        {dir.path().string() + "/missing", "[]"},
        {file, "[]"},
        {"", "[]"},
    };
    for (const auto& c : kCases) {
        auto outcome = testing::call_command(app, "scan_folder_for_pst_files", {{"folderPath", c.folder}});
        ASSERT_TRUE(outcome.settled) << c.folder;
        EXPECT_TRUE(outcome.ok) << c.folder;
        EXPECT_EQ(outcome.text.rfind(c.want, 0), 0u) << outcome.text;
    }

    // A relative folder gives relative paths, from the working folder.
    std::string before = fs::current_path().string();
    // The working folder is process-wide; it is restored before any assertion so a failure cannot
    // leave it changed.
    fs::current_path(dir.path());
    auto relative = testing::call_command(app, "scan_folder_for_pst_files", {{"folderPath", "box"}});
    fs::current_path(before);
    EXPECT_EQ(relative.text.rfind(R"([{"name":"in.mbox","path":"box/in.mbox",)", 0), 0u) << relative.text;

    // Only the missing required key makes the command fail, with the standard argument error; the
    // outcome text has no "err:" prefix.
    auto missing = testing::call_command(app, "scan_folder_for_pst_files", Json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.text,
              "invalid args `folderPath` for command `scan_folder_for_pst_files`: command scan_folder_for_pst_files "
              "missing required key folderPath");
}

TEST(FolderScan, CancelStopsTheWalkAndKeepsWhatWasFound) {
    TempFolder dir;
    for (int i = 0; i < 20; ++i) dir.file("c/f" + std::to_string(i) + ".ics");
    std::vector<PstFileInfo> found;
    WalkRules rules = scan_rules();
    // The walk stops with exactly 5 records, so cancelled is checked between records and what was
    // found is kept.
    rules.cancelled = [&] { return found.size() >= 5; };
    walk_folder(dir.path().string() + "/c", rules, found);
    EXPECT_EQ(found.size(), 5u);

    bool cancelled_before = true;
    // A check that is true from the start leaves the output empty.
    rules.cancelled = [&] { return cancelled_before; };
    std::vector<PstFileInfo> none;
    walk_folder(dir.path().string() + "/c", rules, none);
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace tessaline::shell
