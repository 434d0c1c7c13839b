// Splitting mbox files: the separator rule, the dialects, and the same answers at every window edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "engine_runner.hpp"
#include "readers/mbox_scanner.hpp"

namespace vanta::test {
namespace {

// Each case is one whole mbox file. `bytes` is written to disk unchanged, and `variant` is what
// scanner.variant() must report right after open(). `messages` lists, in order, what next() must
// return for each message: the From_ line is not part of it, nor is the one blank line before the
// next separator. For example, kSep1 + header("one") + "body one\n\n" yields header("one") + "body
// one\n".
struct SplitCase {
    const char* name;
    std::string bytes;
    MboxVariant variant;
    std::vector<std::string> messages;  // each message as it must come out, quoting undone
};

std::string header(const char* subject) { return std::string("From: a@example.com\nSubject: ") + subject + "\n\n"; }
// kSep1 and kSep2 have the full From_ shape and end in LF. kSep3 is a shorter one of the same
// shape, used where a separator sits inside a body or a Content-Length span.
const std::string kSep1 = "From a@example.com Mon Jan  1 10:00:00 2024\n";
const std::string kSep2 = "From b@example.com Tue Jan  2 11:30:00 2024\n";
const std::string kSep3 = "From x@y Mon Jan  1 00:00:00 2001\n";
// Drops the last character, the LF of a separator. This lets a case end the file on a From_ line
// with no line end, or embed a separator inside a longer line.
std::string strip(const std::string& line) { return line.substr(0, line.size() - 1); }

std::vector<SplitCase> split_cases() {
    // A body that holds a blank line, a full From_ line and a header field after it. By the
    // separator rule it would split, so only a Content-Length that spans it keeps it whole. It is
    // 14 + 1 + 44 + 16 + 1 + 4 = 80 bytes.
    std::string body_cl = "Quoted block:\n\nFrom x@example.com Mon Jan  1 00:00:00 2024\nSubject: inside\n\nend\n";
    // The length is taken from the body itself, so the header reads "Content-Length: 80". The
    // count covers every body byte, including the last LF.
    std::string cl_head = "From: a@example.com\nContent-Length: " + std::to_string(body_cl.size()) + "\n\n";
    // The same idea with CRLF line ends. The CRs are counted too: 3 + 2 + 35 + 13 = 53 bytes.
    std::string body_crlf = "a\r\n\r\nFrom x@y Mon Jan  1 00:00:00 2001\r\nSubject: in\r\n";
    std::string crlf_head = "X-A: 1\r\nContent-Length: " + std::to_string(body_crlf.size()) + "\r\n\r\n";
    // 48 bytes is also the small max_line used by the window test. A line of these 48 bytes plus
    // its line end is longer than that limit, so the scanner only ever sees it in pieces.
    std::string long_line(48, 'x');
    // "2024" is a year only where a cut after it leaves it a word of its own.
    std::string long_from = "From b@example.com Tue Jan  2 11:30:00 ";
    // The prefix is 39 bytes, so 211 'z's bring the line to 250 bytes, and " 2024" ends exactly at
    // byte 255. Cut there, the line looks like it ends in a year. The "x" after it makes the whole
    // line fail the shape.
    long_from += std::string(250 - long_from.size(), 'z') + " 2024x\n";
    // The table runs in three groups. The separator rule comes first, then the dialects the
    // scanner must detect, then header-block and Content-Length edges that every window size must
    // cut alike.
    return {
        // The separator rule: a From_ line at the start or after a blank line begins a message,
        // whatever follows it; in a body one that a header field follows does too, blank line
        // before it or not; no other line does.
        {"two plain messages",
         kSep1 + header("one") + "body one\n\n" + kSep2 + header("two") + "body two\n\n",
         MboxVariant::Mboxo,
         {header("one") + "body one\n", header("two") + "body two\n"}},
        {"a message with an empty header block", kSep1 + header("c") + "x\n\n" + kSep3 + "\nbody\n", MboxVariant::Mboxo, {header("c") + "x\n", "\nbody\n"}},
        {"a separator followed by a line that is no header",
         kSep1 + header("c") + "x\n\n" + kSep2 + "not a header line\n\n",
         MboxVariant::Mboxo,
         {header("c") + "x\n", "not a header line\n"}},
        {"a From_ line and a field in a body not after a blank line",
         kSep1 + header("b") + "text\n" + kSep2 + "Subject: inside\n\nmore\n",
         MboxVariant::Mboxo,
         {header("b") + "text\n", "Subject: inside\n\nmore\n"}},
        {"a From_ line that ends in two CRs and a field",
         kSep1 + header("r") + "text\n" + "From b@example.com Tue Jan  2 11:30:00 2024\r\r\n" + "Subject: inside\n\nmore\n",
         MboxVariant::Mboxo,
         {header("r") + "text\n", "Subject: inside\n\nmore\n"}},
        {"a list footer without a blank line, then a From_ line with two blanks",
         kSep1 + header("a") + "text\n\t\tAaron\nFrom cmcmanis@freegate.com  Thu Jul 16 03:13:49 1998\nReceived: from x by y\n\nbody\n",
         MboxVariant::Mboxo,
         {header("a") + "text\n\t\tAaron\n", "Received: from x by y\n\nbody\n"}},
        {"a From_ line after a MIME close delimiter",
         kSep1 + header("m") + "--Boundary-00=_PBfbLyndvxD/79x--\nFrom rolf@test.de Sat Feb  6 23:42:23 2010\nReturn-Path: <rolf@test.de>\n\nz\n",
         MboxVariant::Mboxo,
         {header("m") + "--Boundary-00=_PBfbLyndvxD/79x--\n", "Return-Path: <rolf@test.de>\n\nz\n"}},
        {"a From_ line in a body that no field follows",
         kSep1 + header("t") + "text\n" + kSep2 + "more text\n",
         MboxVariant::Mboxo,
         {header("t") + "text\n" + kSep2 + "more text\n"}},
        {"a body line that begins with From and no From_ shape, a field after it",
         kSep1 + header("p") + "text\nFrom this principle it follows:\nNote: nothing splits here\n",
         MboxVariant::Mboxo,
         {header("p") + "text\nFrom this principle it follows:\nNote: nothing splits here\n"}},
        {"a From_ line among the header lines is the message's envelope line",
         kSep1 + "X-Forwarded: yes\n" + kSep2 + "Subject: s\n\nbody\n",
         MboxVariant::Mboxo,
         {"X-Forwarded: yes\n" + kSep2 + "Subject: s\n\nbody\n"}},
        // A year wrapped to the next line: a separator when a field follows, blank line or not.
        {"a From_ line whose year was wrapped",
         kSep1 + header("w") + "x\n\nFrom s@ja.org Mon Dec 24 08:52:33 2\n001\nReturn-Path: <a@b>\n\nbody\n",
         MboxVariant::Mboxo,
         {header("w") + "x\n", "Return-Path: <a@b>\n\nbody\n"}},
        {"a year wrapped after a tab",
         kSep1 + header("w") + "x\n\nFrom s@ja.org Mon Dec 24 08:52:33\t200\n1\nReturn-Path: <a@b>\n\nbody\n",
         MboxVariant::Mboxo,
         {header("w") + "x\n", "Return-Path: <a@b>\n\nbody\n"}},
        {"a wrapped year after a line of text",
         kSep1 + header("w") + "x\nFrom s@ja.org Mon Dec 24 08:52:33 20\n01\nReturn-Path: <a@b>\n\nbody\n",
         MboxVariant::Mboxo,
         {header("w") + "x\n", "Return-Path: <a@b>\n\nbody\n"}},
        {"a wrapped year that no field follows",
         kSep1 + header("w") + "x\n\nFrom s@ja.org Mon Dec 24 08:52:33 2\n001\nplain text\n",
         MboxVariant::Mboxo,
         {header("w") + "x\n\nFrom s@ja.org Mon Dec 24 08:52:33 2\n001\nplain text\n"}},
        // Classic Mac line ends: read by them, as LF lines; a lone CR in a LF file stays text.
        {"CR line ends",
         "From a@example.com Mon Jan  1 10:00:00 2024\rFrom: a@example.com\rSubject: one\r\rbody one\r\r"
         "From b@example.com Tue Jan  2 11:30:00 2024\rSubject: two\r\rbody two\r",
         MboxVariant::Mboxo,
         {"From: a@example.com\nSubject: one\n\nbody one\n", "Subject: two\n\nbody two\n"}},
        {"a CR inside a LF file", kSep1 + header("r") + "a\rb\r\n", MboxVariant::Mboxo, {header("r") + "a\rb\r\n"}},
        {"a From_ line right after the From_ line", kSep1 + kSep2 + "Subject: s\n\nbody\n", MboxVariant::Mboxo, {kSep2 + "Subject: s\n\nbody\n"}},
        {"an unquoted From line without the From_ shape after a blank line",
         kSep1 + header("b") + "text\n\nFrom the desk of Erin: hello\nmore\n\n",
         MboxVariant::Mboxo,
         {header("b") + "text\n\nFrom the desk of Erin: hello\nmore\n"}},
        {"a quoted From_ line after a blank line",
         kSep1 + header("q") + "text\n\n>" + kSep2 + "more\n",
         MboxVariant::Mboxo,
         {header("q") + "text\n\n" + kSep2 + "more\n"}},
        {"a message without a body",
         kSep1 + "Subject: only headers\n\n" + kSep2 + header("next") + "n\n",
         MboxVariant::Mboxo,
         {"Subject: only headers\n", header("next") + "n\n"}},
        {"an empty message", kSep1 + "\n" + kSep2 + header("next") + "n\n", MboxVariant::Mboxo, {"", header("next") + "n\n"}},
        {"a From_ line that ends the file", kSep1 + header("a") + "x\n\n" + strip(kSep2), MboxVariant::Mboxo, {header("a") + "x\n", ""}},
        {"blank lines before a separator",
         kSep1 + header("a") + "x\n\n\n\n" + kSep2 + header("b") + "y\n\n\n",
         MboxVariant::Mboxo,
         {header("a") + "x\n\n\n", header("b") + "y\n\n"}},
        {"CRLF line ends",
         "From a@example.com Mon Jan  1 10:00:00 2024\r\nFrom: a@example.com\r\nSubject: w\r\n\r\nx\r\n\r\n" + kSep2 + header("u") + "v\n",
         MboxVariant::Mboxo,
         {"From: a@example.com\r\nSubject: w\r\n\r\nx\r\n", header("u") + "v\n"}},
        {"a blank line with a carriage return inside a LF file",
         kSep1 + header("a") + "x\n\r\n" + kSep2 + header("b") + "y\n",
         MboxVariant::Mboxo,
         {header("a") + "x\n", header("b") + "y\n"}},
        {"a line that only looks blank at a piece edge",
         kSep1 + header("l") + long_line + "\n" + kSep2 + "z\n",
         MboxVariant::Mboxo,
         {header("l") + long_line + "\n" + kSep2 + "z\n"}},
        {"a CRLF line that only looks blank at a piece edge",
         kSep1 + header("l") + long_line + "\r\n" + kSep2 + "z\n",
         MboxVariant::Mboxo,
         {header("l") + long_line + "\r\n" + kSep2 + "z\n"}},
        {"a From_ line inside a long line",
         kSep1 + header("l") + "y\n\n" + long_line + strip(kSep2) + long_line + "\n",
         MboxVariant::Mboxo,
         {header("l") + "y\n\n" + long_line + strip(kSep2) + long_line + "\n"}},
        // The rule reads a kilobyte from a "From " line: what lies past it is the same unknown
        // whether the window holds it or not.
        {"a From_ line whose year lies past the look-ahead",
         kSep1 + header("y") + "text\n" + "From b@example.com Tue Jan  2 11:30:00 " + std::string(1100, 'z') + " 2024\n" + "Subject: s\n\nz\n",
         MboxVariant::Mboxo,
         {header("y") + "text\n" + "From b@example.com Tue Jan  2 11:30:00 " + std::string(1100, 'z') + " 2024\n" + "Subject: s\n\nz\n"}},
        {"an over-long From_ line opens the file",
         strip(kSep1) + " remote from " + long_line + "\n" + header("f") + "x\n",
         MboxVariant::Mboxo,
         {header("f") + "x\n"}},
        {"last message without a trailing blank line", kSep1 + header("end") + "no blank", MboxVariant::Mboxo, {header("end") + "no blank"}},
        {"a file that ends inside the headers", kSep1 + "Subject: cut", MboxVariant::Mboxo, {"Subject: cut"}},
        {"empty file", "", MboxVariant::Mboxo, {}},
        // Dialects.
        // A ">>From " line is no sign of mboxrd: an mboxo writer leaves a quoted reply as it is.
        {"a doubly quoted line is mboxo text", kSep1 + header("q") + ">From a\n>>From the September 2002 issue\n\n", MboxVariant::Mboxo,
         {header("q") + "From a\n>>From the September 2002 issue\n"}},
        {"mboxo keeps a doubly quoted line", kSep1 + header("o") + ">From a\n>>>>x\n\n", MboxVariant::Mboxo, {header("o") + "From a\n>>>>x\n"}},
        {"mboxcl2 body holds a full separator and header",
         kSep1 + cl_head + body_cl + "\n" + kSep2 + header("after") + "z\n\n",
         MboxVariant::Mboxcl2,
         {cl_head + body_cl, header("after") + "z\n"}},
        {"mboxcl body with a quoted From line",
         kSep1 + "Content-Length: 16\n\nsome\n>From here\n\n" + kSep2 + header("after") + "z\n",
         MboxVariant::Mboxcl,
         {"Content-Length: 16\n\nsome\nFrom here\n", header("after") + "z\n"}},
        {"Content-Length with no blank line before the next message",
         kSep1 + "Content-Length: 5\n\nabcd\n" + kSep2 + "Content-Length: 2\n\nz\n",
         MboxVariant::Mboxcl2,
         {"Content-Length: 5\n\nabcd\n", "Content-Length: 2\n\nz\n"}},
        {"a Content-Length that ends inside a line",
         kSep1 + "Content-Length: 3\n\nab " + kSep3 + "\n",
         MboxVariant::Mboxo,
         {"Content-Length: 3\n\nab " + kSep3}},
        {"a Content-Length that ends before a From line whose shape its first 255 bytes only seem to have",
         kSep1 + "Content-Length: 5\n\nabcd\n" + long_from + "Subject: s\n\nz\n",
         MboxVariant::Mboxo,
         {"Content-Length: 5\n\nabcd\n" + long_from + "Subject: s\n\nz\n"}},
        {"a Content-Length that ends before a From line without the From_ shape",
         kSep1 + "Content-Length: 5\n\nabcd\nFrom here on\n\n" + kSep2 + header("n") + "z\n",
         MboxVariant::Mboxo,
         {"Content-Length: 5\n\nabcd\nFrom here on\n", header("n") + "z\n"}},
        // The header block's end and its Content-Length lines, as every window edge cuts them.
        {"a lower-case content-length keeps a separator in the body",
         kSep1 + "content-length: " + std::to_string(body_cl.size()) + "\n\n" + body_cl + "\n" + kSep2 + header("after") + "z\n",
         MboxVariant::Mboxcl2,
         {"content-length: " + std::to_string(body_cl.size()) + "\n\n" + body_cl, header("after") + "z\n"}},
        {"a folded Content-Length is no length",
         kSep1 + cl_head + body_cl + "\n" + kSep2 + "Content-Length:\n " + std::to_string(body_cl.size()) + "\n\n" + body_cl,
         MboxVariant::Mboxcl2,
         {cl_head + body_cl, "Content-Length:\n " + std::to_string(body_cl.size()) + "\n\nQuoted block:\n", "Subject: inside\n\nend\n"}},
        {"the last of two Content-Length lines counts",
         kSep1 + "Content-Length: 1\n" + cl_head + body_cl + "\n" + kSep2 + header("after") + "z\n",
         MboxVariant::Mboxcl2,
         {"Content-Length: 1\n" + cl_head + body_cl, header("after") + "z\n"}},
        {"CRLF headers and Content-Length",
         "From a@example.com Mon Jan  1 10:00:00 2024\r\n" + crlf_head + body_crlf + "\r\n" + kSep2 + header("after") + "z\n",
         MboxVariant::Mboxcl2,
         {crlf_head + body_crlf, header("after") + "z\n"}},
        {"an over-long header line", kSep1 + "X-Long: " + long_line + long_line + "\nSubject: s\n\nbody\n", MboxVariant::Mboxo,
         {"X-Long: " + long_line + long_line + "\nSubject: s\n\nbody\n"}},
        {"a file that ends after a header line's CR",
         kSep1 + "Subject: a\r\nX-B: b\r\n\r", MboxVariant::Mboxo, {"Subject: a\r\nX-B: b\r\n\r"}},
        {"a file with CR line ends that ends inside the headers",
         "From a@example.com Mon Jan  1 10:00:00 2024\rSubject: cut\rX-A: b", MboxVariant::Mboxo, {"Subject: cut\nX-A: b"}},
        {"a blank line of a CR alone ends no header block",
         kSep1 + "Subject: a\n\rX-B: b\n\nbody\n", MboxVariant::Mboxo, {"Subject: a\n\rX-B: b\n\nbody\n"}},
        {"wrong Content-Length falls back to separators",
         kSep1 + "From: a@example.com\nContent-Length: 3\n\nlong body\n\n" + kSep2 + header("n") + "y\n\n",
         MboxVariant::Mboxo,
         {"From: a@example.com\nContent-Length: 3\n\nlong body\n", header("n") + "y\n"}},
    };
}

// One entry per message in each vector, all in the order next() returned them. `messages` is
// filled only when bytes were collected. offsets and ends are what a counting pass must reproduce.
struct Scan {
    std::vector<std::string> messages, from_lines;
    std::vector<std::uint64_t> offsets, ends;
};

// Opens `file` with the given window sizes and drives next() until it returns false. `collect`
// chooses between copying each message's bytes and only counting. A failed open is recorded as a
// test failure, but the loop still runs.
Scan scan(const fs::path& file, FileWindow::Sizes sizes, bool collect, MboxVariant* variant = nullptr) {
    Scan got;
    MboxScanner scanner(sizes);
    auto opened = scanner.open(file);
    EXPECT_TRUE(opened.ok()) << opened.error();
    // The variant is read before the first next(), so a case's expected variant must already be
    // settled by open() alone.
    if (variant != nullptr) *variant = scanner.variant();
    MboxMessage message;
    while (scanner.next(message, collect)) {
        if (collect) {
            // The size must equal the copied length, because a counting pass relies on size and
            // offsets without ever holding the bytes.
            EXPECT_EQ(message.size, message.bytes.size());
            got.messages.push_back(message.bytes);
        }
        // From_ lines are kept in both modes, so a caller can check a joined or rewritten
        // separator without comparing bodies.
        got.from_lines.push_back(message.from_line);
        got.offsets.push_back(message.offset);
        got.ends.push_back(message.end);
    }
    return got;
}

// Every case read with windows of 1 to 64 bytes (so each separator and line end lands on every
// window edge), with lines cut into pieces, and with the default window: the same messages, the
// same offsets when counting, and each message again when the scanner is moved to it.
TEST(MboxScanner, SplitsEveryCaseAlikeAtEveryWindowEdge) {
    // One file path is rewritten for every case, so each case's scans see only its own bytes.
    TempDir dir;
    // The first entry is the default window. Then, for each block size from 1 to 64, there is one
    // entry with the default line limit and one that cuts lines at 48 bytes. That gives 129 size
    // sets per case.
    std::vector<FileWindow::Sizes> sizes = {{}};
    for (std::size_t block = 1; block <= 64; ++block) {
        sizes.push_back({block, FileWindow::Sizes{}.max_line});
        // With 48, long_line plus its line end no longer fits in one piece. This exercises the
        // cases whose lines "only look blank at a piece edge".
        sizes.push_back({block, 48});
    }
    for (const SplitCase& c : split_cases()) {
        fs::path file = dir / "case.mbox";
        write_file(file, c.bytes);
        for (const FileWindow::Sizes& size : sizes) {
            // The label names the case and both sizes, so a failure points at the exact window
            // that disagreed.
            std::string where = std::string(c.name) + " (window " + std::to_string(size.block) + ", line " + std::to_string(size.max_line) + ")";
            MboxVariant variant{};
            Scan read = scan(file, size, true, &variant);
            EXPECT_EQ(variant, c.variant) << where;
            // This is an ASSERT so that the seek loop below may index c.messages[i]. Once the
            // lists match, read.offsets has exactly as many entries as c.messages.
            ASSERT_EQ(read.messages, c.messages) << where;
            // A second pass without collecting must land on the same offsets and ends. Skipping
            // the copy must not change where messages split.
            Scan counted = scan(file, size, false);
            EXPECT_EQ(counted.offsets, read.offsets) << where;
            EXPECT_EQ(counted.ends, read.ends) << where;
            // A fresh scanner proves that seek() works from a cold start. Each recorded offset
            // must lead next() straight back to that message's bytes, with no earlier state to
            // help.
            MboxScanner scanner(size);
            ASSERT_TRUE(scanner.open(file).ok());
            for (std::size_t i = 0; i < read.offsets.size(); ++i) {
                MboxMessage message;
                ASSERT_TRUE(scanner.seek(read.offsets[i]).ok()) << where << " message " << i;
                ASSERT_TRUE(scanner.next(message, true)) << where;
                EXPECT_EQ(message.bytes, c.messages[i]) << where << " message " << i;
            }
        }
    }
}

TEST(MboxScanner, CountingAgreesWithReadingAndSeekFindsEachMessage) {
    TempDir dir;
    fs::path file = dir / "gen.mbox";
    // The generated file has 50 messages, each with its own numbered Subject, which lets one
    // message be recognised after a seek.
    write_generated_mbox(file, 50);
    MboxScanner scanner;
    ASSERT_TRUE(scanner.open(file).ok());
    std::vector<std::uint64_t> offsets;
    MboxMessage message;
    while (scanner.next(message, false)) offsets.push_back(message.offset);
    ASSERT_EQ(offsets.size(), 50u);
    // Seeking to the 18th offset must make the next collected message the one whose subject
    // carries the number 17. The generator numbers messages from 0.
    ASSERT_TRUE(scanner.seek(offsets[17]).ok());
    ASSERT_TRUE(scanner.next(message, true));
    EXPECT_NE(message.bytes.find("Subject: Generated message 17\n"), std::string::npos);
    // One byte past a message start is inside that message, not at a separator, so seek() must
    // refuse it rather than scan forward.
    EXPECT_FALSE(scanner.seek(offsets[17] + 1).ok()) << "an offset inside a message finds nothing";
    // A window smaller than a message, refilled many times per message, reads the same.
    for (FileWindow::Sizes small : {FileWindow::Sizes{97, 4096}, FileWindow::Sizes{4096, 4096}}) {
        // The default-sized scan is the reference that the small windows must match, byte for
        // byte.
        Scan whole = scan(file, {}, true), windowed = scan(file, small, true);
        EXPECT_EQ(windowed.messages, whole.messages) << small.block;
        // Ends are compared in counting mode too, since that pass takes its own path through the
        // window.
        EXPECT_EQ(scan(file, small, false).ends, whole.ends) << small.block;
    }
}

// Python's mailbox module is the independent reader: it splits the input and the engine's MBOX
// export of it, and every message must come back with the same bytes and the same From_ line.
// Besides our own fixture, the inputs are mailboxes joined from the mail that Debian's packages
// ship as test data (python3-flufl.bounce, libpython3.11-testsuite): the files that are mbox
// files already, and the bare messages under a From_ line.
const char* kJudge = R"PY(
import glob, importlib, mailbox, os, sys

def data_dirs():
    for module, sub in (('flufl.bounce.tests', 'data'), ('test.test_email', 'data')):
        try:
            yield os.path.join(os.path.dirname(importlib.import_module(module).__file__), sub)
        except ImportError:
            pass

def build(out):
    boxes = {'packaged-mbox.mbox': [], 'packaged-bare.mbox': []}
    for folder in data_dirs():
        for name in sorted(glob.glob(os.path.join(folder, '*.txt'))):
            data = open(name, 'rb').read()
            if not data.endswith(b'\n'):
                data += b'\n'
            if data.startswith(b'From '):
                boxes['packaged-mbox.mbox'].append(data)
            else:
                boxes['packaged-bare.mbox'].append(b'From judge@example.com Mon Jan  1 00:00:00 2001\n' + data)
    for name, messages in boxes.items():
        if messages:
            open(os.path.join(out, name), 'wb').write(b'\n'.join(messages))
            print(name, len(messages))

def read(path):
    box = mailbox.mbox(path, create=False)
    return [(box.get_message(k).get_from().rstrip('\r'), box.get_bytes(k)) for k in box.keys()]

def judge(original, exported):
    before, after = read(original), read(exported)
    problems = [] if len(before) == len(after) else ['%d messages in, %d out' % (len(before), len(after))]
    for i, ((from_in, bytes_in), (from_out, bytes_out)) in enumerate(zip(before, after)):
        # An mbox message must end with a line end; a last message without one gains it.
        if bytes_out == bytes_in + b'\n' and not bytes_in.endswith(b'\n'):
            bytes_out = bytes_in
        if bytes_in != bytes_out:
            at = next((n for n, (a, b) in enumerate(zip(bytes_in, bytes_out)) if a != b), min(len(bytes_in), len(bytes_out)))
            problems.append('message %d: %d bytes in, %d out, first difference at %d: %r / %r'
                            % (i, len(bytes_in), len(bytes_out), at, bytes_in[at:at + 40], bytes_out[at:at + 40]))
        if from_in != from_out:
            problems.append('message %d: From_ line %r became %r' % (i, from_in, from_out))
    print(len(before))
    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)

if sys.argv[1] == 'build':
    build(sys.argv[2])
else:
    judge(sys.argv[2], sys.argv[3])
)PY";

