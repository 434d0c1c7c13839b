// Reading messages as mail programs do, judged by Python's email package on the same bytes: where
// the headers end, what an unreadable Content-Type means, obsolete dates, raw 8-bit headers.
#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine_runner.hpp"
#include "mime/message.hpp"
#include "mime/charsets.hpp"
#include "mime/date.hpp"
#include "model/records.hpp"
#include "text/text.hpp"

namespace vanta::test {
namespace {

// The Python script that judges, found among the test sources; every judge call below goes through
// run_judge.
const fs::path kJudge = fs::path(VANTA_TEST_SOURCES) / "email_judge.py";

// Runs the judge through the shell with each argument in single quotes and returns its standard
// output. A non-zero exit fails the current test, but the output is still returned for the
// caller's own checks.
std::string run_judge(const std::vector<std::string>& args) {
    std::string command = "/usr/bin/python3 " + kJudge.string();
    for (const std::string& arg : args) command += " '" + arg + "'";
    int status = -1;
    std::string out = command_output(command, &status);
    EXPECT_EQ(status, 0) << command;
    return out;
}

// The judge prints one JSON value per line, in argument order, so line i answers argument i. A
// line that is not JSON makes Json::parse throw.
std::vector<Json> judge_lines(const std::vector<std::string>& args) {
    std::vector<Json> lines;
    std::istringstream in(run_judge(args));
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
}

// Reads with default-constructed ReadOptions; tests that need kept content, a body limit or
// problem reports build their own options instead.
Item read(const std::string& bytes) {
    Item item;
    ReadOptions options;
    read_message(bytes, options, item);
    return item;
}

// What the engine shows as the body's media type: a text body, or the first attachment's type.
std::string shown_type(const Item& item) {
    // HTML wins over plain text, so a message with both shows text/html. With no body and no
    // attachment the result is empty.
    if (!item.html_body.empty()) return "text/html";
    if (!item.text_body.empty()) return "text/plain";
    return item.attachments.empty() ? "" : item.attachments[0].media_type;
}

// Multiparts nested `levels` deep around one text part.
std::string nested(int levels, const std::string& text) {
    // For levels 1 this gives multipart b0 holding multipart b1 holding the text part, so levels +
    // 1 multiparts surround the text.
    std::string out = "Subject: deep\nContent-Type: multipart/mixed; boundary=\"b0\"\n\n";
    for (int i = 0; i < levels; ++i)
        out += "--b" + std::to_string(i) + "\nContent-Type: multipart/mixed; boundary=\"b" + std::to_string(i + 1) + "\"\n\n";
    out += "--b" + std::to_string(levels) + "\nContent-Type: text/plain\n\n" + text + "\n--b" + std::to_string(levels) + "--\n";
    // Closes the outer multiparts from the inside out, b(levels-1) down to b0, after the innermost
    // one was closed on the line above.
    for (int i = levels - 1; i >= 0; --i) out += "--b" + std::to_string(i) + "--\n";
    return out;
}

// A text part and an attachment under a boundary of `length` characters.
std::string long_boundary(std::size_t length) {
    // One boundary string delimits both parts, so with length 100000 every delimiter line is
    // longer than 100000 bytes.
    std::string b(length, 'b');
    return "Subject: long\nContent-Type: multipart/mixed; boundary=\"" + b + "\"\n\n--" + b + "\nContent-Type: text/plain\n\nhello\n--" + b +
           "\nContent-Type: application/pdf; name=\"a.pdf\"\n\nPDF\n--" + b + "--\n";
}

// One message checked against the engine and against the judge. A subject of nullptr means no
// Subject field, and the judge must then give null; from is checked only when set.
struct ReadCase {
    const char* name;
    std::string bytes;
    // Expected where Python and the standards agree; the judge is asked as well.
    const char* subject;
    const char* type;
    const char* body;
    bool judge_type = true;  // Python takes "text/" for a type
    bool judged = true;      // Python reads the subject and body so too
    const char* from = nullptr;
};

// Written to files in table order, and the test pairs the judge's output lines with rows by that
// order. judge_type or judged is turned off only where Python reads the type, or the subject and
// body, otherwise; the engine is checked against the table in every row.
const ReadCase kReadCases[] = {
    // The first line that is no header begins the body.
    {"body right after the headers", "Subject: hello\nFrom: a@b.example\nThis is the body\nsecond line\n", "hello", "text/plain",
     "This is the body\nsecond line\n"},
    {"CRLF body right after the headers", "Subject: hi\r\nThe body\r\n", "hi", "text/plain", "The body\r\n"},
    {"a stray line ends the headers", "Subject: s\nnot a header\nX-Later: y\n\nrest\n", "s", "text/plain", "not a header\nX-Later: y\n\nrest\n"},
    {"a name with a blank is no header", "Subject: s\nBad Name: v\n\nbody\n", "s", "text/plain", "Bad Name: v\n\nbody\n"},
    {"a folded header stays a header", "Subject: one\n two\nbody line\n", "one two", "text/plain", "body line\n"},
    {"no headers at all", "just text\nmore\n", nullptr, "text/plain", "just text\nmore\n"},
    {"multipart right after the headers",
     "Subject: m\nContent-Type: multipart/mixed; boundary=b\n--b\nContent-Type: text/plain\n\nhi\n--b--\n", "m", "text/plain", "hi"},
    // A media type that cannot be read is text/plain.
    {"type without a subtype", "Subject: t\nContent-Type: text\n\nshown as text\n", "t", "text/plain", "shown as text\n"},
    {"type with an empty subtype", "Subject: t\nContent-Type: text/\n\nshown as text\n", "t", "text/plain", "shown as text\n", false},
    {"a word that is no type", "Subject: t\nContent-Type: foo\n\nshown as text\n", "t", "text/plain", "shown as text\n"},
    {"two slashes", "Subject: t\nContent-Type: text/plain/extra\n\nshown as text\n", "t", "text/plain", "shown as text\n"},
    {"charset kept beside an unreadable type",
     "Subject: t\nContent-Type: text; charset=utf-8\n\nGr\xc3\xbc\xc3\x9f"
     "e\n",
     "t", "text/plain",
     "Gr\xc3\xbc\xc3\x9f"
     "e\n"},
    {"unreadable type of a part", "Subject: p\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text\n\npart text\n--b--\n",
     "p", "text/plain", "part text"},
    // Raw 8-bit header text: the declared charset, then UTF-8, then windows-1252.
    {"GB2312 subject, GB2312 body", "Subject: \xc4\xe3\xba\xc3\nContent-Type: text/plain; charset=gb2312\n\n\xc4\xe3\xba\xc3\n",
     "\xe4\xbd\xa0\xe5\xa5\xbd", "text/plain", "\xe4\xbd\xa0\xe5\xa5\xbd\n"},
    {"KOI8-R subject, charset of the first text part",
     "Subject: \xf0\xd2\xc9\xd7\xc5\xd4\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain; charset=koi8-r\n\n"
     "\xf0\xd2\xc9\xd7\xc5\xd4\n--b--\n",
     "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "text/plain", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
    {"UTF-8 subject, nothing declared",
     "Subject: Gr\xc3\xbc\xc3\x9f"
     "e\n\nx\n",
     "Gr\xc3\xbc\xc3\x9f"
     "e",
     "text/plain", "x\n"},
    {"Latin subject in a UTF-8 message", "Subject: caf\xe9\nContent-Type: text/plain; charset=utf-8\n\nx\n", "caf\xc3\xa9", "text/plain", "x\n"},
    {"Shift_JIS bytes that are no GB2312 fall back to UTF-8",
     "Subject: \xe6\x97\xa5\xe6\x9c\xac\nContent-Type: text/plain; charset=us-ascii\n\nx\n", "\xe6\x97\xa5\xe6\x9c\xac", "text/plain", "x\n"},
    {"raw UTF-8 subject in a KOI8-R message",
     "Subject: Gr\xc3\xbc\xc3\x9f" "e\nContent-Type: text/plain; charset=koi8-r\n\n\xf0\xd2\xc9\n",
     "Gr\xc3\xbc\xc3\x9f" "e", "text/plain", "\xd0\x9f\xd1\x80\xd0\xb8\n"},
    // A misplaced envelope line among the headers is skipped; the fields after it are read.
    {"envelope line inside the header block",
     "Forwarded: Wed, 09 Oct 2002 11:09:47 +0100\nFrom fork-admin@xent.com  Wed Oct  9 10:55:17 2002\nReturn-Path: <f@x.example>\n"
     "Subject: The Disappearing Alliance\n\nbody\n",
     "The Disappearing Alliance", "text/plain", "body\n"},
    {"quoted envelope line inside the header block",
     "Forwarded: Wed, 09 Oct 2002 11:09:47 +0100\n>From fork-admin@xent.com  Wed Oct  9 10:55:17 2002\nSubject: The Disappearing Alliance\n"
     "From: f@x.example\n\nbody\n",
     "The Disappearing Alliance", "text/plain", "body\n", true, false, "f@x.example"},
    {"two envelope lines inside the header block",
     "Forwarded: Wed, 09 Oct 2002 11:09:47 +0100\nFrom fork-admin@xent.com  Wed Oct  9 10:55:17 2002\n"
     "From fork-admin@xent.com  Wed Oct  9 10:55:17 2002\nSubject: The Disappearing Alliance\nDate: Wed, 09 Oct 2002 10:55:17 +0100\n\nbody\n",
     "The Disappearing Alliance", "text/plain", "body\n"},
    {"an envelope line and a quoted one inside the header block",
     "Forwarded: Wed, 09 Oct 2002 11:09:47 +0100\nFrom fork-admin@xent.com  Wed Oct  9 10:55:17 2002\n"
     ">From fork-admin@xent.com  Wed Oct  9 10:55:17 2002\nSubject: The Disappearing Alliance\n\nbody\n",
     "The Disappearing Alliance", "text/plain", "body\n", true, false},
    {"envelope line that opens the message", "From x@y.example Mon Jan  1 00:00:00 2001\nSubject: first\n\nbody\n", "first", "text/plain",
     "body\n"},
    {"envelope line as the last header line begins the body", "Subject: s\nFrom x@y.example Mon Jan  1 00:00:00 2001\nbody\n", "s",
     "text/plain", "From x@y.example Mon Jan  1 00:00:00 2001\nbody\n"},
    // A header block that begins with a blank: the field it spells is read.
    {"header block starting with a blank", " From: James <j@x.example>\nSubject: plain text\n\nbody\n", "plain text", "text/plain",
     "body\n", true, true, "James <j@x.example>"},
    // Encoded words, each decoded on its own; a character split across two words stays whole.
    {"padded words", "Subject: =?utf-8?B?R3LDvMOfZSA=?= =?utf-8?B?YXVzIEvDtmxu?=\n\nx\n", "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln",
     "text/plain", "x\n"},
    {"two padded emoji words", "Subject: =?utf-8?B?8J+YgA==?= =?utf-8?B?8J+YgA==?=\n\nx\n", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80",
     "text/plain", "x\n"},
    {"a character split across words", "Subject: =?utf-8?B?8J+Y?=\n =?utf-8?B?gA==?=\n\nx\n", "\xf0\x9f\x98\x80", "text/plain", "x\n"},
    {"a character split across Q words", "Subject: =?utf-8?q?caf=C3?= =?utf-8?q?=A9?= ok\n\nx\n", "caf\xc3\xa9 ok", "text/plain", "x\n"},
    {"words of two charsets", "Subject: =?iso-8859-1?q?caf=E9?= =?utf-8?B?IOKCrA==?=\n\nx\n", "caf\xc3\xa9 \xe2\x82\xac", "text/plain",
     "x\n"},
    {"padded words in a sender's name",
     "From: =?utf-8?B?R3LDvMOfZSA=?= =?utf-8?B?S8O2bG4=?= <a@b.example>\nSubject: n\n\nx\n", "n", "text/plain", "x\n", true, true,
     "Gr\xc3\xbc\xc3\x9f" "e K\xc3\xb6ln <a@b.example>"},
    {"a UTF-8 word cut short", "Subject: =?utf-8?B?56et6ai95w==?=\n\nx\n", "\xe7\xa7\xad\xe9\xa8\xbd\xef\xbf\xbd", "text/plain", "x\n"},
    {"HZ-GB-2312 word", "Subject: =?HZ-GB-2312?B?fns8OkN3fn0=?=\n\nx\n", "\xe5\xb7\xb1\xe6\x98\x8e", "text/plain", "x\n"},
    // Text with a defect: the rest stays as it was written.
    {"UTF-8 body with a stray byte", "Subject: u\nContent-Type: text/plain; charset=utf-8\n\nabc \xe9\xa8\xbd\xe7 def\n", "u", "text/plain",
     "abc \xe9\xa8\xbd\xef\xbf\xbd def\n"},
    {"UTF-8 body cut inside its last character", "Subject: u\nContent-Type: text/plain; charset=utf-8\n\n\xe7\xa7\xad\xe9\xa8\xbd\xe7", "u",
     "text/plain", "\xe7\xa7\xad\xe9\xa8\xbd\xef\xbf\xbd"},
    {"UTF-7 body with one bad sequence",
     "Subject: s\nContent-Type: text/plain; charset=utf-7\n\n+AD4 On 3/1/19 she wrote:\n+ZZZ-\nx +ZeVnLIqe- y\n", "s", "text/plain",
     "> On 3/1/19 she wrote:\n\xe6\x96\x96\xef\xbf\xbd\nx \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e y\n"},
    // As Python's codec: a bad sequence takes the character that ends it, an empty one is nothing.
    {"UTF-7 bad sequences and the characters that end them",
     "Subject: s\nContent-Type: text/plain; charset=utf-7\n\n+ZZZ\nnext +A- +AGE-b + x +ZeVnLIqe.\n+AGEx\n+ZeVnLIqeZ\n+", "s", "text/plain",
     "\xe6\x96\x96\xef\xbf\xbdnext \xef\xbf\xbd ab \xef\xbf\xbdx \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.\na\xef\xbf\xbd\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xef\xbf\xbd"},
    {"HZ-GB-2312 body", "Subject: s\nContent-Type: text/plain; charset=HZ-GB-2312\n\n~{<:Ky2;S{#,NpJ)l6HK!#~} ~~ ok\n", "s", "text/plain",
     "\xe5\xb7\xb1\xe6\x89\x80\xe4\xb8\x8d\xe6\xac\xb2\xef\xbc\x8c\xe5\x8b\xbf\xe6\x96\xbd\xe6\x96\xbc\xe4\xba\xba\xe3\x80\x82 ~ ok\n"},
    // Content that earlier limits dropped: deep nesting, a boundary far past RFC 2046's 70.
    {"multiparts nested 100 deep", nested(100, "the deep text"), "deep", "text/plain", "the deep text"},
    {"a boundary of 100,000 characters", long_boundary(100000), "long", "text/plain", "hello"},
    {"encoded words are not touched", "Subject: =?iso-8859-1?q?caf=E9?=\nContent-Type: text/plain; charset=koi8-r\n\nx\n", "caf\xc3\xa9",
     "text/plain", "x\n"},
};

// Asks the judge once for all cases, so Python starts a single time. Then, for each case, it
// checks the engine against the table and, unless turned off, the judge against the same table.
TEST(MimeReading, ReadsAsPythonsEmailDoes) {
    TempDir dir;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < std::size(kReadCases); ++i) {
        files.push_back((dir / ("case" + std::to_string(i) + ".eml")).string());
        write_file(files.back(), kReadCases[i].bytes);
    }
    std::vector<Json> judged = judge_lines(files);
    // A line too few or too many from the judge would pair answers with the wrong cases, so the
    // test stops here.
    ASSERT_EQ(judged.size(), std::size(kReadCases));
    for (std::size_t i = 0; i < std::size(kReadCases); ++i) {
        const ReadCase& c = kReadCases[i];
        const Json& python = judged[i];
        Item item = read(c.bytes);
        // An absent subject is expected as the empty string.
        EXPECT_EQ(item.subject, c.subject ? c.subject : "") << c.name;
        EXPECT_EQ(shown_type(item), c.type) << c.name;
        EXPECT_EQ(item.text_body, c.body) << c.name;
        // Only cases that name a sender check From.
        if (c.from != nullptr) {
            EXPECT_EQ(item.from, c.from) << c.name;
        }
        if (!c.judged) continue;
        EXPECT_EQ(python["subject"], c.subject ? Json(c.subject) : Json()) << c.name << " (judge)";
        if (c.judge_type) {
            EXPECT_EQ(python["content_type"], c.type) << c.name << " (judge)";
        }
        // Python's parser reads CR LF bodies as LF lines.
        std::string body = c.body;
        // Removes the CR of each CR LF pair, e.g. "The body\r\n" becomes "The body\n", before
        // comparing with the judge.
        for (std::size_t at; (at = body.find("\r\n")) != std::string::npos;) body.erase(at, 1);
        EXPECT_EQ(python["body"], body) << c.name << " (judge)";
    }
}

// File names given as encoded words, in every form mailers write them: quoted and folded, on one
// line, as RFC 2231 continuations, among plain text. Python reads them so too.
TEST(MimeReading, FileNamesOfEncodedWordsAreDecodedWhole) {
    // Two encoded words that together spell kName. The fifth form uses only the second word, among
    // plain words.
    const std::string kFirst = "=?UTF-8?B?W+yCvOyEseyDneuqhV0yMDIwLjA4Lg==?=", kSecond = "=?UTF-8?B?MTQg642w7J2866asIOqyveygnOuJtOyKpC5wZGY=?=";
    const std::string kName = "[\xec\x82\xbc\xec\x84\xb1\xec\x83\x9d\xeb\xaa\x85]2020.08.14 \xeb\x8d\xb0\xec\x9d\xbc\xeb\xa6\xac "
                              "\xea\xb2\xbd\xec\xa0\x9c\xeb\x89\xb4\xec\x8a\xa4.pdf";
    // Six ways of giving one name: folded inside a quoted filename, folded with CR LF and a tab,
    // on one line with a blank, as *0 and *1 continuations, mixed with plain words, and as an RFC
    // 2231 value with a charset and percent escapes.
    const std::string parts[] = {
        "Content-Type: application/pdf\nContent-Disposition: attachment;\n filename=\"" + kFirst + "\n " + kSecond + "\"\n",
        "Content-Type: application/pdf;\n name=\"" + kFirst + "\r\n\t" + kSecond + "\"\n",
        "Content-Type: application/pdf; name=\"" + kFirst + " " + kSecond + "\"\n",
        "Content-Type: application/pdf\nContent-Disposition: attachment;\n filename*0=\"" + kFirst + "\";\n filename*1=\"" + kSecond + "\"\n",
        "Content-Type: application/pdf; name=\"report " + kSecond + " final\"\n",
        "Content-Type: application/pdf\nContent-Disposition: attachment; filename*=UTF-8''%5B%EC%82%BC%5D.pdf\n",
    };
    // One expected name per part, in the order of parts; the first four forms all yield kName.
    const std::string expected[] = {kName, kName, kName, kName,
                                    "report 14 \xeb\x8d\xb0\xec\x9d\xbc\xeb\xa6\xac \xea\xb2\xbd\xec\xa0\x9c\xeb\x89\xb4\xec\x8a\xa4.pdf final",
                                    "[\xec\x82\xbc].pdf"};
    std::string message = "Subject: names\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nhi\n";
    // Every part gets the same short base64 body, since only its name is tested.
    for (const std::string& part : parts) message += "--b\n" + part + "Content-Transfer-Encoding: base64\n\nJVBERg==\n";
    message += "--b--\n";
    TempDir dir;
    write_file(dir / "names.eml", message);
    // With --file-names the judge prints a single line holding an array of attachment names in
    // part order, hence judged[0][i] below.
    std::vector<Json> judged = judge_lines({"--file-names", (dir / "names.eml").string()});
    ASSERT_EQ(judged.size(), 1u);
    Item item = read(message);
    // All six parts must be attachments before names can be compared by index.
    ASSERT_EQ(item.attachments.size(), std::size(parts));
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        EXPECT_EQ(item.attachments[i].file_name, expected[i]) << parts[i];
        EXPECT_EQ(judged[0][i], expected[i]) << parts[i] << " (judge)";
    }
}

// What GMime itself leaves out, below 1024 levels of multiparts, is reported; a long boundary
// keeps the attachment too.
TEST(MimeReading, WhatCannotBeReadIsReportedAndLongBoundariesKeepEveryPart) {
    // Problems are collected through on_problem; the Item's id appears in the reported text, as
    // the expected string shows.
    std::vector<std::string> problems;
    ReadOptions options;
    options.on_problem = [&](const std::string& text) { problems.push_back(text); };
    Item deep;
    deep.id = "0:7";
    // nested(1100) puts the text inside 1101 multiparts, beyond the 1024 limit in the report, so
    // exactly one problem is expected.
    read_message(nested(1100, "too deep"), options, deep);
    EXPECT_EQ(problems, std::vector<std::string>{"Message 0:7: MIME parts nested more than 1024 deep were left out"});
    problems.clear();
    Item item;
    // nested(1000) means 1001 multiparts, within the limit: the body is read and nothing is
    // reported.
    read_message(nested(1000, "deep enough"), options, item);
    EXPECT_EQ(item.text_body, "deep enough");
    EXPECT_TRUE(problems.empty());
    // Content is kept from here on so the attachment's decoded bytes can be compared.
    options.attachment_content = true;
    // A fresh Item so nothing from the deep message carries over; the problem list is still empty
    // from the check above.
    item = Item();
    read_message(long_boundary(100000), options, item);
    ASSERT_EQ(item.attachments.size(), 1u);
    EXPECT_EQ(item.attachments[0].file_name, "a.pdf");
    EXPECT_EQ(item.attachments[0].content, "PDF");
    // without_attachments must drop the attachment's body even behind a 100000-character boundary,
    // so "PDF\n" must not remain.
    EXPECT_EQ(without_attachments(long_boundary(100000)).find("PDF\n"), std::string::npos);
    EXPECT_TRUE(problems.empty());
}

// Real mail: the messages Debian's packages ship as test data, joined into one mbox, have the
// subjects Python reads (encoded words in many charsets, raw 8-bit text, folded lines).
TEST(MimeReading, PackagedMailHasTheSubjectsPythonReads) {
    TempDir dir;
    const fs::path box = dir / "packaged.mbox";
    // With --packaged the judge writes the joined mbox and prints how many messages it holds; zero
    // means the packages are absent.
    std::vector<Json> count = judge_lines({"--packaged", box.string()});
    ASSERT_EQ(count.size(), 1u);
    if (count[0] == 0) GTEST_SKIP() << "python3-flufl.bounce and libpython3.11-testsuite are not installed";
    // One judged subject per message, in mbox order.
    std::vector<Json> want = judge_lines({"--mbox-subjects", box.string()});
    ASSERT_EQ(Json(want.size()), count[0]);
    Json reply = run_engine({"extract", box.string(), "0"}, dir.path()).reply();
    // The reply must hold one record per judged message before subjects are paired by index.
    ASSERT_EQ(reply["Messages"].size(), want.size()) << reply.dump().substr(0, 400);
    for (std::size_t i = 0; i < want.size(); ++i) {
        // A null judged subject is expected as the empty string the record holds for a missing
        // subject.
        EXPECT_EQ(reply["Messages"][i]["Subject"], want[i].is_null() ? Json("") : want[i]) << "message " << i;
    }
}

// A multipart/related whose HTML refers to cid:logo1, an image with that Content-ID, and a PDF
// with none. The stored id drops the angle brackets, and the PDF's record leaves ContentId out
// instead of writing it empty.
TEST(MimeReading, AnInlinePartKeepsTheIdItsHtmlNamesItBy) {
    Item item = read(
        "Subject: logo\nMIME-Version: 1.0\nContent-Type: multipart/related; boundary=\"r\"\n\n"
        "--r\nContent-Type: text/html\n\n<img src=\"cid:logo1\" alt=\"Logo\">\n"
        "--r\nContent-Type: image/png\nContent-ID: <logo1>\nContent-Transfer-Encoding: base64\n\niVBORw0KGgo=\n"
        "--r\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=\"a.pdf\"\n\n%PDF\n--r--\n");
    ASSERT_EQ(item.attachments.size(), 2u);
    EXPECT_EQ(item.attachments[0].content_id, "logo1");
    EXPECT_TRUE(item.attachments[0].is_inline);
    EXPECT_EQ(item.attachments[1].content_id, "");
    Json record = item_record(item);
    EXPECT_EQ(record["Attachments"][0]["ContentId"], "logo1");
    EXPECT_FALSE(record["Attachments"][1].contains("ContentId"));
}

// The raw 8-bit display name takes the charset declared in Content-Type, gb2312 here, as the
// Subject cases do; the address stays as written.
TEST(MimeReading, RawFromNameInTheDeclaredCharset) {
    Item item = read("From: \xc4\xe3\xba\xc3 <a@b.example>\nSubject: x\nContent-Type: text/plain; charset=gb2312\n\nx\n");
    EXPECT_EQ(item.from, "\xe4\xbd\xa0\xe5\xa5\xbd <a@b.example>");
}

// One Date field value with the engine's expected reading; the engine is checked in every case,
// the judge only where python_agrees.
struct DateCase {
    const char* text;
    const char* iso;     // nullptr: unreadable, so no date at all
    bool python_agrees;  // Python reads two-digit years from 69 and three-digit ones otherwise
};

// Two-digit years of 50 and up land in the 1900s and lower ones in the 2000s: 50 gives 1950 and 49
// gives 2049. A three-digit year adds 1900, so 101 gives 2001. An impossible day, month, hour,
// minute or zone yields no date rather than a corrected one.
const DateCase kDateCases[] = {
    {"Tue, 12 Mar 2024 10:00:00 +0100", "2024-03-12T10:00:00+01:00", true},
    {"Fri, 3 Mar 99 10:20 EDT", "1999-03-03T10:20:00-04:00", true},
    {"Mon, 2 Apr 01 00:01 +0000", "2001-04-02T00:01:00+00:00", true},
    {"2 Apr 2001 00:01 GMT", "2001-04-02T00:01:00+00:00", true},
    {"12 Mar 2024 10:00 UT", "2024-03-12T10:00:00+00:00", true},
    {"Wed, 13 Mar 2024 23:59:00 PST", "2024-03-13T23:59:00-08:00", true},
    {"Tue, 12 Mar 2024 10:00:00 +0100 (CET)", "2024-03-12T10:00:00+01:00", true},
    {"Tue, 12 Mar 2024 (a comment) 10:00:00 -0530", "2024-03-12T10:00:00-05:30", false},
    {"Tuesday, 12 Mar 2024 10.00.00 +0100", "2024-03-12T10:00:00+01:00", true},
    {"12-Mar-2024 10:00:00 +0100", "2024-03-12T10:00:00+01:00", true},
    {"Mar 12 2024 10:00:00 +0100", "2024-03-12T10:00:00+01:00", true},
    {"Thu, 29 Feb 2024 08:00:00 +0000", "2024-02-29T08:00:00+00:00", true},
    {"2 Apr 101 00:01 CST", "2001-04-02T00:01:00-06:00", false},
    {"Sun, 12 Mar 50 10:00:00 +0000", "1950-03-12T10:00:00+00:00", false},
    {"Sat, 1 Jan 49 00:00:00 +0000", "2049-01-01T00:00:00+00:00", true},
    {"Tue Mar 12 10:00:00 2024", "2024-03-12T10:00:00+00:00", false},     // asctime: no zone, taken as UTC
    {"Tue, 12 Mar 2024 10:00:00 A", "2024-03-12T10:00:00+00:00", false},  // military letters say nothing
    {"Mon, 1 Jan 1900 00:00:00 +0000", "1900-01-01T00:00:00+00:00", true},
    // A zone against the time, a day name in another language.
    {"01 Jan 2001 00:01+0000", "2001-01-01T00:01:00+00:00", true},
    {"Mon, 1 Jan 2001 00:01:02+0100", "2001-01-01T00:01:02+01:00", true},
    {"Mon, 1 Jan 2001 00:01:02-0530", "2001-01-01T00:01:02-05:30", true},
    {"qui, 14 Nov 2002 11:36:12+0000", "2002-11-14T11:36:12+00:00", true},
    {"Mi, 13 Mar 2024 10:00:00 +0100", "2024-03-13T10:00:00+01:00", true},
    {"mar, 12 nov 2002 10:00:00 +0100", "2002-11-12T10:00:00+01:00", true},
    {"garbage", nullptr, true},
    {"12 Mar 2024", nullptr, true},
    {"Tue, 32 Mar 2024 10:00:00 +0000", nullptr, true},
    {"Thu, 29 Feb 2023 10:00:00 +0000", nullptr, true},
    {"Tue, 12 Foo 2024 10:00:00 +0000", nullptr, true},
    {"Tue, 12 Mar 2024 25:00:00 +0000", nullptr, true},
    {"Tue, 12 Mar 2024 10:61 +0000", nullptr, true},
    {"Tue, 12 Mar 2024 10:00:00 +2500", nullptr, true},
    {"Tue, 12 Mar 2024 10:00:00 +1", nullptr, false},  // Python reads one minute east
    {"Tue, 12 Mar 5 10:00:00 +0000", nullptr, false},  // Python guesses 2005
};

TEST(MimeReading, DatesInEveryFormOldMailUses) {
    TempDir dir;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < std::size(kDateCases); ++i) {
        files.push_back((dir / ("date" + std::to_string(i) + ".eml")).string());
        // Each file holds only the Date field and a short body, so nothing else can affect the
        // reading.
        write_file(files.back(), std::string("Date: ") + kDateCases[i].text + "\n\nx\n");
    }
    // All dates go to the judge in a single run, one file per case, answered in the same order.
    std::vector<Json> judged = judge_lines(files);
    ASSERT_EQ(judged.size(), std::size(kDateCases));
    for (std::size_t i = 0; i < std::size(kDateCases); ++i) {
        const DateCase& c = kDateCases[i];
        Item item = read(std::string("Date: ") + c.text + "\n\nx\n");
        // A missing date is shown as "(none)" on both sides, so "garbage" is expected to give
        // "(none)".
        EXPECT_EQ(item.date ? iso_date(*item.date) : "(none)", c.iso ? c.iso : "(none)") << c.text;
        // A null from the judge stands for no date.
        if (c.python_agrees) EXPECT_EQ(judged[i]["date"], c.iso ? Json(c.iso) : Json()) << c.text << " (judge)";
    }
}

