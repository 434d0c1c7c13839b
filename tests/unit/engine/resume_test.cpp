// Pause markers, checkpoints and resumption, with the engine killed the hard way.
#include <gtest/gtest.h>

#include <thread>

#include "run/checkpoint.hpp"
#include "engine_runner.hpp"
#include "scoped_env.hpp"

namespace vanta::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> convert_args(const fs::path& input, const char* format, const fs::path& out, const fs::path& pause, bool resume) {
    return {"convert", input.string(), format, out.string(), "all", "--pause-file", pause.string(), "--resume", resume ? "true" : "false"};
}

// Waits until the run reports at least `current` items done.
bool wait_for_progress(EngineProcess& engine, int current) {
    while (auto line = engine.next_err_line(20s)) {
        if (line->rfind("PROGRESS:", 0) != 0) continue;
        if (std::stoi(line->substr(9)) >= current) return true;
    }
    return false;
}

std::size_t count_files(const fs::path& dir) {
    if (!fs::exists(dir)) return 0;
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) n += entry.is_regular_file();
    return n;
}

TEST(PauseAndResume, WorkHoldsWhileTheMarkerExists) {
    TempDir data;
    write_generated_mbox(data / "in.mbox", 400);
    fs::path pause = data / "pst_pause_conv_1";
    write_file(pause, "");
    fs::path out = data / "out";
    EngineProcess engine(convert_args(data / "in.mbox", "EML", out, pause, false), data.path());
    ASSERT_TRUE(engine.wait_for_line("PROGRESS:0:", 10s, ":Paused"));
    std::size_t before = count_files(out);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count_files(out), before) << "nothing is written while paused";
    EXPECT_TRUE(fs::exists(checkpoint_of(data, data / "in.mbox", "EML", out))) << "a pause leaves a checkpoint behind, where the host looks";
    fs::remove(pause);
    EXPECT_EQ(engine.wait(), 0);
    Json reply = Json::parse(engine.out());
    EXPECT_EQ(reply["TotalConverted"], 400);
    EXPECT_EQ(count_files(out), 400u);
    EXPECT_FALSE(fs::exists(checkpoint_of(data, data / "in.mbox", "EML", out))) << "a finished run needs no checkpoint";
    EXPECT_TRUE(fs::is_empty(data / "Quillane" / "checkpoints")) << "nor its journal";
}

// Kills the conversion at several points, checks that every checkpoint left is whole, and resumes
// until done: the result must hold every message exactly once. The runs have several workers, so
// a kill also finds items decoded but not yet written.
void kill_and_resume(const char* format, int messages) {
    tessaline::testing::ScopedEnv threads("VANTA_ENGINE_THREADS", "4");
    TempDir data;
    std::string original = write_generated_mbox(data / "in.mbox", messages, 40);
    fs::path out = data / "out";
    fs::path checkpoint = checkpoint_of(data, data / "in.mbox", format, out);
    fs::path pause = data / "no-pause";
    int kills = 0;
    bool finished = false;
    Json reply;
    for (int attempt = 0; attempt < 12; ++attempt) {
        EngineProcess engine(convert_args(data / "in.mbox", format, out, pause, attempt > 0), data.path());
        if (attempt < 4) {
            // Let it get a little further each time, then kill it with no chance to clean up.
            ASSERT_TRUE(wait_for_progress(engine, messages * (attempt + 1) / 6)) << "attempt " << attempt;
            engine.kill_now();
            if (engine.wait() == 0) {
                // It was done before the kill came: nothing is left to resume.
                reply = Json::parse(engine.out(), nullptr, false);
                break;
            }
            ++kills;
            if (!fs::exists(checkpoint) && !fs::exists(created_journal_path(checkpoint))) {
                // Killed after it had finished and let its journal go, before it could exit: its
                // output is whole, and a resume would be a new run beside it.
                finished = true;
                break;
            }
            if (fs::exists(checkpoint)) {
                Json saved = Json::parse(read_file(checkpoint), nullptr, false);
                ASSERT_FALSE(saved.is_discarded()) << "checkpoint after kill " << kills << " is whole";
                EXPECT_LE(saved["total_written"].get<int>(), messages);
            }
            continue;
        }
        int code = engine.wait();
        reply = Json::parse(engine.out(), nullptr, false);
        ASSERT_EQ(code, 0) << engine.out();
        break;
    }
    EXPECT_GE(kills, 1);
    if (!finished) EXPECT_EQ(reply["TotalConverted"], messages) << reply.dump();
    EXPECT_FALSE(fs::exists(checkpoint));
    if (std::string(format) == "MBOX") {
        EXPECT_EQ(count_files(out), 1u) << "one mailbox, written once";
        std::string written;
        for (const auto& entry : fs::recursive_directory_iterator(out)) written += entry.is_regular_file() ? read_file(entry.path()) : "";
        EXPECT_TRUE(written == original) << "every message exactly once, in order (" << written.size() << " bytes of " << original.size() << ")";
    } else {
        std::size_t parts = 0;
        for (const auto& entry : fs::recursive_directory_iterator(out)) parts += entry.path().extension() == ".part";
        EXPECT_EQ(parts, 0u);
        EXPECT_EQ(count_files(out), static_cast<std::size_t>(messages)) << "one output folder, each item once";
    }
}