// A thin wrapper that returns the command's output and hands back its exit status through
// `status`.
std::string run(const std::string& command, int& status) { return command_output(command, &status); }

TEST(MboxScanner, ExportsEveryMessageAsPythonsMailboxReadsIt) {
    const std::string python = "/usr/bin/python3";
    // The test needs the system interpreter at this exact path, because the judge script and later
    // commands call it by that path.
    ASSERT_TRUE(fs::exists(python)) << python << " is missing (Debian's python3; scripts/install-deps.sh installs it)";
    TempDir dir;
    // The script is written out each run. It has two modes: "build" writes the joined mailboxes,
    // and "judge" compares one input with its export.
    std::ofstream(dir / "judge.py") << kJudge;
    std::string script = python + " " + (dir / "judge.py").string();
    int status = -1;
    // build writes a packaged-*.mbox file only when the matching test-data modules import and
    // contain .txt messages. It prints one line per file it wrote.
    std::string built = run(script + " build " + dir.path().string(), status);
    ASSERT_EQ(status, 0) << built;
    std::vector<fs::path> inputs = {fixture("separators.mbox"), fixture("archive-separators.mbox")};
    // Only mailboxes that the build step actually wrote are judged, so a host without those
    // modules still runs the fixtures.
    for (const char* name : {"packaged-mbox.mbox", "packaged-bare.mbox"}) {
        if (fs::exists(dir / name)) inputs.push_back(dir / name);
    }
    if (inputs.size() == 1) std::cerr << "python3-flufl.bounce and libpython3.11-testsuite are not installed: judging our fixtures only\n";
    for (const fs::path& input : inputs) {
        fs::path out = dir / ("out-" + input.stem().string());
        // The pause file is never created, so the run cannot pause. An MBOX export writes a single
        // mailbox, checked next.
        EngineRun converted = run_engine({"convert", input.string(), "MBOX", out.string(), "all", "--pause-file", (dir / "pause").string()},
                                         dir.path());
        ASSERT_EQ(converted.exit_code, 0) << input << "\n" << converted.out << converted.err;
        Json reply = converted.reply();
        ASSERT_EQ(reply["ConvertedFiles"].size(), 1u) << input;
        // The judge reads both files with Python's mailbox. It exits non-zero on any difference in
        // count, bytes or From_ line. A missing final line end on the last input message is the
        // only difference it forgives.
        std::string verdict = run(script + " judge '" + input.string() + "' '" + reply["ConvertedFiles"][0].get<std::string>() + "'", status);
        EXPECT_EQ(status, 0) << input << ":\n" << verdict;
        // The judge's first output line is the number of messages Python found in the input, for
        // example "50\n". The engine's TotalConverted, printed the same way, must equal it.
        EXPECT_EQ(std::to_string(reply["TotalConverted"].get<long>()) + "\n", verdict.substr(0, verdict.find('\n') + 1)) << input;
    }
}