// The mbox path keeps every byte: a message whose body follows its headers directly is neither
// merged nor given the blank line before the next separator, and a ">>From " line of an mboxo
// file (a quoted reply) keeps both its '>'.
TEST(MimeReading, MessageWithoutBlankLineKeepsItsBytesInEml) {
    TempDir dir;
    // Three messages: the first has its body right after the headers, the second a quoted ">>From"
    // line, the third ends the file without a blank line.
    std::string mbox =
        "From a@b.example Mon Jan  1 00:00:00 2001\nSubject: first\nFrom: a@b.example\nbody straight after\nline two\n\n"
        "From a@b.example Mon Jan  1 00:00:00 2001\nSubject: second\n\nnormal body\n>>From the September 2002 issue\n\n"
        "From a@b.example Mon Jan  1 00:00:00 2001\nSubject: third\nlast body\n";
    write_file(dir / "in.mbox", mbox);
    auto run = run_engine(
        {"convert", (dir / "in.mbox").string(), "EML", (dir / "out").string(), "all", "--pause-file", (dir / "pause").string()}, dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.out;
    // With --mbox the judge prints, for each message as Python splits the file, the base64 of its
    // bytes; each must equal the matching EML file byte for byte.
    std::vector<Json> want = judge_lines({"--mbox", (dir / "in.mbox").string()});
    Json files = run.reply()["ConvertedFiles"];
    // The engine must write one EML per message Python finds, so neither a merged nor a split
    // message passes.
    ASSERT_EQ(files.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(read_file(files[i].get<std::string>()), base64_decode(want[i].get<std::string>())) << files[i];
    }
}

// One decoded message for every output: raw GB2312 and raw UTF-8 header text, a body right after
// the headers, an envelope line among the headers and a header block that begins with a blank
// (raw-headers.mbox). The subjects Python reads from our EML files are the ones olefile reads
// from our MSG files, the transport headers there hold the header block alone as text (decoded as
// the subject is), and readpst shows the same subjects from the PST.
TEST(MimeReading, EveryOutputTakesItsTextFromTheOneDecodedMessage) {
    // raw-headers.mbox holds the five messages whose subjects are listed below, in file order, and
    // every output format is checked against that list.
    TempDir dir;
    const fs::path input = fixture("raw-headers.mbox");
    // Converts the whole fixture into a folder named after the format, and returns the written
    // files in the order the reply lists them.
    auto convert = [&](const std::string& format) {
        EngineRun run = run_engine({"convert", input.string(), format, (dir / format).string(), "all", "--pause-file",
                                    (dir / "pause").string()},
                                   dir.path());
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        Json reply = run.reply();
        EXPECT_EQ(reply["Success"], true) << run.out << run.err;
        std::vector<std::string> files;
        for (const Json& file : reply["ConvertedFiles"]) files.push_back(file.get<std::string>());
        return files;
    };
    // Index 3 is the message with an envelope line among its headers, which Python reads
    // differently, so the checks below skip it.
    const std::vector<std::string> subjects = {"\xe9\x82\xae\xe4\xbb\xb6\xe6\xb5\x8b\xe8\xaf\x95", "Gr\xc3\xbc\xc3\x9f" "e", "No blank line",
                                               "The Disappearing Alliance", "plain text"};
    std::vector<std::string> emls = convert("EML");
    ASSERT_EQ(emls.size(), subjects.size());
    // The EML files are judged as written, in the same order as the subjects.
    std::vector<Json> judged = judge_lines(emls);
    ASSERT_EQ(judged.size(), subjects.size());
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        // Python ends the headers at a quoted envelope line; the EML keeps the stored bytes.
        if (i != 3) EXPECT_EQ(judged[i]["subject"], subjects[i]) << emls[i] << " (judge)";
    }

    std::vector<std::string> msgs = convert("MSG");
    ASSERT_EQ(msgs.size(), subjects.size());
    // Prints, for each MSG file, a JSON array of three streams decoded as UTF-16LE, with null for
    // a missing stream. Index 0 is checked against the subjects, 1 against the sender names and 2
    // against the stored header block.
    std::ofstream(dir / "msg.py") << "import json, olefile, sys\n"
                                     "for p in sys.argv[1:]:\n"
                                     "  o = olefile.OleFileIO(p)\n"
                                     "  text = lambda n: o.openstream(n).read().decode('utf-16-le') if o.exists(n) else None\n"
                                     "  print(json.dumps([text('__substg1.0_0037001F'), text('__substg1.0_0C1A001F'),"
                                     " text('__substg1.0_007D001F')]))\n";
    std::string command = "/usr/bin/python3 " + (dir / "msg.py").string();
    for (const std::string& msg : msgs) command += " '" + msg + "'";
    int status = -1;
    std::istringstream lines(command_output(command, &status));
    // A failure of the helper is reported here, but the line count below still decides whether the
    // test can go on.
    EXPECT_EQ(status, 0) << command;
    std::vector<Json> read;
    for (std::string line; std::getline(lines, line);) read.push_back(Json::parse(line));
    ASSERT_EQ(read.size(), subjects.size());
    for (std::size_t i = 0; i < subjects.size(); ++i) EXPECT_EQ(read[i][0], subjects[i]) << msgs[i];
    // The sender name of the first message comes from raw 8-bit bytes, decoded the same way as its
    // subject.
    EXPECT_EQ(read[0][1], "\xe5\xbc\xa0\xe4\xb8\x89") << "the sender's raw GB2312 name";
    // The fifth message's header block starts with a blank, and its From field must still be read.
    EXPECT_EQ(read[4][1], "James") << "the field after a leading blank";
    const std::string first_headers =
        "From: \xe5\xbc\xa0\xe4\xb8\x89 <zhang@example.com>\nTo: b@example.com\nSubject: \xe9\x82\xae\xe4\xbb\xb6\xe6\xb5\x8b\xe8\xaf\x95\n"
        "Date: Mon, 1 Jan 2024 10:00:00 +0800\nMessage-ID: <gb@example.com>\nContent-Type: text/plain; charset=gb2312\n";
    // The stored header block is decoded text, ending after the last field with no blank line and
    // no body.
    EXPECT_EQ(read[0][2], first_headers) << "raw 8-bit header text decoded as the subject is";
    // For the message with no blank line, the header block ends at its last field and the body
    // line after it is left out.
    EXPECT_EQ(read[2][2], "From: n@example.com\nSubject: No blank line\nMessage-ID: <nb@example.com>\n") << "the header block alone";
    // Debian's msgconvert turns each MSG back into a mail from its transport headers.
    std::vector<std::string> converted;
    // Each MSG is turned back into mail by msgconvert and read by the judge, so the stored header
    // text alone must carry each subject.
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        converted.push_back((dir / ("msgconvert" + std::to_string(i) + ".eml")).string());
        std::string command = "msgconvert --outfile '" + converted.back() + "' '" + msgs[i] + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command << " (libemail-outlook-message-perl is installed by scripts/install-deps.sh)";
    }
    // The re-read subjects must match the same list, with the same exception as the EML check.
    std::vector<Json> reread = judge_lines(converted);
    ASSERT_EQ(reread.size(), subjects.size());
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        if (i != 3) EXPECT_EQ(reread[i]["subject"], subjects[i]) << converted[i] << " (msgconvert)";  // the quoted envelope line, as above
    }

    // All five messages go into one PST file.
    std::vector<std::string> psts = convert("PST");
    ASSERT_EQ(psts.size(), 1u);
    fs::create_directories(dir / "readpst");
    // readpst writes under dir/readpst; all regular files there are joined and searched for each
    // subject.
    std::string shown = command_output("readpst -S -j 0 -o '" + (dir / "readpst").string() + "' '" + psts[0] + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << shown;
    std::string headers;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "readpst")) {
        if (entry.is_regular_file()) headers += read_file(entry.path());
    }
    // The newlines on both sides make each match a whole Subject line, so a subject found only
    // inside a longer one does not count.
    for (const std::string& subject : subjects) EXPECT_NE(headers.find("\nSubject: " + subject + "\n"), std::string::npos) << subject;

    // The PDF's title, as poppler's pdfinfo reads it (the drawn text depends on the fonts).
    std::vector<std::string> pdfs = convert("PDF");
    // One PDF per message, compared by document title.
    ASSERT_EQ(pdfs.size(), subjects.size());
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        std::string info = command_output("pdfinfo '" + pdfs[i] + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << info << " (poppler-utils is installed by scripts/install-deps.sh)";
        std::size_t at = info.find("Title:");
        ASSERT_NE(at, std::string::npos) << info;
        // Skips the six characters of "Title:" and the padding blanks and takes the rest of that
        // line, e.g. "Title:          plain text" gives "plain text".
        std::size_t start = info.find_first_not_of(' ', at + 6);
        EXPECT_EQ(info.substr(start, info.find('\n', at) - start), subjects[i]) << pdfs[i];
    }
}

