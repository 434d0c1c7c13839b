// The real vantaEngine: a PST conversion paused, killed while paused and resumed must hold every
// message of the mailbox exactly once; readpst must agree.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "pst_checker.hpp"
#include "test_items.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;

// Writes count distinct messages, each with a text body and one base64 attachment of
// attachment_lines lines, and repeats the whole set copies times. Message k is a copy of message k
// % count, so a repeat has the same subject and Message-ID as its first copy.
void write_mbox(const fs::path& path, int count, int copies = 1, std::size_t attachment_lines = 1) {
    std::ofstream out(path, std::ios::binary);
    for (int k = 0; k < count * copies; ++k) {
        const int i = k % count;
        out << "From sender@example.org Mon Jan  1 00:00:00 2024\n"
            << "From: Sender <sender@example.org>\nTo: you@example.org\nSubject: Number " << i << "\n"
            << "Date: Mon, 1 Jan 2024 00:00:00 +0000\nMessage-ID: <n" << i << "@example.org>\nMIME-Version: 1.0\n"
            << "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nBody " << i << "\n"
            << "--b\nContent-Type: application/octet-stream; name=\"a" << i << ".bin\"\nContent-Transfer-Encoding: base64\n\n";
        // Every line adds the same 73 bytes, so the line count sets the attachment size.
        for (std::size_t l = 0; l < attachment_lines; ++l)
            out << "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWkFC\n";
        out << "--b--\n\n";
    }
}

// A spawned process, with the read ends of pipes on its stderr and stdout.
struct Child {
    pid_t pid = -1;
    FILE* err = nullptr;
    FILE* out = nullptr;
};

// Spawns args[0] as a path, with no PATH search. The pipes' write ends become fd 2 and fd 1, and
// the child closes the read ends.
Child start(const std::vector<std::string>& args) {
    int err[2], out[2];
    EXPECT_EQ(pipe(err), 0);
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Child child;
    EXPECT_EQ(posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copies of the write ends must be closed, or reading would never reach end of
    // file after the child exits.
    close(err[1]);
    close(out[1]);
    child.err = fdopen(err[0], "r");
    child.out = fdopen(out[0], "r");
    return child;
}

// Reads until end of file, that is, until the child closes the pipe or exits.
std::string rest(FILE* f) {
    std::string s;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) s.append(buffer, n);
    return s;
}

