// Runs that end before they are done: killed in the middle of a write, stopped by a full disk or
// a file-size limit, or resumed from a checkpoint that does not hold. What is left under a final
// name is whole, the reply counts only that, and nothing is taken back before a resume is sure.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <thread>
#include <set>

#include "run/checkpoint.hpp"
#include "engine_runner.hpp"

namespace vanta::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> convert_args(const fs::path& input, const std::string& format, const fs::path& out, bool resume) {
    return {"convert", input.string(), format, out.string(), "all", "--pause-file", (input.parent_path() / "no-pause").string(),
            "--resume", resume ? "true" : "false"};
}

// Every regular file below `root` with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> files;
    if (!fs::exists(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files[entry.path().lexically_relative(root).string()] = read_file(entry.path());
    }
    return files;
}

bool hidden(const std::string& relative) { return fs::path(relative).filename().string().front() == '.'; }

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::map<std::string, std::string> preload(const char* shim, std::map<std::string, std::string> env) {
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    env["LD_PRELOAD"] = shim;
    env["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    return env;
}

// A run of files of one item each, killed in the middle of the write of one of them: each file
// with its own name is whole, and the resume makes every item once.
TEST(StoppedRuns, AKillInTheMiddleOfAWriteLeavesNoFileUnderItsNameThatIsNotWhole) {
    constexpr int kMessages = 40, kLines = 300;
    struct Case {
        const char* format;
        const char* extension;
        std::function<bool(const std::string&)> whole;
    };
    const std::string last_line = "Line " + std::to_string(kLines - 1) + " of message ";
    const Case cases[] = {
        {"EML", ".eml", [&](const std::string& bytes) { return bytes.find(last_line) != std::string::npos && ends_with(bytes, "\n"); }},
        {"PNG", ".png", [](const std::string& bytes) { return ends_with(bytes, std::string("IEND\xAE\x42\x60\x82", 8)); }},
        {"PDF", ".pdf", [](const std::string& bytes) { return bytes.find("%%EOF", bytes.size() > 32 ? bytes.size() - 32 : 0) != std::string::npos; }},
        {"HTML", ".html", [](const std::string& bytes) { return ends_with(bytes, "</body></html>\n"); }},
    };
    for (const Case& c : cases) {
        TempDir data;
        const fs::path input = data / "in.mbox";
        write_generated_mbox(input, kMessages, kLines);
        const fs::path out = data / "out";
        EngineRun killed = run_engine(convert_args(input, c.format, out, false), data.path(), "",
                                      preload(VANTA_WRITE_KILL_SHIM, {{"KILL_WRITE_SUFFIX", c.extension},
                                                                      {"KILL_WRITE_UNDER", out.string() + "/"},
                                                                      {"KILL_WRITE_AT", "12"},
                                                                      {"VANTA_ENGINE_THREADS", "4"}}));
        ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << c.format << ": " << killed.out.substr(0, 300);
        std::size_t named = 0;
        for (const auto& [name, bytes] : tree_of(out)) {
            if (hidden(name) || !ends_with(name, c.extension)) continue;
            ++named;
            EXPECT_TRUE(c.whole(bytes)) << c.format << ": " << name << " has its name with " << bytes.size() << " bytes and is not whole";
        }
        EXPECT_LT(named, static_cast<std::size_t>(kMessages)) << c.format << ": the kill came before the end";

        EngineRun resumed = run_engine(convert_args(input, c.format, out, true), data.path(), "", {{"VANTA_ENGINE_THREADS", "4"}});
        ASSERT_EQ(resumed.exit_code, 0) << c.format << ": " << resumed.out.substr(0, 300);
        EXPECT_EQ(resumed.reply()["TotalConverted"], kMessages) << c.format;
        std::size_t items = 0;
        for (const auto& [name, bytes] : tree_of(out)) {
            EXPECT_FALSE(hidden(name)) << c.format << ": " << name << " is left over";
            if (!ends_with(name, c.extension) || fs::path(name).filename() == "index.html") continue;
            ++items;
            EXPECT_TRUE(c.whole(bytes)) << c.format << ": " << name;
            EXPECT_EQ(fs::path(name).filename().string().find(" (2)"), std::string::npos) << c.format << ": " << name << " is a second copy";
        }
        EXPECT_EQ(items, static_cast<std::size_t>(kMessages)) << c.format << ": each item once";
    }
}

// Every file and folder below `root`, by its path from there.
std::set<std::string> names_below(const fs::path& root) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root)) names.insert(entry.path().lexically_relative(root).string());
    return names;
}