// Single-byte charsets are converted between their ASCII runs only: text with 8-bit bytes at
// every place, and a byte a charset does not have, must come out as iconv gives the whole.
TEST(MimeReading, EightBitTextConvertsAsIconvConvertsTheWhole) {
    init_mime();  // the charset names come from GMime, which the readers start
    // Converts the whole text in one iconv call and then flushes it with a null input. It returns
    // nullopt when the charset cannot be opened or the bytes cannot be converted, so failure on
    // both sides also compares equal.
    auto whole = [](const std::string& bytes, const char* charset) -> std::optional<std::string> {
        iconv_t cd = iconv_open("UTF-8", charset);
        if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
        // Four output bytes per input byte plus slack covers the worst case, one character per
        // byte with up to four UTF-8 bytes each.
        std::string out(bytes.size() * 4 + 16, '\0');
        char* in = const_cast<char*>(bytes.data());
        char* put = out.data();
        std::size_t in_left = bytes.size(), out_left = out.size();
        bool ok = iconv(cd, &in, &in_left, &put, &out_left) != static_cast<std::size_t>(-1) &&
                  iconv(cd, nullptr, nullptr, &put, &out_left) != static_cast<std::size_t>(-1);
        iconv_close(cd);
        if (!ok) return std::nullopt;
        // out_left is the unused tail, so the string shrinks to exactly what iconv wrote.
        out.resize(out.size() - out_left);
        return out;
    };
    // Each of these is put inside a run of 'x' and again at its end, so 8-bit bytes appear at the
    // start, in the middle and at the end of ASCII runs.
    const std::string kinds[] = {"\xE9", "\xC0\xFF", "\x80", "\x81", "\xA4\xE4\xF6"};
    for (const char* charset : {"iso-8859-1", "iso-8859-15", "windows-1252", "koi8-r", "iso-8859-5"}) {
        for (const std::string& other : kinds) {
            for (std::size_t length = 0; length <= 20; ++length) {
                // The insertion point steps by 3, so length 6 tries 0, 3 and 6. Length 2 at 0
                // gives other + "xx" + other.
                for (std::size_t at = 0; at <= length; at += 3) {
                    std::string text(length, 'x');
                    text.insert(at, other);
                    text += other;
                    EXPECT_EQ(charset_to_utf8(text, charset), whole(text, charset)) << charset << " length " << length << " at " << at;
                }
            }
        }
    }
}