TEST(PauseAndResume, KilledMboxConversionResumesToTheSameBytes) { kill_and_resume("MBOX", 100000); }

TEST(PauseAndResume, KilledPdfConversionResumesWithoutDuplicates) { kill_and_resume("PDF", 400); }

// Files made after the last checkpoint are taken back, so the resumed run names its items as the
// stopped one did, without a numbered second copy.
TEST(PauseAndResume, KilledEmlConversionResumesWithoutDuplicates) { kill_and_resume("EML", 20000); }

// Two runs of one file into two folders keep their own checkpoints and journals: a kill and
// resume of one takes back nothing of the other, and neither resumes from the other's place. A
// second run into the same folder and format while the first is running is refused.
TEST(PauseAndResume, RunsOfOneFileIntoTwoFoldersKeepTheirOwnCheckpoints) {
    TempDir data;
    constexpr int kMessages = 20000;  // enough that neither run is done before its kill or pause lands
    write_generated_mbox(data / "in.mbox", kMessages);
    const fs::path out_a = data / "outA", out_b = data / "outB", pause_a = data / "pause-a", no_pause = data / "no-pause";

    EngineProcess b(convert_args(data / "in.mbox", "EML", out_b, no_pause, false), data.path());
    ASSERT_TRUE(wait_for_progress(b, kMessages / 5));
    b.kill_now();
    b.wait();

    EngineProcess a(convert_args(data / "in.mbox", "EML", out_a, pause_a, false), data.path());
    ASSERT_TRUE(wait_for_progress(a, kMessages / 3));
    write_file(pause_a, "");
    ASSERT_TRUE(a.wait_for_line("PROGRESS:", 20s, ":Paused"));
    EXPECT_NE(checkpoint_of(data, data / "in.mbox", "EML", out_a), checkpoint_of(data, data / "in.mbox", "EML", out_b));

    EngineRun twin = run_engine(convert_args(data / "in.mbox", "EML", out_a, no_pause, true), data.path());
    EXPECT_EQ(twin.exit_code, 1);
    EXPECT_EQ(twin.reply()["Error"], "Another conversion of this file into this format and folder is running");

    EngineRun resumed = run_engine(convert_args(data / "in.mbox", "EML", out_b, no_pause, true), data.path());
    EXPECT_EQ(resumed.exit_code, 0) << resumed.out;
    EXPECT_EQ(resumed.reply()["TotalConverted"], kMessages);
    fs::remove(pause_a);
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(Json::parse(a.out())["TotalConverted"], kMessages);
    EXPECT_EQ(count_files(out_a), static_cast<std::size_t>(kMessages)) << "none of A's files taken back by B's resume";
    EXPECT_EQ(count_files(out_b), static_cast<std::size_t>(kMessages)) << "B resumed where it stopped, with no second copy";
    EXPECT_FALSE(fs::exists(out_b / "in (2)"));
}

TEST(PauseAndResume, ResumeWithoutACheckpointStartsAfresh) {
    TempDir data;
    write_generated_mbox(data / "in.mbox", 10);
    EngineRun run = run_engine(convert_args(data / "in.mbox", "CSV", data / "out", data / "p", true), data.path());
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.reply()["TotalConverted"], 10);
}

}  // namespace
}  // namespace vanta::test
