// Splitting mbox files: the dialects, and the lines that must never split a message.
#include <gtest/gtest.h>

#include "engine_runner.hpp"
#include "readers/mbox_scanner.hpp"

namespace vanta::test {
namespace {

struct SplitCase {
    const char* name;
    std::string bytes;
    MboxVariant variant;
    std::vector<std::string> messages;  // each message as it must come out, quoting undone
};

std::string header(const char* subject) { return std::string("From: a@example.com\nSubject: ") + subject + "\n\n"; }
const std::string kSep1 = "From a@example.com Mon Jan  1 10:00:00 2024\n";
const std::string kSep2 = "From b@example.com Tue Jan  2 11:30:00 2024\n";

std::vector<SplitCase> split_cases() {
    std::string body_cl = "Quoted block:\n\nFrom x@example.com Mon Jan  1 00:00:00 2024\nSubject: inside\n\nend\n";
    return {
        {"two plain messages", kSep1 + header("one") + "body one\n\n" + kSep2 + header("two") + "body two\n\n", MboxVariant::Mboxo,
         {header("one") + "body one\n", header("two") + "body two\n"}},
        {"mboxrd quoting undone by one level", kSep1 + header("q") + ">From a\n>>From b\n\n", MboxVariant::Mboxrd,
         {header("q") + "From a\n>From b\n"}},
        {"mboxo keeps a doubly quoted line", kSep1 + header("o") + ">From a\n>>>>x\n\n", MboxVariant::Mboxo, {header("o") + "From a\n>>>>x\n"}},
        {"unquoted From line in a body after a blank line", kSep1 + header("b") + "text\n\nFrom the desk of Erin: hello\nmore\n\n", MboxVariant::Mboxo,
         {header("b") + "text\n\nFrom the desk of Erin: hello\nmore\n"}},
        {"a separator-like line not followed by a header", kSep1 + header("c") + "x\n\n" + kSep2 + "not a header line\n\n", MboxVariant::Mboxo,
         {header("c") + "x\n\n" + kSep2 + "not a header line\n"}},
        {"mboxcl2 body holds a full separator and header",
         kSep1 + "From: a@example.com\nContent-Length: " + std::to_string(body_cl.size()) + "\n\n" + body_cl + "\n" + kSep2 + header("after") + "z\n\n",
         MboxVariant::Mboxcl2,
         {"From: a@example.com\nContent-Length: " + std::to_string(body_cl.size()) + "\n\n" + body_cl, header("after") + "z\n"}},
        {"wrong Content-Length falls back to separators",
         kSep1 + "From: a@example.com\nContent-Length: 3\n\nlong body\n\n" + kSep2 + header("n") + "y\n\n", MboxVariant::Mboxo,
         {"From: a@example.com\nContent-Length: 3\n\nlong body\n", header("n") + "y\n"}},
        {"CRLF line ends", "From a@example.com Mon Jan  1 10:00:00 2024\r\nFrom: a@example.com\r\nSubject: w\r\n\r\nx\r\n\r\n" + kSep2 + header("u") + "v\n",
         MboxVariant::Mboxo, {"From: a@example.com\r\nSubject: w\r\n\r\nx\r\n", header("u") + "v\n"}},
        {"last message without a trailing blank line", kSep1 + header("end") + "no blank", MboxVariant::Mboxo, {header("end") + "no blank"}},
        {"empty file", "", MboxVariant::Mboxo, {}},
    };
}

TEST(MboxScanner, SplitsEveryDialectCase) {
    TempDir dir;
    for (const SplitCase& c : split_cases()) {
        fs::path file = dir / "case.mbox";
        write_file(file, c.bytes);
        MboxScanner scanner;
        auto opened = scanner.open(file);
        ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error();
        EXPECT_EQ(scanner.variant(), c.variant) << c.name;
        std::vector<std::string> got;
        MboxMessage message;
        while (scanner.next(message, true)) {
            EXPECT_EQ(message.size, message.bytes.size()) << c.name;
            got.push_back(message.bytes);
        }
        EXPECT_EQ(got, c.messages) << c.name;
    }
}

TEST(MboxScanner, CountingAgreesWithReadingAndSeekFindsEachMessage) {
    TempDir dir;
    fs::path file = dir / "gen.mbox";
    write_generated_mbox(file, 50);
    MboxScanner scanner;
    ASSERT_TRUE(scanner.open(file).ok());
    std::vector<std::uint64_t> offsets;
    MboxMessage message;
    while (scanner.next(message, false)) offsets.push_back(message.offset);
    ASSERT_EQ(offsets.size(), 50u);
    ASSERT_TRUE(scanner.seek(offsets[17]).ok());
    ASSERT_TRUE(scanner.next(message, true));
    EXPECT_NE(message.bytes.find("Subject: Generated message 17\n"), std::string::npos);
    EXPECT_FALSE(scanner.seek(offsets[17] + 1).ok()) << "an offset inside a message finds nothing";
}

TEST(MboxScanner, RefusesAFileThatIsNoMailbox) {
    TempDir dir;
    write_file(dir / "x.mbox", "Subject: no separator\n\nbody\n");
    MboxScanner scanner;
    EXPECT_FALSE(scanner.open(dir / "x.mbox").ok());
}

TEST(MboxScanner, TellsSeparatorsFromBodyText) {
    struct Case {
        const char* line;
        bool separator;
    };
    const Case cases[] = {
        {"From MAILER-DAEMON Fri Jul  8 12:08:34 2011\n", true},
        {"From - Mon Mar 11 09:00:00 2024\n", true},
        {"From user@example.com Sat, 12 Mar 2024 10:00:00 +0000\r\n", true},
        {"From the desk of Erin: hello\n", false},
        {"From here on, 10:30 in 2024\n", false},
        {"From a@b.c\n", false},
        {"from a@b.c Mon Jan  1 10:00:00 2024\n", false},
        {">From a@b.c Mon Jan  1 10:00:00 2024\n", false},
    };
    for (const Case& c : cases) EXPECT_EQ(looks_like_from_line(c.line), c.separator) << c.line;
}

}  // namespace
}  // namespace vanta::test