// Every leaf part's content as GMime's own stream decodes it, in message order.
std::vector<std::string> gmime_decoded(const std::string& bytes) {
    // Parses with GMime alone. Children are pushed last to first, so the first child is popped
    // first and leaves come out in message order. Only GMimePart leaves are collected, each
    // written through its data wrapper, which decodes the transfer encoding, into a memory stream.
    GMimeStream* in = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(in);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    std::vector<std::string> parts;
    std::vector<GMimeObject*> stack{g_mime_message_get_mime_part(message)};
    while (!stack.empty()) {
        GMimeObject* object = stack.back();
        stack.pop_back();
        if (GMIME_IS_MULTIPART(object)) {
            for (int i = g_mime_multipart_get_count(GMIME_MULTIPART(object)) - 1; i >= 0; --i)
                stack.push_back(g_mime_multipart_get_part(GMIME_MULTIPART(object), i));
        } else if (GMIME_IS_PART(object)) {
            GMimeStream* out = g_mime_stream_mem_new();
            g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(object)), out);
            GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
            // The bytes are copied out before the stream that owns them is released.
            parts.emplace_back(reinterpret_cast<const char*>(array->data), array->len);
            g_object_unref(out);
        }
    }
    // Released in reverse order of creation; each part's output stream was already released in the
    // loop.
    g_object_unref(message);
    g_object_unref(parser);
    g_object_unref(in);
    return parts;
}