// A run killed before its first checkpoint (in the write of it) has made its output folder or its
// one hidden unfinished file: the next run, resumed or not, takes those back and writes what a
// whole run writes, under the same names, instead of a second output beside the leftovers.
TEST(StoppedRuns, WhatARunKilledBeforeItsFirstCheckpointMadeIsTakenBackByTheNext) {
    constexpr int kMessages = 30;
    // An MBOX copy has no file under any name until it is whole: nothing is left to take back.
    const std::pair<const char*, bool> cases[] = {{"EML", true}, {"CSV", true}, {"HTML", true}, {"PST", true}, {"MBOX", false}};
    for (const auto& [format, leaves] : cases) {
        for (const bool resume : {true, false}) {
            SCOPED_TRACE(std::string(format) + (resume ? ", resumed" : ", run again"));
            TempDir data;
            const fs::path input = data / "in.mbox";
            write_generated_mbox(input, kMessages, 20);
            const fs::path whole = data / "whole", out = data / "out";
            ASSERT_EQ(run_engine(convert_args(input, format, whole, false), data.path()).exit_code, 0);

            EngineRun killed = run_engine(
                convert_args(input, format, out, resume), data.path(), "",
                preload(VANTA_WRITE_KILL_SHIM,
                        {{"KILL_WRITE_PREFIX", (data / "Quillane" / "checkpoints" / ".").string()}, {"KILL_WRITE_AT", "1"}}));
            ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.out.substr(0, 300);
            ASSERT_EQ(!fs::is_empty(out), leaves) << "what the killed run left is not what the case is about";

            EngineRun next = run_engine(convert_args(input, format, out, resume), data.path());
            ASSERT_EQ(next.exit_code, 0) << next.out.substr(0, 300);
            EXPECT_EQ(next.reply()["Success"], true);
            EXPECT_EQ(next.reply()["TotalConverted"], kMessages);
            EXPECT_EQ(names_below(out), names_below(whole));
        }
    }
}

// A run killed as it ends, with a checkpoint from its pause still there that names the unfinished
// file the end gives its name: the resume goes on from it to what a whole run writes, under the
// same names, instead of refusing the checkpoint for a file that is gone.
TEST(StoppedRuns, ARunKilledAsItEndsIsResumedToTheWholeOutput) {
    constexpr int kMessages = 30;
    for (const char* format : {"HTML", "CSV", "EML"}) {
        SCOPED_TRACE(format);
        TempDir data;
        const fs::path input = data / "in.mbox";
        write_generated_mbox(input, kMessages, 20);
        const fs::path whole = data / "whole", out = data / "out", pause = data / "pause";
        ASSERT_EQ(run_engine(convert_args(input, format, whole, false), data.path()).exit_code, 0);

        // Paused at its first item, where it saves a checkpoint, and let go on once it has.
        const fs::path checkpoint = checkpoint_of(data, input, format, out);
        write_file(pause, "");
        std::thread go_on([&] {
            for (int i = 0; i < 2000 && !fs::exists(checkpoint); ++i) std::this_thread::sleep_for(10ms);
            fs::remove(pause);
        });
        std::vector<std::string> args = convert_args(input, format, out, true);
        args[6] = pause.string();
        EngineRun killed = run_engine(args, data.path(), "", preload(VANTA_WRITE_KILL_SHIM, {{"KILL_REMOVE_PREFIX", checkpoint.string()}}));
        go_on.join();
        ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.out.substr(0, 300);

        EngineRun next = run_engine(convert_args(input, format, out, true), data.path());
        ASSERT_EQ(next.exit_code, 0) << next.out.substr(0, 300);
        EXPECT_EQ(next.reply()["Success"], true);
        EXPECT_EQ(next.reply()["TotalConverted"], kMessages);
        EXPECT_EQ(names_below(out), names_below(whole));
        EXPECT_TRUE(tree_of(out) == tree_of(whole));
    }
}