// A year wrapped to the next line is joined to its From_ line, which the MBOX export writes whole:
// Python's mailbox reads the message's own From_ line and fields from it.
TEST(MboxScanner, AWrappedYearIsJoinedToItsFromLine) {
    TempDir dir;
    // The second separator's year is split as "2" then "001" on the next line, and a header block
    // follows. By the rule, that makes it a separator.
    write_file(dir / "wrapped.mbox", kSep1 + header("first") + "x\nFrom s-u@jakarta.apache.org Mon Dec 24 08:52:33 2\n001\n" +
                                         header("second") + "y\n");
    Scan got = scan(dir / "wrapped.mbox", {}, true);
    ASSERT_EQ(got.from_lines.size(), 2u);
    // The joined line is the two pieces with the line break removed, so "2" and "001" become
    // "2001". The stored From_ line carries no line end.
    EXPECT_EQ(got.from_lines[1], "From s-u@jakarta.apache.org Mon Dec 24 08:52:33 2001");
    // The "001" line is consumed with the separator and does not appear at the start of the
    // message.
    EXPECT_EQ(got.messages[1], header("second") + "y\n");
    EngineRun converted = run_engine({"convert", (dir / "wrapped.mbox").string(), "MBOX", (dir / "out").string(), "all", "--pause-file",
                                      (dir / "pause").string()},
                                     dir.path());
    ASSERT_EQ(converted.exit_code, 0) << converted.err;
    std::string written = converted.reply()["ConvertedFiles"][0];
    int status = -1;
    // Python's get_from() returns the From_ line without its leading "From ". The expected list
    // below therefore starts each tuple at the sender.
    std::string said = command_output("/usr/bin/python3 -c \"import mailbox, sys; box = mailbox.mbox(sys.argv[1]); "
                                      "print([(m.get_from(), m['subject']) for m in box])\" '" + written + "'",
                                      &status);
    EXPECT_EQ(status, 0) << said;
    // Both the first separator and the joined one must come back intact, and each message keeps
    // its own Subject.
    EXPECT_EQ(said, "[('a@example.com Mon Jan  1 10:00:00 2024', 'first'), ('s-u@jakarta.apache.org Mon Dec 24 08:52:33 2001', 'second')]\n");
}

