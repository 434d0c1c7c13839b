#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine_runs/convert_run.hpp"
#include "engine_runs/operation_registry.hpp"
#include "engine_runs/run_files.hpp"
#include "engine_runs/send_run.hpp"
#include "fake_app.hpp"
#include "platform/paths.hpp"
#include "scoped_env.hpp"
#include "scripted_engine.hpp"
#include "temp_folder.hpp"

namespace tessaline::engine_runs {
namespace {
namespace fs = std::filesystem;

// A private folder and a data folder of the test's own, so that no other run's files are near.
struct OwnFolders {
    testing::TempFolder root;
    testing::ScopedEnv runtime{"XDG_RUNTIME_DIR", root.folder("run")};
    testing::ScopedEnv data{"APPDATA", root.folder("data")};
    fs::path private_folder() const { return *platform::private_temp_dir(); }
    fs::path checkpoints() const {
        fs::create_directories(platform::checkpoints_dir());
        return platform::checkpoints_dir();
    }
};

// Holds a lock on a file, as a live engine holds its checkpoint's journal.
struct HeldLock {
    explicit HeldLock(const fs::path& path) : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    ~HeldLock() { ::close(fd); }
    int fd;
};

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// A paused run that is cancelled, or a conversion killed while it saved its checkpoint, leaves
// neither its pause marker nor the half-written checkpoint behind; the checkpoint itself, another
// run's files and a checkpoint a live engine holds stay.
TEST(RunFiles, ARunThatEndsTakesItsMarkerLeaseAndHalfWrittenCheckpointWithIt) {
    OwnFolders folders;
    testing::ScriptedEngine engine;
    engine.script("when --json read_stdin\nwait_paused\nerr PROGRESS:1:2:Paused\\n\nsleep 30000\n");
    const fs::path checkpoints = folders.checkpoints();
    const std::string other = ".other_0000000000000000_0000000000000000_checkpoint.json.Qq1Qq1";
    const std::string held = "held_0000000000000000_0000000000000000_checkpoint.json";
    touch(checkpoints / other);
    touch(checkpoints / ("." + held + ".Hh1Hh1"));
    HeldLock live(checkpoints / (held + ".created"));

    for (const char* kind : {"convert", "send"}) {
        SCOPED_TRACE(kind);
        testing::FakeApp app;
        std::future<Result<commands::Reply>> reply;
        if (std::string(kind) == "convert") {
            reply = boost::asio::co_spawn(runtime::executor(), run_convert({"/mail/Box.mbox", "EML", "/out", "all", std::nullopt}, &app),
                                          boost::asio::use_future);
        } else {
            SendArguments send;
            send.pst_file_path = "/mail/Box.mbox";
            reply = boost::asio::co_spawn(runtime::executor(), run_send(send, &app), boost::asio::use_future);
        }
        ASSERT_TRUE(app.wait_for_count(std::string(kind) + "-started", 1));
        const Json started = app.events().at(0).payload;
        const std::string id = started.value("conversionId", started.value("sendId", std::string()));
        const fs::path marker = started["pauseFile"].get<std::string>();
        EXPECT_TRUE(fs::exists(folders.private_folder() / ("pst_run_" + id + ".lock"))) << "a live run holds a lease";

        ASSERT_TRUE(pause_operation(id));
        ASSERT_TRUE(app.wait_for_count(std::string(kind) + "-progress", 1));
        std::string own_temp;
        if (started.contains("checkpointPath")) {
            const fs::path checkpoint = started["checkpointPath"].get<std::string>();
            touch(checkpoint);
            own_temp = "." + checkpoint.filename().string() + ".Ab12Cd";
            touch(checkpoints / own_temp);  // the save that the kill cut short
        }
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(cancel_operation(id));
        ASSERT_TRUE(reply.get());
        ::testing::internal::GetCapturedStderr();

        EXPECT_FALSE(fs::exists(marker)) << "the marker outlived its run";
        EXPECT_EQ(names_in(folders.private_folder()).count("pst_run_" + id + ".lock"), 0u);
        EXPECT_EQ(resume_operation(id)->text, "\"Conversion was not paused\"");
        if (!own_temp.empty()) {
            EXPECT_FALSE(fs::exists(checkpoints / own_temp));
            EXPECT_TRUE(fs::exists(started["checkpointPath"].get<std::string>())) << "the checkpoint is for Resume";
        }
        EXPECT_TRUE(fs::exists(checkpoints / other));
        EXPECT_TRUE(fs::exists(checkpoints / ("." + held + ".Hh1Hh1")));
    }
}

// The start-up sweep removes the files of runs whose lease nobody holds, and nothing else: not a
// live run's, not the send logs and checkpoints that a resume needs, not a name that is not ours,
// not a link.
TEST(RunFiles, TheStartUpSweepRemovesOnlyStaleFilesOfOurs) {
    OwnFolders folders;
    const fs::path temp = folders.private_folder();
    const fs::path checkpoints = folders.checkpoints();
    const fs::path logs = *platform::send_log_dir();
    platform::UniqueFd lease = take_run_lease("send_200");
    ASSERT_TRUE(lease.valid());

    struct Entry {
        fs::path path;
        bool stays;
    };
    const std::string live_checkpoint = "live_0000000000000000_0000000000000000_checkpoint.json";
    const std::string stale_checkpoint = "stale_0000000000000000_0000000000000000_checkpoint.json";
    const Entry entries[] = {
        {temp / "pst_pause_conv_100", false},           // a paused run's marker, its host gone
        {temp / "pst_run_conv_100.lock", false},        // its lease, locked by nobody
        {temp / ".pst_send_log_send_100.json.Xy12Zq", false},  // a send log cut short
        {temp / "pst_pause_extract_7", false},
        {temp / "pst_pause_send_200", true},            // a live run's marker (its lease is held)
        {temp / ".pst_send_log_send_200.json.Xy12Zq", true},
        {temp / "pst_send_log_send_100.json", true},    // a send log: Resume Last Send reads it
        {temp / "pst_pause_conv_1x", true},             // not an identifier of ours
        {temp / "pst_pause_", true},
        {temp / "notes.txt", true},
        {temp / ".pst_send_log_send_100.json.short", true},
        {logs / ".pst_send_log_send_100.json.Xy12Zq", false},  // the same, where logs are kept now
        {logs / ".pst_send_log_send_200.json.Xy12Zq", true},
        {logs / "pst_send_log_send_100.json", true},
        {checkpoints / ("." + stale_checkpoint + ".Ab12Cd"), false},
        {checkpoints / stale_checkpoint, true},
        {checkpoints / (stale_checkpoint + ".created"), true},
        {checkpoints / ("." + live_checkpoint + ".Ab12Cd"), true},  // its engine holds the journal
        {checkpoints / (live_checkpoint + ".created"), true},
        {checkpoints / ".x_checkpoint.json.tooLong1", true},
        {checkpoints / "._checkpoint.json.Ab12Cd", true},
    };
    for (const Entry& e : entries) {
        if (!fs::exists(e.path)) touch(e.path);
    }
    HeldLock engine(checkpoints / (live_checkpoint + ".created"));
    const fs::path elsewhere = folders.root.file("elsewhere");
    fs::create_symlink(elsewhere, temp / "pst_pause_conv_300");

    sweep_stale_run_files();
    for (const Entry& e : entries) EXPECT_EQ(fs::exists(e.path), e.stays) << e.path;
    EXPECT_TRUE(fs::is_symlink(temp / "pst_pause_conv_300")) << "a link is no file of ours";
    EXPECT_TRUE(fs::exists(elsewhere));
    EXPECT_TRUE(fs::exists(temp / "pst_run_send_200.lock")) << "the live lease stays";
}

}  // namespace
}  // namespace tessaline::engine_runs