// One file for the whole run that could not be finished (here past a file-size limit, as on a
// full disk): the engine answers (the limit's signal does not end it), says what failed, counts
// no item as converted and names no file that is not there, and gives the input's total.
TEST(StoppedRuns, AnUnfinishedFileOfTheWholeRunIsNotReportedAsConverted) {
    constexpr int kMessages = 3000;
    for (const char* format : {"MBOX", "CSV", "PST"}) {
        TempDir data;
        const fs::path input = data / "in.mbox";
        write_generated_mbox(input, kMessages, 20);
        const fs::path out = data / "out";
        EngineRun run = run_engine_with_file_limit(convert_args(input, format, out, false), data.path(), 600 << 10, {}, true);
        ASSERT_EQ(run.exit_code, 1) << format << ": " << run.out.substr(0, 300) << run.err.substr(0, 300);
        Json reply = run.reply();
        EXPECT_NE(reply.value("Error", "").find("File too large"), std::string::npos) << format << ": " << reply.value("Error", "");
        EXPECT_EQ(reply["Success"], false) << format;
        EXPECT_EQ(reply["PartialSuccess"], false) << format;
        EXPECT_EQ(reply["TotalConverted"], 0) << format << ": nothing has its own name";
        EXPECT_EQ(reply["TotalItems"], kMessages) << format;
        EXPECT_NE(reply.value("Message", "").find("Stopped after 0 of " + std::to_string(kMessages) + " items"), std::string::npos)
            << format << ": " << reply.value("Message", "");
        const std::string named = reply.value("OutputPath", "");
        EXPECT_TRUE(named.empty() || fs::exists(named)) << format << ": " << named << " is named but not there";
        for (const Json& file : reply.value("ConvertedFiles", Json::array())) EXPECT_TRUE(fs::exists(file.get<std::string>())) << format;
        for (const auto& [name, bytes] : tree_of(out)) EXPECT_TRUE(hidden(name)) << format << ": " << name << " has its name but is not whole";
    }
}

// The journal's entries: kind, path, and the offset of each entry's end.
std::vector<std::pair<std::string, std::uint64_t>> journal_entries(const std::string& journal) {
    std::vector<std::pair<std::string, std::uint64_t>> entries;
    for (std::size_t at = 0; at < journal.size();) {
        std::size_t key_end = journal.find('\0', at);
        std::size_t path_end = journal.find('\0', key_end + 1);
        if (key_end == std::string::npos || path_end == std::string::npos) break;
        entries.emplace_back(journal.substr(key_end + 1, path_end - key_end - 1), path_end + 1);
        at = path_end + 1;
    }
    return entries;
}