// Real-file classes as small fixtures, judged by Python: a list archive whose messages end without
// a blank line (a footer, a signature, a MIME close delimiter before the next From_ line) lists
// every message with the subjects Python's mailbox reads; a mailbox with classic Mac line ends
// lists those Python reads from the file with its CRs made line feeds, and its MBOX export is that
// file byte for byte.
TEST(MboxScanner, ArchivesWithoutBlankLinesAndClassicMacLineEndsListWhatPythonReads) {
    TempDir dir;
    std::string mac = read_file(fixture("classic-mac.mbox"));
    // The fixture must contain no LF at all. Otherwise its "classic Mac" lines would already be LF
    // lines, and the comparison below would prove nothing.
    ASSERT_EQ(mac.find('\n'), std::string::npos) << "the fixture keeps its CR line ends";
    // Python's mailbox splits by LF, so CRs become LFs for judging. The same string is later the
    // expected MBOX export.
    std::replace(mac.begin(), mac.end(), '\r', '\n');
    write_file(dir / "mac-as-lf.mbox", mac);
    // `input` is what the engine reads and `judged` is what Python reads. They differ only for the
    // Mac fixture, which Python sees through its LF copy.
    const struct {
        fs::path input, judged;
        std::size_t messages;
    } cases[] = {{fixture("archive-separators.mbox"), fixture("archive-separators.mbox"), 4},
                 {fixture("classic-mac.mbox"), dir / "mac-as-lf.mbox", 3}};
    for (const auto& c : cases) {
        int status = -1;
        // The helper prints one JSON-encoded subject per line, one line per message in file order.
        // Each line is decoded at the loop below.
        std::string subjects = command_output("/usr/bin/python3 " + (fs::path(VANTA_TEST_SOURCES) / "email_judge.py").string() +
                                                  " --mbox-subjects '" + c.judged.string() + "'",
                                              &status);
        ASSERT_EQ(status, 0) << subjects;
        std::vector<std::string> want;
        std::istringstream lines(subjects);
        for (std::string line; std::getline(lines, line);) want.push_back(Json::parse(line).get<std::string>());
        EXPECT_EQ(want.size(), c.messages) << c.judged;
        // The engine lists the same mailbox. Subjects must match Python's in count and order, and
        // every listed message must carry a Date string.
        Json listed = run_engine({"extract", c.input.string(), "0"}, dir.path()).reply();
        std::vector<std::string> got;
        for (const Json& message : listed["Messages"]) got.push_back(message["Subject"]);
        EXPECT_EQ(got, want) << c.input;
        for (const Json& message : listed["Messages"]) EXPECT_TRUE(message["Date"].is_string()) << c.input << " " << message.dump();
    }
    EngineRun converted = run_engine({"convert", fixture("classic-mac.mbox").string(), "MBOX", (dir / "out").string(), "all",
                                      "--pause-file", (dir / "pause").string()},
                                     dir.path());
    ASSERT_EQ(converted.exit_code, 0) << converted.err;
    // The MBOX export of the CR file must equal the LF copy exactly, so the export writes LF line
    // ends and changes nothing else.
    std::string exported = read_file(converted.reply()["ConvertedFiles"][0].get<std::string>());
    EXPECT_EQ(exported, mac);
}