TEST(MimeReading, PartsDecodeAsGMimesOwnStreamDoes) {
    init_mime();
    std::string random;
    // A fixed-seed linear congruential sequence, so every run builds the same 9000 bytes, each
    // taken from bits above the sixteenth of the state.
    for (unsigned x = 12345; random.size() < 9000;) random += static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    std::string b64 = base64_encode(random);
    std::string lines;
    // Base64 in lines of 76 characters plus a newline, 77 bytes each.
    for (std::size_t at = 0; at < b64.size(); at += 76) lines += b64.substr(at, 76) + "\n";
    // Padded pieces one after another, a '=' at the end of the first 4096 bytes read and just
    // past it, stray characters, CR LF line ends.
    auto padded_at = [&](std::size_t end) {
        // For end 4096 the first 4092 bytes are a multiple of 4 and do not end in a newline, so
        // QQ== fills bytes 4093 to 4096. For 4094 the text shrinks to 4088, QQ== ends at 4092, and
        // resize adds two 'A'. A second padded piece and more lines follow.
        std::string text = lines.substr(0, end - 4);
        while (text.size() % 4 != 0 || text.back() == '\n') text.pop_back();
        text += "QQ==";
        text.resize(end, 'A');
        return text + "QUJD\nRA==\n" + lines.substr(0, 300);
    };
    std::string crlf;
    // The first 5000 bytes of the base64 lines, with every newline turned into CR LF.
    for (char c : lines.substr(0, 5000)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string qp;
    while (qp.size() < 9000) qp += "caf=C3=A9 soft=\nbreak lower=c3=a9 stray=Z= end=\r\nline\n";
    // 4095 'q' put the soft break's '=' at byte 4096 and its newline just after it. The part ends
    // on "=4", an escape with a single digit.
    std::string qp_edge = std::string(4095, 'q') + "=\n" + std::string(100, 'r') + "=4";
    // Each pair is a transfer encoding and a body. The empty body, the unknown encoding and
    // uuencode are judged only by what GMime itself yields.
    const std::pair<const char*, std::string> kParts[] = {
        {"base64", lines},
        {"base64", padded_at(4096)},
        {"base64", padded_at(4094)},
        {"base64", padded_at(4098)},
        {"base64", "QU JD!\n*RE\nVG==GA=\n=\n" + lines.substr(0, 4200) + "=A"},
        {"base64", crlf},
        {"base64", ""},
        {"quoted-printable", qp},
        {"quoted-printable", qp_edge},
        {"quoted-printable", std::string(4094, 'p') + "=C3=A9=\r\nx"},
        {"7bit", "plain\r\ntext\nwith =3D and\r\n"},
        {"binary", random.substr(0, 5000)},
        {"x-unknown", lines.substr(0, 500)},
        {"x-uuencode", "begin 644 a.bin\n#86)C\n`\nend\n"},
    };
    // Every part is a named octet-stream, so the engine makes each one an attachment, and the
    // count is checked against GMime's parts below.
    std::string message = "Subject: parts\nContent-Type: multipart/mixed; boundary=\"BOUNDARY\"\n\n";
    for (const auto& [encoding, body] : kParts) {
        message += "--BOUNDARY\nContent-Type: application/octet-stream; name=\"p.bin\"\nContent-Transfer-Encoding: " +
                   std::string(encoding) + "\n\n" + body + "\n";
    }
    message += "--BOUNDARY--\n";
    // GMime's own decoding is the expected value for each part, in message order.
    const std::vector<std::string> expected = gmime_decoded(message);
    ASSERT_EQ(expected.size(), std::size(kParts));

    Item kept;
    ReadOptions with_content;
    with_content.attachment_content = true;
    read_message(message, with_content, kept);
    // Read again without content: the size reported must still equal the decoded length GMime
    // gives.
    Item measured = read(message);
    ASSERT_EQ(kept.attachments.size(), expected.size());
    ASSERT_EQ(measured.attachments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(kept.attachments[i].content, expected[i]) << "part " << i << " (" << kParts[i].first << ")";
        EXPECT_EQ(measured.attachments[i].size, expected[i].size()) << "part " << i << " (" << kParts[i].first << ")";
    }

    // A body kept up to a limit is the start of what GMime decodes.
    const std::string text = "Subject: body\nContent-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: base64\n\n" +
                             base64_encode(std::string(10000, 'w') + "tail") + "\n";
    // The decoded body is 10004 bytes: 10000 'w' followed by "tail".
    const std::string whole_text = gmime_decoded(text).at(0);
    // Limits 0 and 1 cut at the start, 4000 and 9999 inside the text, and 20000 lies past its
    // 10004 bytes, where substr keeps the whole text.
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{4000}, std::size_t{9999}, std::size_t{20000}}) {
        Item item;
        ReadOptions options;
        options.body_limit = limit;
        read_message(text, options, item);
        EXPECT_EQ(item.text_body, whole_text.substr(0, limit)) << "limit " << limit;
    }
}

