// An input that cannot be read to its end, or that changes under a run or between a run and its
// resume: the run says so and stops, and writes nothing from bytes it did not read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "child_run.hpp"
#include "engine_runner.hpp"

namespace vanta::test {
namespace {

using namespace std::chrono_literals;

std::vector<fs::path> files_under(const fs::path& root) {
    std::vector<fs::path> files;
    if (!fs::exists(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The generated messages found whole in `text`: each ends with its last body line.
int whole_messages(const std::string& text, int body_lines) {
    int whole = 0;
    for (std::size_t at = 0; (at = text.find("Line " + std::to_string(body_lines - 1) + " of message ", at)) != std::string::npos; ++at) {
        std::size_t end = text.find('\n', at);
        if (end != std::string::npos) ++whole;
    }
    return whole;
}

// Python's mailbox module: how many messages, and how many have their last body line.
std::string python_mbox_judge(const fs::path& mbox, int body_lines) {
    const std::string script =
        "import mailbox, sys\n"
        "msgs = list(mailbox.mbox(sys.argv[1]))\n"
        "last = 'Line ' + sys.argv[2] + ' of message '\n"
        "whole = sum(1 for m in msgs if m.get_payload().rstrip('\\n').endswith(last + m['Message-ID'][5:-13]))\n"
        "print(len(msgs), whole)\n";
    fs::path script_file = mbox.parent_path().parent_path() / "judge.py";
    write_file(script_file, script);
    std::string out;
    std::string command = "/usr/bin/python3 '" + script_file.string() + "' '" + mbox.string() + "' " + std::to_string(body_lines - 1) + " 2>&1";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Under AddressSanitizer the shim comes before the sanitizer's own library, which it then
// has to be told is fine.
std::map<std::string, std::string> fault_env(const fs::path& file, std::uint64_t from) {
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    return {{"LD_PRELOAD", VANTA_PREAD_FAULT_SHIM},
            {"FAULT_PREAD_PATH", fs::canonical(file).string()},
            {"FAULT_PREAD_FROM", std::to_string(from)},
            {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"}};
}

TEST(InputIntegrity, AReadErrorStopsTheRunAtItsOffsetAndNoItemIsCut) {
    TempDir data;
    constexpr int kMessages = 200, kLines = 20;
    const fs::path input = data / "in.mbox";
    std::string bytes = write_generated_mbox(input, kMessages, kLines);
    const std::uint64_t bad = bytes.size() / 2;
    const std::string at = "at byte " + std::to_string(bad);

    EngineRun explored = run_engine({"explore", input.string()}, data.path(), "", fault_env(input, bad));
    EXPECT_EQ(explored.exit_code, 1);
    EXPECT_EQ(explored.reply()["Success"], false);
    EXPECT_NE(explored.reply().value("Error", "").find(at), std::string::npos) << explored.out;

    // The folder listing streams its items, so its verdict comes last; a listing cut short is no success.
    EngineRun listed = run_engine({"extract", input.string(), "0"}, data.path(), "", fault_env(input, bad));
    EXPECT_EQ(listed.exit_code, 1);
    EXPECT_EQ(listed.reply()["Success"], false) << listed.out.substr(listed.out.size() > 400 ? listed.out.size() - 400 : 0);
    EXPECT_NE(listed.reply().value("Error", "").find(at), std::string::npos);
    EXPECT_LT(listed.reply()["Messages"].size(), static_cast<std::size_t>(kMessages));

    for (const char* format : {"EML", "MBOX", "CSV"}) {
        fs::path out = data / ("out-" + std::string(format));
        EngineRun run = run_engine({"convert", input.string(), format, out.string(), "all", "--pause-file", (data / "p").string()}, data.path(),
                                   "", fault_env(input, bad));
        Json reply = run.reply();
        EXPECT_EQ(run.exit_code, 1) << format;
        EXPECT_EQ(reply["Success"], false) << format;
        std::string error = reply.value("Error", "");
        EXPECT_NE(error.find(at), std::string::npos) << format << ": " << run.out;
        EXPECT_NE(error.find("Input/output error"), std::string::npos) << error;
        const int converted = reply.value("TotalConverted", -1);
        // The file is not read to its end: how many items it holds is not known.
        EXPECT_NE(reply.value("Message", "").find(" of at least "), std::string::npos) << format << ": " << reply.value("Message", "");
        auto files = files_under(out);
        if (std::string(format) == "EML") {
            EXPECT_GT(converted, 0) << format;
            EXPECT_LT(converted, kMessages) << format;
            EXPECT_EQ(files.size(), static_cast<std::size_t>(converted));
            int whole = 0;
            for (const fs::path& file : files) whole += whole_messages(read_file(file), kLines);
            EXPECT_EQ(whole, converted) << "every file written is a whole message";
        } else {
            // One file for the run, never finished: none of it has its own name.
            EXPECT_EQ(converted, 0) << format;
            EXPECT_EQ(reply.value("OutputPath", "x"), "") << format;
            ASSERT_EQ(files.size(), 1u);
            EXPECT_EQ(files[0].filename().string().front(), '.') << format;
            if (std::string(format) == "MBOX") {
                // What the resume keeps: the messages read before the error, each whole.
                const int kept = Json::parse(read_file(checkpoint_of(data, input, format, out)))["total_written"].get<int>();
                EXPECT_GT(kept, 0);
                EXPECT_EQ(python_mbox_judge(files[0], kLines), std::to_string(kept) + " " + std::to_string(kept));
            }
        }
    }
}

// The mailbox cut to 40 % while it is converted: the run stops at the cut and says the file
// changed; what it wrote was read whole before the cut.
TEST(InputIntegrity, AFileCutWhileItIsReadStopsTheRunAndSaysSo) {
    TempDir data;
    constexpr int kMessages = 6000, kLines = 40;
    const fs::path input = data / "in.mbox";
    std::string bytes = write_generated_mbox(input, kMessages, kLines);
    ASSERT_GT(bytes.size(), 6u << 20) << "more than the reader's first block";
    const fs::path out = data / "out", pause = data / "pause";
    write_file(pause, "");
    EngineProcess engine({"convert", input.string(), "MBOX", out.string(), "all", "--pause-file", pause.string()}, data.path());
    ASSERT_TRUE(engine.wait_for_line("PROGRESS:", 20s, ":Paused"));
    ASSERT_EQ(::truncate(input.c_str(), static_cast<off_t>(bytes.size() * 2 / 5)), 0);
    fs::remove(pause);
    EXPECT_EQ(engine.wait(), 1);
    Json reply = Json::parse(engine.out(), nullptr, false);
    EXPECT_EQ(reply["Success"], false);
    EXPECT_NE(reply.value("Error", "").find("changed while it was read"), std::string::npos) << engine.out();
    // The mailbox is never finished: nothing has its own name, and the resume keeps what was read.
    EXPECT_EQ(reply.value("TotalConverted", -1), 0);
    const int kept = Json::parse(read_file(checkpoint_of(data, input, "MBOX", out)))["total_written"].get<int>();
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, kMessages * 4 / 5);
    auto files = files_under(out);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().front(), '.');
    EXPECT_EQ(python_mbox_judge(files[0], kLines), std::to_string(kept) + " " + std::to_string(kept));
}

// A stopped conversion of `messages` generated messages into `format`, paused after a part and
// killed: its checkpoint, journal and output are kept in `snapshot` to be put back per case.
struct Stopped {
    TempDir data;
    fs::path input = data / "in.mbox";
    fs::path out = data / "out";
    fs::path snapshot = data / "snapshot";
    std::string format;
    std::string bytes;
    fs::file_time_type written;

    // Paused once `pause_after` messages are done (enough messages that the pause comes long
    // before the end), or before the first with 0.
    Stopped(const std::string& f, int messages, int pause_after) : format(f) {
        bytes = write_generated_mbox(input, messages, 20);
        written = fs::last_write_time(input);
        fs::path pause = data / "pause";
        if (pause_after == 0) write_file(pause, "");
        EngineProcess engine(args(false), data.path());
        while (pause_after > 0) {
            auto line = engine.next_err_line(20s);
            if (!line) break;
            if (line->rfind("PROGRESS:", 0) == 0 && std::stoi(line->substr(9)) >= pause_after) break;
        }
        write_file(pause, "");
        EXPECT_TRUE(engine.wait_for_line("PROGRESS:", 20s, ":Paused"));
        engine.kill_now();
        engine.wait();
        fs::remove(pause);
        fs::create_directories(snapshot);
        fs::copy(data / "Quillane" / "checkpoints", snapshot / "checkpoints", fs::copy_options::recursive);
        fs::copy(out, snapshot / "out", fs::copy_options::recursive);
    }
    std::vector<std::string> args(bool resume) const {
        return {"convert", input.string(), format, out.string(), "all", "--pause-file", (data / "pause").string(), "--resume", resume ? "true" : "false"};
    }
    fs::path checkpoint() const { return checkpoint_of(data, input, format, out); }
    void restore() {
        fs::remove_all(data / "Quillane" / "checkpoints");
        fs::remove_all(out);
        fs::copy(snapshot / "checkpoints", data / "Quillane" / "checkpoints", fs::copy_options::recursive);
        fs::copy(snapshot / "out", out, fs::copy_options::recursive);
        write_file(input, bytes);
        fs::last_write_time(input, written);
    }
    // The checkpoint as the version before wrote it, with `edit` made to it.
    void as_older(const std::function<void(Json&)>& edit) {
        Json saved = Json::parse(read_file(checkpoint()));
        for (const char* key : {"seal", "source_file", "source_size", "source_mtime_ns", "source_digest"}) saved.erase(key);
        saved["version"] = 1;
        edit(saved);
        write_file(checkpoint(), saved.dump());
    }
};

// A resume after the mailbox changed, or from a checkpoint edited by hand, is refused with a
// clear error: it would skip or repeat messages, take back files that are not its own, or write
// elsewhere. Nothing is written or removed, and the checkpoint stays.
TEST(InputIntegrity, AResumeThatDoesNotHoldIsRefusedAndTouchesNothing) {
    struct Case {
        const char* name;
        std::function<void(Stopped&)> change;
        const char* error_part;
    };
    auto keep_mtime = [](Stopped& s, const std::string& bytes) {
        auto when = fs::last_write_time(s.input);
        write_file(s.input, bytes);
        fs::last_write_time(s.input, when);
    };
    const Case cases[] = {
        {"the first 100 messages compacted away",
         [](Stopped& s) { write_file(s.input, s.bytes.substr(s.bytes.find("From gen100@"))); }, "changed after the conversion stopped"},
        {"new mail appended", [](Stopped& s) { write_file(s.input, s.bytes + s.bytes.substr(0, s.bytes.find("From gen1@"))); },
         "changed after the conversion stopped"},
        {"a byte before the cursor changed, size and time kept",
         [&](Stopped& s) {
             // In the file's first 4 KiB, which the content's digest always takes in whole; further
             // on it takes samples, spread wider the farther the run got.
             std::string changed = s.bytes;
             ASSERT_LT(changed.find("message 1\n"), 4096u);
             changed[changed.find("message 1\n")] = 'M';
             keep_mtime(s, changed);
         },
         "its content differs"},
        {"the checkpoint's created_size edited",
         [](Stopped& s) {
             Json saved = Json::parse(read_file(s.checkpoint()));
             saved["created_size"] = 0;
             write_file(s.checkpoint(), saved.dump());
         },
         "changed after it was written"},
        {"a checkpoint cut short", [](Stopped& s) { write_file(s.checkpoint(), read_file(s.checkpoint()).substr(0, 100)); }, "not readable"},
        {"an older checkpoint with its cursor set back to 0", [](Stopped& s) { s.as_older([](Json& c) { c["cursor"] = 0; }); },
         "counts do not agree"},
        {"an older checkpoint with a foreign output root",
         [](Stopped& s) { s.as_older([&](Json& c) { c["output_root"] = (s.data / "elsewhere" / "in").string(); }); },
         "outside the output folder"},
        {"an older checkpoint with a cursor past the file",
         [](Stopped& s) { s.as_older([&](Json& c) { c["cursor"] = s.bytes.size() + 10; }); }, "shorter than the point"},
        {"an older checkpoint that knows more of the journal than it holds",
         [](Stopped& s) { s.as_older([](Json& c) { c["created_size"] = c["created_size"].get<std::uint64_t>() + 5; }); },
         "does not match its journal"},
        {"an older checkpoint, the mailbox written since", [&](Stopped& s) {
             s.as_older([](Json&) {});
             std::string changed = s.bytes;
             changed[changed.find("message 7\n")] = 'M';
             write_file(s.input, changed);
             // a write in the same clock tick as the checkpoint's would leave the times equal
             fs::last_write_time(s.input, fs::last_write_time(s.checkpoint()) + 2s);
         },
         "changed after the conversion stopped"},
    };
    Stopped stopped("EML", 20000, 1000);
    const std::size_t made = files_under(stopped.out).size();
    ASSERT_GT(made, 0u);
    for (const Case& c : cases) {
        stopped.restore();
        c.change(stopped);
        EngineRun run = run_engine(stopped.args(true), stopped.data.path());
        EXPECT_EQ(run.exit_code, 1) << c.name << ": " << run.out;
        EXPECT_NE(run.reply().value("Error", "").find(c.error_part), std::string::npos) << c.name << ": " << run.out;
        EXPECT_EQ(files_under(stopped.out).size(), made) << c.name << ": nothing written, nothing taken back";
        EXPECT_FALSE(fs::exists(stopped.data / "elsewhere")) << c.name;
        EXPECT_TRUE(fs::exists(stopped.checkpoint())) << c.name;
    }
    // The checkpoint as it was resumes, to every message once.
    stopped.restore();
    EngineRun resumed = run_engine(stopped.args(true), stopped.data.path());
    EXPECT_EQ(resumed.exit_code, 0) << resumed.out;
    EXPECT_EQ(files_under(stopped.out).size(), 20000u);

    // An appended file of a checkpoint that says more than the file holds is not padded out.
    Stopped mbox("MBOX", 100, 0);
    mbox.restore();
    mbox.as_older([](Json& c) {
        Json state = Json::parse(c["writer_state"].get<std::string>());
        state["size"] = state["size"].get<std::uint64_t>() + (1 << 20);
        c["writer_state"] = state.dump();
    });
    auto before = files_under(mbox.out);
    ASSERT_EQ(before.size(), 1u);
    const std::string kept = read_file(before[0]);
    EngineRun run = run_engine(mbox.args(true), mbox.data.path());
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_NE(run.reply().value("Error", "").find("shorter than the checkpoint says"), std::string::npos) << run.out;
    EXPECT_TRUE(read_file(before[0]) == kept) << "no bytes added to the file";
}

// A disk that fills up: no file has its own name before it is whole, and the reply counts what
// a resume keeps, not what was still in a buffer. Once there is room, the resume finishes the job.
TEST(InputIntegrity, AFullDiskLeavesNoHalfFileUnderItsNameAndTheReplyCountsWhatIsOnDisk) {
    struct Case {
        const char* format;
        std::vector<std::string> finals;  // names that only a whole file may have
        bool whole_items;  // each item its own file, written whole
        int messages;
    };
    const Case cases[] = {
        {"MBOX", {"in.mbox"}, false, 3000},
        {"CSV", {"in.csv"}, false, 3000},
        {"CSV", {"in.csv"}, false, 1500},  // all of it in the buffer until the file is closed
        {"HTML", {"in/index.html"}, true, 8000},  // an index past the limit
        {"PST", {"in.pst"}, false, 3000},
    };
    for (const Case& c : cases) {
        TempDir data;
        const fs::path input = data / "in.mbox";
        std::string bytes = write_generated_mbox(input, c.messages, 20);
        const fs::path out = data / "out";
        const std::vector<std::string> args = {"convert", input.string(), c.format, out.string(), "all", "--pause-file", (data / "p").string()};
        EngineRun run = run_engine_with_file_limit(args, data.path(), 600 << 10);
        Json reply = run.reply();
        ASSERT_EQ(run.exit_code, 1) << c.format << ": " << run.out.substr(0, 300) << run.err.substr(0, 300);
        EXPECT_EQ(reply["Success"], false) << c.format;
        for (const std::string& name : c.finals) EXPECT_FALSE(fs::exists(out / name)) << c.format << ": " << name << " is not whole";
        for (const Json& file : reply.value("ConvertedFiles", Json::array())) {
            EXPECT_EQ(fs::path(file.get<std::string>()).filename().string().front() != '.', true) << "a listed file has its own name";
        }
        const int converted = reply.value("TotalConverted", -1);
        if (!c.whole_items) {
            EXPECT_EQ(converted, 0) << c.format << ": no item is in a file of its own name";
        } else {
            std::size_t pages = 0;
            for (const fs::path& file : files_under(out)) pages += file.extension() == ".html" && file.filename().string().front() != '.';
            EXPECT_EQ(pages, static_cast<std::size_t>(converted)) << c.format;
        }
        EngineRun resumed = run_engine({"convert", input.string(), c.format, out.string(), "all", "--pause-file", (data / "p").string(),
                                        "--resume", "true"},
                                       data.path());
        EXPECT_EQ(resumed.exit_code, 0) << c.format << ": " << resumed.out.substr(0, 300);
        EXPECT_EQ(resumed.reply()["TotalConverted"], c.messages) << c.format;
        for (const std::string& name : c.finals) EXPECT_TRUE(fs::exists(out / name)) << c.format << ": " << name;
        std::size_t parts = 0;
        for (const fs::path& file : files_under(out)) parts += file.extension() == ".part";
        EXPECT_EQ(parts, 0u) << c.format;
        if (std::string(c.format) == "MBOX") {
            EXPECT_TRUE(read_file(out / "in.mbox") == bytes) << "every message once, in order";
        }
        if (std::string(c.format) == "CSV") {
            // The rows the stopped run had only in its buffer are written by the resume.
            const std::string table = read_file(out / "in.csv");
            std::size_t rows = 0;
            for (std::size_t at = table.find(",Message,"); at != std::string::npos; at = table.find(",Message,", at + 1)) ++rows;
            EXPECT_EQ(rows, static_cast<std::size_t>(c.messages)) << "every message once";
        }
    }
}

}  // namespace
}  // namespace vanta::test