TEST(EnginePst, PauseKillAndResumeKeepEveryMessageOnce) {
    auto dir = pst_test::scratch("engine");
    // Set before spawning, so both engine runs inherit it through environ.
    setenv("APPDATA", (dir / "data").c_str(), 1);  // the checkpoint goes to the test's own folder
    setenv("VANTA_ENGINE_THREADS", "4", 1);        // items decoded ahead are in flight at the kill
    const int count = 20000;                       // enough that the run is not done before the pause lands
    write_mbox(dir / "Box.mbox", count);
    const fs::path marker = dir / "pause";
    auto args = [&](bool resume) {
        return std::vector<std::string>{
            VANTA_ENGINE,    "convert",  (dir / "Box.mbox").string(), "PST", (dir / "out").string(), "all", "--pause-file",
            marker.string(), "--resume", resume ? "true" : "false"};
    };

    Child first = start(args(false));
    char line[4096];
    bool paused = false;
    // Reads stderr line by line. Once a PROGRESS line reports a third of the messages, it creates
    // the pause file once. The loop stops at the first line containing ":Paused".
    while (fgets(line, sizeof line, first.err)) {
        std::string l(line);
        long long current = 0;
        // rfind at position 0 is a prefix test; the number follows the nine characters of
        // "PROGRESS:". Other lines leave current at 0.
        if (l.rfind("PROGRESS:", 0) == 0) current = std::atoll(l.c_str() + 9);
        if (current >= count / 3 && !fs::exists(marker)) std::ofstream(marker) << "";
        if (l.find(":Paused") != std::string::npos) {
            paused = true;
            break;
        }
    }
    ASSERT_TRUE(paused) << "the engine never reported the pause";
    // SIGKILL cannot be caught, so the engine does no tidying; the resumed run finds only what was
    // on disk at the pause.
    kill(first.pid, SIGKILL);
    int status = 0;
    waitpid(first.pid, &status, 0);
    fclose(first.err);
    fclose(first.out);
    EXPECT_FALSE(fs::exists(dir / "out" / "Box.pst")) << "a killed run left a file under the final name";

    // Removed first, so the resumed run is not paused by the same marker.
    fs::remove(marker);
    Child second = start(args(true));
    // Both pipes are read to end of file before waitpid, so the status is collected after the
    // child has closed its output.
    std::string log = rest(second.err);
    std::string reply = rest(second.out);
    waitpid(second.pid, &status, 0);
    fclose(second.err);
    fclose(second.out);
    ASSERT_EQ(WEXITSTATUS(status), 0) << reply;
    EXPECT_NE(reply.find("\"Success\":true"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Box.pst"), std::string::npos) << reply;

    pstcheck::PstReader reader;
    ASSERT_TRUE(reader.open(dir / "out" / "Box.pst")) << reader.problems().front();
    std::multiset<std::string> subjects;
    for (const auto& [nid, node] : reader.nodes()) {
        // A node whose NID has low five bits 0x04 is a message; 0x0037 is its subject property.
        if ((nid & 0x1F) == 0x04) subjects.insert(reader.string_of(reader.properties(nid), 0x0037));
    }
    std::multiset<std::string> want;
    // A multiset comparison fails on a message lost, or written twice, across the kill and the
    // resume.
    for (int i = 0; i < count; ++i) want.insert("Number " + std::to_string(i));
    EXPECT_EQ(subjects, want);
    // Every file left in out must be Box.pst, with no leftover partial file beside it.
    for (const auto& e : fs::directory_iterator(dir / "out")) EXPECT_EQ(e.path().filename(), "Box.pst");

    ASSERT_TRUE(pst_test::installed("readpst", "pst-utils"));
    {
        fs::create_directories(dir / "read");
        std::string out = pst_test::capture("readpst -S -D -j 0 -o '" + (dir / "read").string() + "' '" +
                                            (dir / "out" / "Box.pst").string() + "' 2>&1");
        // readpst reports the items it read; this must equal count.
        EXPECT_NE(out.find("- " + std::to_string(count) + " items done"), std::string::npos) << out;
    }
    unsetenv("APPDATA");
    fs::remove_all(dir);
}

// The page's PST options as the engine receives them, through to the files and readpst.
TEST(EnginePst, OptionsOfThePstExport) {
    ASSERT_TRUE(pst_test::installed("readpst", "pst-utils"));
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        int files_at_least;
        int messages;
        bool attachments;
    };
    // Each case lists the flags appended to the command, the least number of PST files, the
    // messages readpst must find over all files, and whether every message keeps its attachment.
    const Case cases[] = {
        {"duplicates removed", {"--remove-duplicate-messages", "true"}, 1, 300, true},
        {"duplicates kept", {"--remove-duplicate-messages", "false"}, 1, 600, true},
        {"without attachments", {"--migrate-without-attachments", "true"}, 1, 600, false},
        {"split at 1 MB", {"--split-resultant-pst", "true", "--max-pst-size", "1"}, 3, 600, true},
        {"split ticked, no size", {"--split-resultant-pst", "true", "--max-pst-size", ""}, 1, 600, true},
    };
    auto dir = pst_test::scratch("options");
    setenv("APPDATA", (dir / "data").c_str(), 1);
    // 300 messages written twice give 600; removing duplicates should leave 300.
    write_mbox(dir / "Twice.mbox", 300, 2, 100);  // every message twice, about 7 KB each
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty output folder.
        fs::remove_all(dir / "out");
        std::vector<std::string> args{VANTA_ENGINE,
                                      "convert",
                                      (dir / "Twice.mbox").string(),
                                      "PST",
                                      (dir / "out").string(),
                                      "all",
                                      "--pause-file",
                                      (dir / "pause").string(),
                                      "--include-attachments",
                                      "true"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        Child child = start(args);
        // Stderr is read to its end and dropped; only the stdout reply is kept.
        rest(child.err);
        std::string reply = rest(child.out);
        int status = 0;
        waitpid(child.pid, &status, 0);
        fclose(child.err);
        fclose(child.out);
        EXPECT_EQ(WEXITSTATUS(status), 0) << reply;
        int files = 0, messages = 0, attachments = 0;
        for (const auto& e : fs::directory_iterator(dir / "out")) {
            ASSERT_EQ(e.path().extension(), ".pst") << e.path();
            ++files;
            // In the split case, each part must stay within 1 MiB.
            if (std::string(c.name).rfind("split at", 0) == 0) {
                EXPECT_LE(fs::file_size(e.path()), 1u << 20);
            }
            // A fresh read folder per file, so the counts cover only that file's output.
            fs::remove_all(dir / "read");
            fs::create_directories(dir / "read");
            int read_status = -1;
            std::string log = pst_test::capture("readpst -S -j 0 -o '" + (dir / "read").string() + "' '" + e.path().string() + "' 2>&1",
                                                &read_status);
            EXPECT_EQ(read_status, 0) << log;
            for (const auto& r : fs::recursive_directory_iterator(dir / "read")) {
                if (!r.is_regular_file()) continue;
                std::string name = r.path().filename().string();
                // Files readpst writes with all-digit names count as messages, and any other file
                // counts as an attachment.
                if (name.find_first_not_of("0123456789") == std::string::npos) ++messages;
                else ++attachments;
            }
        }
        EXPECT_GE(files, c.files_at_least);
        EXPECT_EQ(messages, c.messages);
        // One attachment per message, or none at all.
        EXPECT_EQ(attachments, c.attachments ? c.messages : 0);
    }
    unsetenv("APPDATA");
    fs::remove_all(dir);
}

}  // namespace
