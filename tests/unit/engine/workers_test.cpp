// Runs on several workers against runs on one: the same files with the same bytes and names, the
// same reply, the same items in the same order.
#include <gtest/gtest.h>

#include <map>

#include "engine_runner.hpp"
#include "scoped_env.hpp"

namespace vanta::test {
namespace {

using tessaline::testing::ScopedEnv;

// Messages that make the writers work: charsets, attachments, quoted From lines, subjects that
// give the same file name, a message of headers alone and one that is no MIME at all.
std::string mixed_mailbox() {
    std::string bytes = read_file(fixture("mixed.mbox"));
    for (int n = 0; n < 120; ++n) {
        bytes += "From m" + std::to_string(n) + "@example.com Tue Mar  5 08:00:00 2024\n";
        bytes += "From: =?ISO-8859-1?Q?J=F6rg_" + std::to_string(n) + "?= <m" + std::to_string(n) + "@example.com>\n";
        bytes += "To: team@example.org\nDate: Tue, 5 Mar 2024 08:" + std::to_string(10 + n % 50) + ":00 +0100\n";
        bytes += n % 7 == 0 ? std::string("Subject: Same name\n") : "Subject: Report " + std::to_string(n) + "\n";
        if (n % 5 != 0) bytes += "Message-ID: <m-" + std::to_string(n % 90) + "@example.com>\n";  // some repeat
        if (n % 3 == 0) {
            bytes += "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b" + std::to_string(n) + "\"\n\n";
            bytes += "--b" + std::to_string(n) + "\nContent-Type: text/html; charset=windows-1252\n\n<p>Caf\xe9 " + std::to_string(n) +
                     "</p>\n>From the quoted line\n";
            bytes += "--b" + std::to_string(n) + "\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n";
            bytes += "Content-Disposition: attachment; filename=\"data.bin\"\n\nAAECAwQFBgcICQ==\n--b" + std::to_string(n) + "--\n\n";
        } else if (n == 50) {
            bytes += "\n";  // headers alone
        } else if (n == 61) {
            bytes += "MIME-Version: 1.0\nContent-Type: multipart/mixed\n\nno boundary anywhere\n\n";
        } else {
            bytes += "Content-Type: text/plain; charset=koi8-r\n\n\xf0\xd2\xc9\xd7\xc5\xd4 " + std::to_string(n) + "\n";
            for (int l = 0; l < n % 40; ++l) bytes += "Line " + std::to_string(l) + " of a longer body\n";
            bytes += "\n";
        }
    }
    return bytes;
}

// Every file below `root` by its path there, with its bytes. A PDF's creation time is the
// clock's, not the run's: it is blanked.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string name = fs::relative(entry.path(), root).string();
        if (entry.is_directory()) {
            files[name + "/"] = "";
            continue;
        }
        std::string bytes = read_file(entry.path());
        for (std::size_t at = bytes.find("/CreationDate (D:"); at != std::string::npos; at = bytes.find("/CreationDate (D:", at + 1)) {
            for (std::size_t i = at + 17; i < bytes.size() && bytes[i] != ')'; ++i) bytes[i] = '0';
        }
        files[name] = std::move(bytes);
    }
    return files;
}

// A PST file holds a random identity and the time it was made, so its bytes differ from run to
// run; its length does not.
std::map<std::string, std::string> pst_tree_of(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        files[fs::relative(entry.path(), root).string()] = entry.is_regular_file() ? std::to_string(entry.file_size()) : "";
    }
    return files;
}

// The reply with the run's own folder taken out of its paths.
std::string reply_without(const std::string& out, const fs::path& dir) {
    std::string text = out;
    for (std::size_t at = text.find(dir.string()); at != std::string::npos; at = text.find(dir.string(), at)) text.replace(at, dir.string().size(), "OUT");
    return text;
}

struct Case {
    const char* input;  // "mixed" (the mailbox above), or a fixture
    const char* format;
    std::vector<std::string> flags;
};

