/*
 * Tests calendar discovery. It covers candidate folders derived from environment variables and the
 * user-dirs file, search depth, skipped folder names and files reached through two candidates. It
 * also checks progress and item events, the stderr log and the detection cache. An injected clock
 * makes cache freshness exact, and cancellation is triggered from inside the search. Each test
 * gets its own home through temporary environment values restored in reverse order, and starts
 * from an empty cache.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "command_calls.hpp"
#include "fake_app.hpp"
#include "scoped_env.hpp"
#include "shell/discovery.hpp"
#include "temp_folder.hpp"

namespace tessaline::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeApp;
using testing::ScopedEnv;
using testing::TempFolder;

// The detection code reads time through `fake_now`, so tests move the cache's clock by assigning
// `g_now`.
std::chrono::system_clock::time_point g_now{std::chrono::seconds(1'800'000'000)};
std::chrono::system_clock::time_point fake_now() { return g_now; }

// A home of its own for each test: fall-back user folders, a data folder and a public folder.
class Discovery : public ::testing::Test {
protected:
    // Each ScopedEnv puts its variable back when destroyed. The cache is cleared because it
    // outlives single tests.
    void SetUp() override {
        home = dir.folder("home");
        env_.emplace_back(std::make_unique<ScopedEnv>("HOME", home));
        env_.emplace_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", dir.folder("config")));
        // Neither the data folder nor the public folder is created, so later searches report them
        // as missing.
        env_.emplace_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", dir.path().string() + "/data"));
        env_.emplace_back(std::make_unique<ScopedEnv>("PUBLIC", dir.path().string() + "/public"));
        set_detection_clock(fake_now);
        FakeApp app;
        ASSERT_TRUE(testing::call_command(app, "clear_pst_cache").ok);
    }
    // Removes the injected clock so other tests use the real one.
    void TearDown() override {
        set_detection_clock(nullptr);
        while (!env_.empty()) env_.pop_back();  // the last set is the first put back
    }
    // Written under the folder XDG_CONFIG_HOME points to, which is where the candidate list reads
    // the user-dirs file from.
    void user_dirs(const std::string& lines) { std::ofstream(dir.path().string() + "/config/user-dirs.dirs") << lines; }

    TempFolder dir;
    std::string home;

private:
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Without a user-dirs file, the defaults are Documents, Desktop and Downloads under HOME,
// evolution/calendar under XDG_DATA_HOME, and Documents under PUBLIC.
TEST_F(Discovery, CandidatesComeFromTheUserFoldersEachOnce) {
    EXPECT_EQ(detection_candidates(),
              (std::vector<std::string>{home + "/Documents", home + "/Desktop", home + "/Downloads",
                                        dir.path().string() + "/data/evolution/calendar", dir.path().string() + "/public/Documents"}));

    // Documents and Desktop both map to $HOME/Docs and are listed once, and the absolute download
    // folder is kept as is. A relative PUBLIC yields no candidate, and with XDG_DATA_HOME unset
    // the data folder falls back to ~/.local/share.
    user_dirs(
        "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DESKTOP_DIR=\"$HOME/Docs\"\n"
        "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
    ::setenv("PUBLIC", "relative/public", 1);
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(detection_candidates(), (std::vector<std::string>{home + "/Docs", "/srv/dl", home + "/.local/share/evolution/calendar"}));
}

std::vector<std::string> names_of(const std::vector<testing::EmittedEvent>& events) {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.name);
    return names;
}

// Checks case-insensitive matching of the extension, the two-level depth limit, skipped folder
// names, and a file reached through two candidates being reported once.
TEST_F(Discovery, SearchesEveryCandidateAndReportsEachFileOnce) {
    dir.file("home/Documents/a.ics");
    dir.file("home/Documents/Nested/b.ICS");
    dir.file("home/Documents/x/y/deep.ics");      // two levels below: found
    dir.file("home/Documents/x/y/z/deeper.ics");  // three levels below: not found
    dir.file("home/Documents/notes.mbox");        // discovery takes calendars only
    dir.file("home/Documents/Program Files/p.ics");
    dir.file("home/Documents/node_modules/n.ics");
    dir.file("data/evolution/calendar/system/calendar.ics");
    // The Desktop candidate becomes Documents/Nested, giving five candidates. b.ICS is already
    // found under Documents, so Nested adds nothing.
    user_dirs("XDG_DESKTOP_DIR=\"$HOME/Documents/Nested\"\n");  // reached again through Documents

    FakeApp app;
    ::testing::internal::CaptureStderr();
    auto found = detect_pst_files(app, "detection-1", detection_candidates());
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(found.ok()) << found.error();

    std::set<std::string> documents;
    // The order of finds within one folder is not fixed, so the first three are compared as a set.
    for (std::size_t i = 0; i < 3; ++i) documents.insert((*found)[i].path);
    EXPECT_EQ(documents, (std::set<std::string>{home + "/Documents/a.ics", home + "/Documents/Nested/b.ICS", home + "/Documents/x/y/deep.ics"}));
    ASSERT_EQ(found->size(), 4u);
    EXPECT_EQ((*found)[3].path, dir.path().string() + "/data/evolution/calendar/system/calendar.ics");
    EXPECT_EQ((*found)[3].name, "calendar.ics");

    auto events = app.events();
    // There is one progress event per candidate, five in all, and item events only for new finds.
    // These are three under Documents, none for Nested (already reported) or the missing
    // Downloads, and one under the data folder.
    EXPECT_EQ(names_of(events), (std::vector<std::string>{"detect-progress", "detect-item", "detect-item", "detect-item", "detect-progress",
                                                          "detect-progress", "detect-progress", "detect-item", "detect-progress"}));
    // Payloads keep sorted keys.
    EXPECT_EQ(events[0].payload.dump(), R"({"current":1,"detectionId":"detection-1","message":"Scanning: )" + home + R"(/Documents","total":5})");
    // The fifth event is the progress for the second candidate, after Documents' three items.
    EXPECT_EQ(events[4].payload["message"], "Scanning: " + home + "/Documents/Nested");
    EXPECT_EQ(events[8].payload["current"], 5);
    // An item payload starts with the identifier, then the item, whose first sorted key is
    // last_modified.
    EXPECT_EQ(events[7].payload.dump().rfind(R"({"detectionId":"detection-1","item":{"last_modified":)", 0), 0u);

    // Missing folders get an extra line after their scan line, and the total counts unique files
    // only.
    const std::string want_lines =
        "Starting comprehensive PST file detection...\n"
        "Searching 5 paths for PST files...\n"
        "[1/5] Scanning: " +
        home +
        "/Documents\n"
        "[2/5] Scanning: " +
        home +
        "/Documents/Nested\n"
        "[3/5] Scanning: " +
        home +
        "/Downloads\n"
        "  Path does not exist: " +
        home +
        "/Downloads\n"
        "[4/5] Scanning: " +
        dir.path().string() +
        "/data/evolution/calendar\n"
        "[5/5] Scanning: " +
        dir.path().string() +
        "/public/Documents\n"
        "  Path does not exist: " +
        dir.path().string() +
        "/public/Documents\n"
        "Detection complete: Found 4 unique PST files\n";
    EXPECT_EQ(err, want_lines);
}

// One file under Desktop gives five progress events plus one item. Its size is 1 because `file`
// writes "x" by default.
TEST_F(Discovery, CacheIsFreshForJustUnderFiveMinutes) {
    dir.file("home/Desktop/team.ics");
    FakeApp app;
    auto first = testing::call_command(app, "detect_outlook_pst_files", {{"detectionId", "c1"}});
    ASSERT_TRUE(first.ok) << first.text;
    EXPECT_EQ(first.text.rfind(R"([{"name":"team.ics","path":")" + home + R"(/Desktop/team.ics","size":1,)", 0), 0u) << first.text;
    const auto searched_events = app.events().size();
    EXPECT_EQ(searched_events, 6u);
    const auto stored = g_now;

    struct Step {
        const char* name;
        std::chrono::system_clock::duration after;
        bool cached;
    };
    // A stored result is reused up to 299.9 s after it was stored and searched again at exactly
    // 300 s. A new file is added at each step but shows up only in the fresh search, giving five
    // progress events plus two items.
    const Step kSteps[] = {
        {"at once", 0s, true},
        {"at 299.9 s", 299900ms, true},
        {"at 300 s", 300s, false},
    };
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.name);
        FakeApp later;
        g_now = stored + step.after;
        dir.file("home/Desktop/added-later.ics");
        ::testing::internal::CaptureStderr();
        auto again = testing::call_command(later, "detect_outlook_pst_files", {{"detectionId", "c2"}});
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(again.ok);
        if (step.cached) {
            EXPECT_EQ(err, "Using cached PST file detection results\n");
            EXPECT_EQ(again.text, first.text);
            EXPECT_TRUE(later.events().empty());
        } else {
            EXPECT_NE(again.text, first.text);
            EXPECT_EQ(later.events().size(), 7u);
        }
    }

    // A clock set back makes the entry stale too.
    g_now = stored + 300s - 1s;
    FakeApp back;
    ::testing::internal::CaptureStderr();
    (void)testing::call_command(back, "detect_outlook_pst_files", {{"detectionId", "c3"}});  // stored now
    // Again earlier than the stored time, so a second full search runs: 2 × 5 progress events.
    g_now -= 1s;
    (void)testing::call_command(back, "detect_outlook_pst_files", {{"detectionId", "c4"}});
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(back.events_named("detect-progress").size(), 10u);

    // Clearing forgets the entry at once.
    FakeApp cleared;
    // Clearing replies with the JSON text null, and the following detection runs in full with five
    // progress events.
    ASSERT_EQ(testing::call_command(cleared, "clear_pst_cache").text, "null");
    ::testing::internal::CaptureStderr();
    (void)testing::call_command(cleared, "detect_outlook_pst_files", {{"detectionId", "c5"}});
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(cleared.events_named("detect-progress").size(), 5u);
}

// Cancels a detection from inside the search at a chosen event, as the page would meanwhile.
class CancellingApp : public FakeApp {
public:
    // Forwards each event to FakeApp. On the at_count-th event with the chosen name, it sends
    // cancel_detection for its identifier through a separate FakeApp, while the search is still
    // running.
    CancellingApp(std::string id, std::string at_event, int at_count)
        : id_(std::move(id)), at_event_(std::move(at_event)), at_count_(at_count) {}
    Result<void> emit(const std::string& event, const Json& payload) override {
        auto r = FakeApp::emit(event, payload);
        if (event == at_event_ && ++seen_ == at_count_) {
            FakeApp other;
            (void)testing::call_command(other, "cancel_detection", {{"detectionId", id_}});
        }
        return r;
    }

private:
    std::string id_, at_event_;
    int at_count_;
    int seen_ = 0;
};

TEST_F(Discovery, CancelledSearchesEndWithTheErrorAndCacheNothing) {
    dir.file("home/Documents/one.ics");
    dir.file("home/Documents/two.ics");
    dir.file("home/Documents/three.ics");
    dir.file("public/Documents/shared.ics");

    struct Case {
        const char* name;
        const char* id;
        const char* event;  // cancel when this event was sent at_count times; nullptr: before the search
        int at_count;
        std::vector<std::string> want_events;
    };
    // The expected events show the search finishing the current folder's items and stopping before
    // the next progress event. In the last case, the cancel during the final folder still ends the
    // search with the error.
    const Case kCases[] = {
        {"cancelled before it starts", "pre", nullptr, 0, {}},
        {"cancelled while the first folder's finds are reported", "mid", "detect-item", 1, {"detect-progress", "detect-item", "detect-item", "detect-item"}},
        {"cancelled during the last folder",
         "last",
         "detect-progress",
         5,
         {"detect-progress", "detect-item", "detect-item", "detect-item", "detect-progress", "detect-progress", "detect-progress",
          "detect-progress"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FakeApp> app;
        // Cancelling before the search records the identifier, so the search fails at once without
        // sending any event.
        if (c.event == nullptr) {
            app = std::make_unique<FakeApp>();
            ASSERT_EQ(testing::call_command(*app, "cancel_detection", {{"detectionId", c.id}}).text, "null");
        } else {
            app = std::make_unique<CancellingApp>(c.id, c.event, c.at_count);
        }
        ::testing::internal::CaptureStderr();
        auto outcome = testing::call_command(*app, "detect_outlook_pst_files", {{"detectionId", c.id}});
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.text, "Detection cancelled");
        EXPECT_NE(err.find("Detection cancelled by user\n"), std::string::npos) << err;
        EXPECT_EQ(err.find("Detection complete"), std::string::npos) << err;
        EXPECT_EQ(names_of(app->events()), c.want_events);

        // Nothing was cached: the next search runs in full.
        FakeApp next;
        ::testing::internal::CaptureStderr();
        (void)testing::call_command(next, "detect_outlook_pst_files", {{"detectionId", std::string("after-") + c.id}});
        EXPECT_EQ(::testing::internal::GetCapturedStderr().find("Using cached"), std::string::npos);
        ASSERT_TRUE(testing::call_command(next, "clear_pst_cache").ok);
    }

    // An identifier stays cancelled; an unknown one is simply recorded.
    FakeApp again;
    EXPECT_EQ(testing::call_command(again, "cancel_detection", {{"detectionId", "never-used"}}).text, "null");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(testing::call_command(again, "detect_outlook_pst_files", {{"detectionId", "pre"}}).text, "Detection cancelled");
    (void)::testing::internal::GetCapturedStderr();
}

// An empty candidate list completes successfully with no events and still stores a (empty) cached
// result.
TEST_F(Discovery, NoCandidatesCompletesEmpty) {
    FakeApp app;
    ::testing::internal::CaptureStderr();
    auto found = detect_pst_files(app, "none", {});
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(found.ok());
    EXPECT_TRUE(found->empty());
    EXPECT_TRUE(app.events().empty());
    EXPECT_NE(err.find("Searching 0 paths for PST files...\n"), std::string::npos);
    EXPECT_NE(err.find("Detection complete: Found 0 unique PST files\n"), std::string::npos);
    EXPECT_TRUE(get_cached_detection().has_value());
}

}  // namespace
}  // namespace tessaline::shell