// A mailbox may begin with any "From " line; written after another message it needs a real From_
// line, or it would merge into that message.
TEST(MboxScanner, AMessageWithoutAFromLineOfItsOwnIsWrittenWithOne) {
    TempDir dir;
    // "From nobody" lacks the From_ shape. It is still accepted as the first line of a file, since
    // any "From " line may open a mailbox.
    write_file(dir / "odd.mbox", "From nobody\nSubject: odd one\n\nx\n");
    fs::path merged = dir / "merged.mbox";
    // The merged output puts the fixture's messages first and the odd message after them. That is
    // where its bare "From nobody" line would stop being a separator.
    EngineRun run = run_engine({"merge", merged.string(), fixture("separators.mbox").string(), (dir / "odd.mbox").string()}, dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    Scan got = scan(merged, {}, true);
    // Seven messages means the odd one did not merge into the fixture's last message. It comes
    // last, with its bytes unchanged.
    ASSERT_EQ(got.messages.size(), 7u);
    EXPECT_EQ(got.messages.back(), "Subject: odd one\n\nx\n");
    // Its separator must now pass the From_ shape check, so it was rewritten rather than copied.
    EXPECT_TRUE(looks_like_from_line(got.from_lines.back())) << got.from_lines.back();
}

// The search that finds separators and quoted lines looks at sixteen to a hundred and twenty-eight
// places at once: a needle at every place around those blocks and the text's end, and near-misses,
// must give memmem's answer.
TEST(MboxScanner, FindsTextAsMemmemDoes) {
    // Both needles are checked: a separator at a text start, and one after a line end.
    for (std::string_view needle : {std::string_view("From "), std::string_view("\nFrom ")}) {
        // Lengths up to 260 cover texts shorter than one block, exactly one block, and two full
        // 128-byte blocks plus a remainder. Every needle position within them is tried.
        for (std::size_t length = 0; length <= 260; ++length) {
            for (std::size_t at = 0; at <= length; ++at) {
                for (std::string_view decoy :
                     {std::string_view(""), std::string_view("From"), std::string_view("Fro  "), std::string_view("F    ")}) {
                    std::string text(length, 'A');
                    // A decoy that shares a prefix with "From " is written at the start, cut to
                    // the text's length, so partial matches sit right where a block begins.
                    text.replace(0, std::min(decoy.size(), text.size()), decoy.substr(0, std::min(decoy.size(), text.size())));
                    // The needle is placed only where it fits whole. Otherwise the text holds at
                    // most a decoy, and the right answer is no match.
                    if (at + needle.size() <= length) text.replace(at, needle.size(), needle);
                    // Each search starts at 0, at the needle, or just past it. Past the end, as
                    // with length 0 and at 0 giving from 1, memmem is not called and npos is
                    // expected.
                    for (std::size_t from : {std::size_t{0}, at, at + 1}) {
                        const void* want = from <= text.size() ? memmem(text.data() + from, text.size() - from, needle.data(), needle.size())
                                                               : nullptr;
                        // memmem's result is turned into an offset from the text's start, not from
                        // `from`, which is how find_text reports positions.
                        std::size_t expected = want ? static_cast<std::size_t>(static_cast<const char*>(want) - text.data())
                                                    : std::string_view::npos;
                        ASSERT_EQ(find_text(text, needle, from), expected) << "length " << length << " at " << at << " from " << from;
                    }
                }
            }
        }
    }
}

// A window's bytes run on in memory past its end: a needle that the end cuts is no match, whatever
// follows it there.
TEST(MboxScanner, FindsNoTextThatRunsPastTheEnd) {
    for (std::string_view needle : {std::string_view("From "), std::string_view("\nFrom ")}) {
        for (std::size_t cut = 2; cut < needle.size(); ++cut) {
            for (std::size_t length = cut; length <= 260; ++length) {
                // The backing string holds the full needle, but the view below ends after its
                // first `cut` bytes. For "From " with cut 3 and length 10, the view is seven 'A's
                // then "Fro", and "m " lies just past it in memory.
                std::string backing(length - cut, 'A');
                backing.append(needle.substr(0, cut)).append(needle.substr(cut));
                // Bytes past the view's end must never complete a match, even though they are
                // readable and would form the needle.
                ASSERT_EQ(find_text(std::string_view(backing.data(), length), needle), std::string_view::npos)
                    << "length " << length << " cut " << cut;
            }
        }
    }
}

TEST(MboxScanner, RefusesAFileThatIsNoMailbox) {
    TempDir dir;
    // The file starts with a header field and holds no "From " line, so open() has nothing to
    // treat as a first message.
    write_file(dir / "x.mbox", "Subject: no separator\n\nbody\n");
    MboxScanner scanner;
    EXPECT_FALSE(scanner.open(dir / "x.mbox").ok());
}

TEST(MboxScanner, TellsSeparatorsFromBodyText) {
    struct Case {
        const char* line;
        bool separator;
    };
    // Separators may have two spaces after the sender, a dash for the sender, a comma date with a
    // zone, CRLF, or no line end at all. A lowercase "from", a quoted ">From", a line without a
    // date, and prose that merely mentions a time or year are body text.
    const Case cases[] = {
        {"From MAILER-DAEMON Fri Jul  8 12:08:34 2011\n", true},
        {"From - Mon Mar 11 09:00:00 2024\n", true},
        {"From user@example.com Sat, 12 Mar 2024 10:00:00 +0000\r\n", true},
        {"From vondruch at redhat.com  Tue Jul 10 11:29:44 2012\n", true},
        {"From x@y Mon Jan  1 00:00:00 2001", true},
        {"From the desk of Erin: hello\n", false},
        {"From here on, 10:30 in 2024\n", false},
        {"From a@b.c\n", false},
        {"from a@b.c Mon Jan  1 10:00:00 2024\n", false},
        {">From a@b.c Mon Jan  1 10:00:00 2024\n", false},
    };
    // looks_like_from_line judges one line on its own. Where the line sits, and what follows it,
    // are left to the scanner's rule.
    for (const Case& c : cases) EXPECT_EQ(looks_like_from_line(c.line), c.separator) << c.line;
}

}  // namespace
}  // namespace vanta::test