TEST(Workers, ConversionsOnSeveralWorkersWriteWhatOneWorkerWrites) {
    TempDir data;
    write_file(data / "mixed.mbox", mixed_mailbox());
    const std::vector<std::string> attachments_apart = {"--save-attachments-separately", "true"};
    const std::vector<std::string> filtered = {"--remove-duplicate-messages", "true", "--date-filter-enabled", "true", "--start-date",
                                               "2024-03-05", "--end-date", "2024-03-05"};
    const Case cases[] = {
        {"mixed", "EML", {}},
        {"mixed", "EML", {"--include-attachments", "false"}},
        {"mixed", "EMLX", attachments_apart},
        {"mixed", "MBOX", filtered},
        {"mixed", "CSV", {}},
        {"mixed", "HTML", {}},
        {"mixed", "PDF", {}},
        {"mixed", "PDF", {"--create-single-pdf-per-folder", "true"}},
        {"mixed", "PNG", {}},
        {"mixed", "PST", {}},
        {"mixed", "MSG", filtered},
        {"mixed", "ICS", {}},
        {"Tree", "EML", {}},
        {"Tree", "HTML", {}},
        {"calendar.ics", "PDF", {}},
        {"calendar.ics", "EML", {}},
    };
    int run = 0;
    for (const Case& c : cases) {
        fs::path input = std::string(c.input) == "mixed" ? data / "mixed.mbox" : fixture(c.input);
        std::string what = std::string(c.input) + " to " + c.format + (c.flags.empty() ? "" : " " + c.flags.front());
        std::vector<std::string> args = {"convert", input.string(), c.format, "", "all", "--pause-file", (data / "no-pause").string()};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        std::map<std::string, std::string> trees[2];
        std::string replies[2], items[2];
        for (int i = 0; i < 2; ++i) {
            ScopedEnv threads("VANTA_ENGINE_THREADS", i == 0 ? "1" : "4");
            fs::path out = data / ("out" + std::to_string(run++));
            args[3] = out.string();
            EngineRun result = run_engine(args, data.path());
            ASSERT_EQ(result.exit_code, 0) << what << ": " << result.out << result.err;
            trees[i] = std::string(c.format) == "PST" ? pst_tree_of(out) : tree_of(out);
            replies[i] = reply_without(result.out, out);
            for (const std::string& line : result.err_lines()) {
                if (line.rfind("PROGRESS:", 0) != 0) items[i] += line + "\n";
            }
        }
        EXPECT_FALSE(trees[0].empty()) << what;
        EXPECT_EQ(trees[0].size(), trees[1].size()) << what;
        for (const auto& [name, bytes] : trees[0]) {
            auto other = trees[1].find(name);
            if (other == trees[1].end()) {
                ADD_FAILURE() << what << ": " << name << " is missing from the run on several workers";
                continue;
            }
            EXPECT_TRUE(other->second == bytes) << what << ": " << name << " differs";
        }
        EXPECT_EQ(replies[0], replies[1]) << what;
        EXPECT_EQ(items[0], items[1]) << what;
    }
}