// A checkpoint that does not hold is refused before anything of the output is taken back: old
// (unsealed) records as well as sealed ones whose counts do not fit their journal, their output
// or their input.
TEST(StoppedRuns, ACheckpointThatDoesNotHoldIsRefusedBeforeAnythingIsTakenBack) {
    constexpr int kMessages = 50000;  // enough that the run is not done before the pause lands
    TempDir data;
    const fs::path input = data / "in.mbox";
    write_generated_mbox(input, kMessages, 20);
    const fs::path out = data / "out";
    const fs::path pause = data / "pause";
    {
        std::vector<std::string> args = convert_args(input, "EML", out, false);
        args[6] = pause.string();
        EngineProcess engine(args, data.path());
        while (auto line = engine.next_err_line(20s)) {
            if (line->rfind("PROGRESS:", 0) == 0 && std::stoi(line->substr(9)) >= 300) break;
        }
        write_file(pause, "");
        ASSERT_TRUE(engine.wait_for_line("PROGRESS:", 20s, ":Paused"));
        engine.kill_now();
        engine.wait();
        fs::remove(pause);
    }
    const fs::path checkpoint = checkpoint_of(data, input, "EML", out);
    const std::string saved_text = read_file(checkpoint);
    auto saved = load_checkpoint(checkpoint);
    ASSERT_TRUE(saved.has_value());
    ASSERT_GT(saved->total_written, 100u);
    const std::string journal = read_file(created_journal_path(checkpoint));
    const auto entries = journal_entries(journal);
    ASSERT_GT(entries.size(), saved->total_written);
    std::uint64_t half = 0;  // an entry's end about half way through the journal
    for (const auto& entry : entries) {
        if (entry.second <= journal.size() / 2) half = entry.second;
    }
    auto unsealed = [&](const std::function<void(Json&)>& change) {
        Json record = Json::parse(saved_text);
        record["version"] = 1;
        record.erase("seal");
        change(record);
        write_file(checkpoint, record.dump());
    };
    auto sealed = [&](const std::function<void(Checkpoint&)>& change) {
        Checkpoint c = *saved;
        change(c);
        ASSERT_TRUE(save_checkpoint(checkpoint, c));
    };
    struct Case {
        const char* what;
        std::function<void()> forge;
    };
    const Case cases[] = {
        {"an unsealed record that covers none of the journal", [&] { unsealed([](Json& r) { r["created_size"] = 0; }); }},
        {"an unsealed record with a negative count", [&] { unsealed([](Json& r) { r["total_written"] = -5; }); }},
        {"a sealed record that covers half of the journal", [&] { sealed([&](Checkpoint& c) { c.created_size = half; }); }},
        {"a sealed record that says every folder is done", [&] {
             sealed([](Checkpoint& c) {
                 c.folder_index = 1;
                 c.cursor = 0;
                 c.folder_written = 0;
             });
         }},
        {"a sealed record with a count far beyond the input", [&] {
             sealed([](Checkpoint& c) {
                 c.total_written += 1000000000000ULL;
                 c.processed += 1000000000000LL;
             });
         }},
    };
    const auto before = tree_of(out);
    for (const Case& c : cases) {
        c.forge();
        EngineRun run = run_engine(convert_args(input, "EML", out, true), data.path());
        EXPECT_EQ(run.exit_code, 1) << c.what << ": " << run.out.substr(0, 400);
        EXPECT_EQ(run.reply()["Success"], false) << c.what;
        const std::string error = run.reply().value("Error", "");
        EXPECT_TRUE(error.find("cannot resume") != std::string::npos || error.find("cannot be used") != std::string::npos)
            << c.what << ": " << error;
        EXPECT_TRUE(tree_of(out) == before) << c.what << ": the output was changed before the checkpoint was refused";
        EXPECT_EQ(read_file(created_journal_path(checkpoint)), journal) << c.what;
    }
    // The checkpoint as the run left it still resumes, to every message once.
    write_file(checkpoint, saved_text);
    EngineRun resumed = run_engine(convert_args(input, "EML", out, true), data.path());
    ASSERT_EQ(resumed.exit_code, 0) << resumed.out.substr(0, 400);
    EXPECT_EQ(resumed.reply()["TotalConverted"], kMessages);
    EXPECT_EQ(tree_of(out).size(), static_cast<std::size_t>(kMessages));
}

// Something other than a file where the checkpoint is looked for: the resume is refused at once,
// saying what is there.
TEST(StoppedRuns, AFifoOrAFolderInPlaceOfTheCheckpointIsRefusedWithoutWaiting) {
    TempDir data;
    const fs::path input = data / "in.mbox";
    write_generated_mbox(input, 20, 5);
    const fs::path out = data / "out";
    const fs::path checkpoint = checkpoint_of(data, input, "EML", out);
    fs::create_directories(checkpoint.parent_path());
    for (const bool fifo : {true, false}) {
        fs::remove_all(checkpoint);
        if (fifo) ASSERT_EQ(::mkfifo(checkpoint.c_str(), 0600), 0);
        else fs::create_directory(checkpoint);
        const auto started = std::chrono::steady_clock::now();
        EngineRun run = run_engine(convert_args(input, "EML", out, true), data.path());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        EXPECT_EQ(run.exit_code, 1) << run.out;
        const std::string error = run.reply().value("Error", "");
        EXPECT_NE(error.find(fifo ? "it is not a regular file" : "it is a folder"), std::string::npos) << error;
        EXPECT_EQ(error.find("basic_filebuf"), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace vanta::test