// The expected text is GMime's own parse of the list written back as a string, passed through
// lossy_utf8; both From and To must equal it.
TEST(MimeReading, AddressesShowTheirDomainsAsGMimeFormatsThem) {
    init_mime();
    // Domains in every case, international ones, ones IDN cannot take, a group, and the same
    // domain again (the second time from what was kept of the first).
    const std::string list =
        "\"Ann\" <ann@Example.COM>, bob@b\xC3\xBC" "cher.example, =?UTF-8?Q?Z=C3=BC?= <z@xn--bcher-kva.example>, "
        "Team: c@exa_mple.org, d@-bad-.example;, e@, f@[127.0.0.1], g@B\xC3\x9C" "CHER.example, ann@Example.COM, h@a..b";
    // Two identical rounds, each computing the expected text afresh from GMime, so the engine's
    // second read of the same domains must give the same result as the first.
    for (int round = 0; round < 2; ++round) {
        InternetAddressList* parsed = internet_address_list_parse(nullptr, list.c_str());
        ASSERT_NE(parsed, nullptr);
        // FALSE asks GMime not to encode the output, so the expected text is plain UTF-8, the same
        // form the Item holds.
        char* text = internet_address_list_to_string(parsed, nullptr, FALSE);
        const std::string expected = text;
        g_free(text);
        g_object_unref(parsed);
        Item item = read("From: " + list + "\nTo: " + list + "\nSubject: s\n\nbody\n");
        EXPECT_EQ(item.from, lossy_utf8(expected));
        EXPECT_EQ(item.to, lossy_utf8(expected));
    }
}

}  // namespace
}  // namespace vanta::test