// A file that cannot be written (past the size a file may have, as on a full disk) stops the run
// at its item, whichever thread writes it: the reply, the files, the problems and the checkpoint
// are those of a run on one worker, that file is not left half written, nothing of the items
// after it is left, and the resume writes every item once.
TEST(Workers, AFileThatCannotBeWrittenStopsTheRunAtItsItemAsOnOneWorker) {
    TempDir data;
    constexpr int kMessages = 400, kTooLarge = 250;
    std::string bytes;
    for (int n = 0; n < kMessages; ++n) {
        bytes += "From m@example.com Tue Mar  5 08:00:00 2024\nFrom: m@example.com\nSubject: Note " + std::to_string(n) + "\n";
        bytes += "Date: Tue, 5 Mar 2024 08:00:00 +0100\n";  // a message without one is dated when it is written
        bytes += "Message-ID: <n" + std::to_string(n) + "@example.com>\nContent-Type: text/plain\n\n";
        if (n == kTooLarge) {
            for (std::string line(76, 'x'); line.size() < (400u << 10); line += line) bytes += line + "\n";
        } else {
            bytes += "A short body " + std::to_string(n) + "\n";
            if (n % 9 == 0) bytes += "Content-Type: multipart/mixed\n";  // nothing: only a line of the body
        }
        bytes += "\n";
    }
    const fs::path input = data / "in.mbox";
    write_file(input, bytes);
    for (const char* format : {"EML", "EMLX", "HTML", "MSG"}) {
        std::map<std::string, std::string> trees[2];
        std::string replies[2], lines[2], checkpoints[2];
        fs::path outs[2];
        for (int i = 0; i < 2; ++i) {
            outs[i] = data / (std::string(format) + (i == 0 ? "-one" : "-all"));
            std::vector<std::string> args = {"convert", input.string(), format, outs[i].string(), "all", "--pause-file", (data / "p").string()};
            EngineRun run = run_engine_with_file_limit(args, data.path(), 300 << 10, {{"VANTA_ENGINE_THREADS", i == 0 ? "1" : "4"}});
            ASSERT_EQ(run.exit_code, 1) << format << ": " << run.out.substr(0, 400) << run.err.substr(0, 400);
            Json reply = run.reply();
            EXPECT_EQ(reply["TotalConverted"], kTooLarge) << format;
            EXPECT_NE(reply.value("Error", "").find("Note 250"), std::string::npos) << format << ": " << reply.value("Error", "");
            trees[i] = tree_of(outs[i]);
            replies[i] = reply_without(run.out, outs[i]);
            for (const std::string& line : run.err_lines()) {
                if (line.rfind("PROGRESS:", 0) != 0) lines[i] += line + "\n";
            }
            // Where the checkpoint points and what it counts; its journal may end before the entry of
            // the file that failed (taken back with its item), and the seal goes with it.
            Json checkpoint = Json::parse(reply_without(read_file(checkpoint_of(data, input, format, outs[i])), outs[i]));
            checkpoint.erase("created_size");
            checkpoint.erase("seal");
            checkpoints[i] = checkpoint.dump();
        }
        EXPECT_EQ(replies[0], replies[1]) << format;
        EXPECT_EQ(lines[0], lines[1]) << format;
        EXPECT_EQ(checkpoints[0], checkpoints[1]) << format;
        EXPECT_EQ(trees[0].size(), trees[1].size()) << format;
        for (const auto& [name, content] : trees[1]) {
            auto one = trees[0].find(name);
            EXPECT_TRUE(one != trees[0].end() && one->second == content) << format << ": " << name << " is not what one worker leaves";
        }
        for (const auto& [name, content] : trees[1]) {
            std::size_t at = name.find("Note ");
            EXPECT_TRUE(at == std::string::npos || std::stoi(name.substr(at + 5)) < kTooLarge)
                << format << ": " << name << " is of the failed item or one after it";
        }

        // With room again, the resume writes the rest, each item once, as one uninterrupted run does.
        std::vector<std::string> resume = {"convert", input.string(), format, outs[1].string(), "all", "--pause-file", (data / "p").string(),
                                           "--resume", "true"};
        EngineRun resumed = run_engine(resume, data.path(), "", {{"VANTA_ENGINE_THREADS", "4"}});
        ASSERT_EQ(resumed.exit_code, 0) << format << ": " << resumed.out.substr(0, 400);
        const fs::path whole = data / (std::string(format) + "-whole");
        EngineRun uninterrupted = run_engine({"convert", input.string(), format, whole.string(), "all", "--pause-file", (data / "p").string()},
                                             data.path(), "", {{"VANTA_ENGINE_THREADS", "1"}});
        ASSERT_EQ(uninterrupted.exit_code, 0) << format;
        EXPECT_TRUE(tree_of(outs[1]) == tree_of(whole)) << format << ": the resumed output is not that of a run that was never stopped";
    }
}

