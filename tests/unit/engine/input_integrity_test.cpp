// An input that cannot be read to its end, or that changes under a run or between a run and its
// resume: the run says so and stops, and writes nothing from bytes it did not read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <thread>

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
        EXPECT_GT(converted, 0) << format;
        EXPECT_LT(converted, kMessages) << format;
        auto files = files_under(out);
        if (std::string(format) == "EML") {
            EXPECT_EQ(files.size(), static_cast<std::size_t>(converted));
            int whole = 0;
            for (const fs::path& file : files) whole += whole_messages(read_file(file), kLines);
            EXPECT_EQ(whole, converted) << "every file written is a whole message";
        } else if (std::string(format) == "MBOX") {
            ASSERT_EQ(files.size(), 1u);
            EXPECT_EQ(python_mbox_judge(files[0], kLines), std::to_string(converted) + " " + std::to_string(converted));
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
    const int converted = reply.value("TotalConverted", -1);
    EXPECT_GT(converted, 0);
    EXPECT_LT(converted, kMessages * 4 / 5);
    auto files = files_under(out);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(python_mbox_judge(files[0], kLines), std::to_string(converted) + " " + std::to_string(converted));
}

}  // namespace
}  // namespace vanta::test