// The Explorer's listing: the same reply, and ITEM lines in file order with progress that only
// goes up.
TEST(Workers, ExtractListsItemsInFileOrder) {
    TempDir data;
    write_file(data / "mixed.mbox", mixed_mailbox());
    for (const char* input : {"mixed", "calendar.ics"}) {
        fs::path file = std::string(input) == "mixed" ? data / "mixed.mbox" : fixture(input);
        std::string replies[2];
        std::vector<std::string> items[2];
        for (int i = 0; i < 2; ++i) {
            ScopedEnv threads("VANTA_ENGINE_THREADS", i == 0 ? "1" : "4");
            EngineRun result = run_engine({"extract", file.string(), "0"}, data.path());
            ASSERT_EQ(result.exit_code, 0) << result.err;
            replies[i] = result.out;
            long long last = 0;
            for (const std::string& line : result.err_lines()) {
                if (line.rfind("ITEM:", 0) == 0) items[i].push_back(line);
                if (line.rfind("PROGRESS:", 0) == 0) {
                    long long current = std::stoll(line.substr(9));
                    EXPECT_GE(current, last) << input << ": " << line;
                    last = current;
                }
            }
        }
        EXPECT_EQ(replies[0], replies[1]) << input;
        EXPECT_EQ(items[0], items[1]) << input;
        Json reply = Json::parse(replies[1]);
        ASSERT_EQ(items[1].size(), reply["Messages"].size()) << input;
        for (std::size_t i = 0; i < items[1].size(); ++i) {
            EXPECT_EQ(Json::parse(items[1][i].substr(5)), reply["Messages"][i]) << input << " item " << i;
        }
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// One large message costs a few times its size, not ten: an attachment, a body that is one long
// line, a header block of many fields, on several workers. The peak is the engine's own (its
// rusage); the libraries' start costs some tens of MiB.
TEST(Memory, OneLargeMessageStaysWithinAFewTimesItsSize) {
    constexpr std::size_t kSize = 48u << 20;
    TempDir data;
    std::string head = "From big@example.com Mon Jan  1 00:00:00 2024\nFrom: big@example.com\nSubject: big\n";
    std::string attachment = head + "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nsee the file\n"
                                    "--b\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n"
                                    "Content-Disposition: attachment; filename=big.bin\n\n";
    for (std::string line(76, 'Q'); attachment.size() < kSize;) attachment += line + "\n";
    write_file(data / "attachment.mbox", attachment + "--b--\n");
    write_file(data / "line.mbox", head + "\n" + std::string(kSize, 'x') + "\n");
    std::string fields = head;
    for (std::string field = "X-Filler: " + std::string(990, 'a') + "\n"; fields.size() < kSize;) fields += field;
    write_file(data / "fields.mbox", fields + "\nbody\n");
    // Let go before the runs, so that this process's memory is not counted with theirs.
    attachment = fields = std::string();
    struct Case {
        const char* file;
        std::vector<std::string> args;  // after the input
        double times;                   // of the message's size
    };
    // The page of one long line leaves room for the scanners' windows over that line (the reader's
    // and the count's, which may overlap on a busy machine).
    const Case cases[] = {
        {"attachment.mbox", {"EML"}, 2.0},
        {"line.mbox", {"HTML"}, 4.75},
        {"fields.mbox", {"EML"}, 4.75},
    };
    ScopedEnv threads("VANTA_ENGINE_THREADS", "4");
    for (const Case& c : cases) {
        fs::path out = data / ("out-" + std::string(c.file) + c.args[0]);
        EngineRun run = run_engine_for_peak(
            {"convert", (data / c.file).string(), c.args[0], out.string(), "all", "--pause-file", (data / "no-pause").string()}, data.path());
        ASSERT_EQ(run.exit_code, 0) << c.file << " to " << c.args[0];
        double peak_mib = static_cast<double>(run.max_rss_kib) / 1024;
        double bound_mib = c.times * (kSize >> 20) + 48;
        EXPECT_LE(peak_mib, bound_mib) << c.file << " to " << c.args[0];
    }
}
#endif

}  // namespace
}  // namespace vanta::test
