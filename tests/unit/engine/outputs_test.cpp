// What the writers create: no output ever takes another's place, whatever the names in the input,
// and what they write is read back by Python's own readers, not by ours.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "common/data_folder.hpp"
#include "engine_runner.hpp"
#include "writers/names.hpp"
#include "run/output.hpp"
#include "writers/output_file.hpp"
#include "writers/writer.hpp"

namespace vanta::test {
namespace {

using namespace std::chrono_literals;

std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a Python script with the arguments and returns what it prints (its errors too).
std::string python(const std::string& script, const std::vector<std::string>& args) {
    std::string command = "/usr/bin/python3 -c " + shell_quoted(script);
    for (const std::string& arg : args) command += " " + shell_quoted(arg);
    command += " 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// The Message-IDs of every message under `root`, one per line, counted by Python's email and
// mailbox: .eml files as messages, every other file (but .msf and .html) as an mbox.
std::map<std::string, int> messages_under(const fs::path& root) {
    std::string out = python(
        "import sys, os, email, mailbox, email.policy\n"
        "for top, dirs, files in os.walk(sys.argv[1]):\n"
        "  for f in files:\n"
        "    p = os.path.join(top, f)\n"
        "    if f.endswith(\".eml\"):\n"
        "      print(email.message_from_binary_file(open(p, \"rb\"))[\"Message-ID\"])\n"
        "    elif not f.endswith((\".msf\", \".html\")):\n"
        "      for m in mailbox.mbox(p): print(m[\"Message-ID\"])\n",
        {root.string()});
    std::map<std::string, int> ids;
    for (std::size_t at = 0; at < out.size();) {
        std::size_t end = out.find('\n', at);
        ids[out.substr(at, end - at)]++;
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return ids;
}

std::string message(const std::string& id, const std::string& subject, const std::string& extra_parts = "") {
    std::string m = "From a@example.com Mon Jan  1 10:00:00 2024\nFrom: a@example.com\nSubject: " + subject + "\nMessage-ID: <" + id +
                    ">\nDate: Mon, 1 Jan 2024 10:00:00 +0000\n";
    if (extra_parts.empty()) return m + "\nBody of " + id + "\n\n";
    return m + "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"B\"\n\n--B\nContent-Type: text/plain\n\nBody of " + id + "\n" +
           extra_parts + "--B--\n\n";
}

std::string attachment(const std::string& name, const std::string& content) {
    return "--B\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"" + name + "\"\n\n" + content + "\n";
}

class Outputs : public ::testing::Test {
protected:
    Json convert(const fs::path& input, const std::string& format, std::vector<std::string> flags = {}) {
        std::vector<std::string> args = {"convert", input.string(), format, out.string(), "all", "--pause-file", (data / "pause").string()};
        args.insert(args.end(), flags.begin(), flags.end());
        EngineRun run = run_engine(args, data.path());
        EXPECT_EQ(run.exit_code, 0) << format << "\n" << run.out;
        return run.reply();
    }
    TempDir data;
    fs::path out = data / "out";
};

// Folders whose names become one safe name ("Work" and "Work.mbox" both show as Work; "a?b" and
// "a*b" both become a_b) and items of one name in them: every message comes out once.
TEST_F(Outputs, FoldersOfOneSafeNameKeepTheirOwnFiles) {
    fs::path box = data / "in" / "Box";
    write_file(box, message("top@x", "Same", attachment("report.txt", "top@x")));
    const std::pair<const char*, const char*> folders[] = {{"Work", "w1"}, {"Work.mbox", "w2"}, {"a?b", "q"}, {"a*b", "s"}};
    std::map<std::string, int> want{{"<top@x>", 1}};
    for (const auto& [name, id] : folders) {
        std::string mbox;
        for (int i = 1; i <= 2; ++i) {
            std::string mid = std::string(id) + "-" + std::to_string(i) + "@x";
            mbox += message(mid, "Same", attachment("report.txt", mid));
            want["<" + mid + ">"] = 1;
        }
        write_file(data / "in" / "Box.sbd" / name, mbox);
    }
    for (const char* format : {"EML", "MBOX"}) {
        fs::remove_all(out);
        Json reply = convert(box, format);
        EXPECT_EQ(reply["TotalConverted"], 9) << format;
        EXPECT_EQ(messages_under(out), want) << format;
    }
    // Pages and attachments saved on the side: one of each per message, none written over.
    fs::remove_all(out);
    Json reply = convert(box, "HTML", {"--save-attachments-separately", "true", "--include-attachments", "true"});
    EXPECT_EQ(reply["AttachmentsSaved"], 9);
    std::multiset<std::string> pages, saved, beside_pages;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (!entry.is_regular_file()) continue;
        std::string bytes = read_file(entry.path());
        if (entry.path().extension() == ".html" && entry.path().filename() != "index.html") {
            std::size_t at = bytes.find("Body of ");
            pages.insert(bytes.substr(at + 8, bytes.find_first_of("\n<", at) - at - 8));
        } else if (entry.path().filename() != "index.html") {
            (entry.path().string().find(" attachments/") != std::string::npos ? saved : beside_pages).insert(bytes);
        }
    }
    std::multiset<std::string> ids;
    for (const auto& [id, n] : want) ids.insert(id.substr(1, id.size() - 2));
    EXPECT_EQ(pages, ids);
    EXPECT_EQ(saved, ids);
    EXPECT_EQ(beside_pages, ids);
    // Every page the index links to is there, numbered names included.
    std::string index = read_file(out / "Box" / "index.html");
    std::size_t links = 0;
    for (std::size_t at = 0; (at = index.find("<a href=\"", at)) != std::string::npos; ++links) {
        at += 9;
        std::string href = index.substr(at, index.find('"', at) - at);
        std::string path;
        for (std::size_t i = 0; i < href.size(); ++i) {
            if (href[i] == '%') path.push_back(static_cast<char>(std::stoi(href.substr(i + 1, 2), nullptr, 16))), i += 2;
            else path.push_back(href[i]);
        }
        EXPECT_TRUE(fs::exists(out / "Box" / path)) << href;
    }
    EXPECT_EQ(links, 9u);
}

// "x" and "x.part" in one message, a page named like the index, and attachment names that differ
// only in what the safe name drops: each file is its own.
TEST_F(Outputs, NoNameOfOneFileIsTheTemporaryOrFinalNameOfAnother) {
    write_file(data / "in" / "m.mbox", message("one@x", "index",
                                               attachment("x", "plain x") + attachment("x.part", "the part file") +
                                                   attachment("a?b", "question") + attachment("a*b", "star") + attachment("x", "second x")));
    Json reply = convert(data / "in" / "m.mbox", "HTML", {"--filename-template", "{subject}", "--include-attachments", "true"});
    ASSERT_EQ(reply["Success"], true) << reply.dump();
    fs::path root = out / "m";
    EXPECT_NE(read_file(root / "index.html").find("<table class=\"index\">"), std::string::npos) << "the index kept its place";
    EXPECT_TRUE(fs::exists(root / "index (2).html"));
    std::multiset<std::string> contents;
    for (const auto& entry : fs::directory_iterator(root / "index (2)_files")) contents.insert(read_file(entry.path()));
    EXPECT_EQ(contents, (std::multiset<std::string>{"plain x", "the part file", "question", "star", "second x"}));
}

// A spreadsheet must not run a cell as a formula; Python's csv reads every value back whole.
TEST_F(Outputs, CsvCellsThatLookLikeFormulasAreQuoted) {
    const std::pair<std::string, std::string> cases[] = {
        {"=HYPERLINK(\"http://x\")", "'=HYPERLINK(\"http://x\")"},
        {"+1 555", "'+1 555"},
        {"-2", "'-2"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"plain = text", "plain = text"},
        {"", ""},
    };
    std::string mbox;
    for (std::size_t i = 0; i < std::size(cases); ++i) mbox += message("c" + std::to_string(i) + "@x", cases[i].first);
    // Header values lose their leading blanks; a body keeps them.
    mbox += "From a@example.com Mon Jan  1 10:00:00 2024\nSubject: tab\n\n\tindented body\n\n";
    write_file(data / "in" / "c.mbox", mbox);
    Json reply = convert(data / "in" / "c.mbox", "CSV");
    std::string out = python(
        "import sys, csv\nfor row in list(csv.reader(open(sys.argv[1], newline=\"\")))[1:]: print(row[2] + \"|\" + row[13].rstrip(\"\\n\"))",
        {reply["ConvertedFiles"][0].get<std::string>()});
    std::string want;
    for (std::size_t i = 0; i < std::size(cases); ++i) want += cases[i].second + "|Body of c" + std::to_string(i) + "@x\n";
    want += "tab|'\tindented body\n";
    EXPECT_EQ(out, want);
}

// A stopped run of a/Inbox keeps its checkpoint while b/Inbox runs to the end, and takes up its
// own output again; a checkpoint an older version kept under the stem alone is taken up too.
// A calendar's summaries keep the blanks at either end, as Python's csv and email read them back.
TEST_F(Outputs, SummariesKeepTheirBlanks) {
    Json csv = convert(fixture("google-export.ics"), "CSV");
    ASSERT_EQ(csv["ConvertedFiles"].size(), 1u);
    EXPECT_EQ(python("import csv, sys\nprint(repr([r['Subject'] for r in csv.DictReader(open(sys.argv[1], newline=''))]))",
                     {csv["ConvertedFiles"][0].get<std::string>()}),
              "['School Vacation ', ' Erica Zemke']\n");
    Json eml = convert(fixture("google-export.ics"), "EML");
    ASSERT_EQ(eml["ConvertedFiles"].size(), 2u);
    std::set<std::string> subjects;
    for (const Json& file : eml["ConvertedFiles"]) {
        subjects.insert(python("import email, email.policy, sys\n"
                               "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
                               "print(repr(str(m['Subject'])))",
                               {file.get<std::string>()}));
    }
    EXPECT_EQ(subjects, (std::set<std::string>{"'School Vacation '\n", "' Erica Zemke'\n"}));
}

// What poppler reads of a PDF: its text (pdftotext), its fonts (pdffonts) and its title (pdfinfo).
std::string poppler(const char* tool, const fs::path& pdf) {
    return python("import subprocess, sys\nprint(subprocess.run([sys.argv[1], sys.argv[2]] + ([] if sys.argv[1] != 'pdftotext' else ['-']),"
                  " capture_output=True, text=True).stdout)",
                  {tool, pdf.string()});
}

TEST_F(Outputs, PdfDrawsJapaneseAndKoreanWithAFontThatHasThem) {
    write_file(data / "in.mbox", message("ja@x", "\xe4\xbc\x9a\xe8\xad\xb0\xe3\x81\xae\xe8\xad\xb0\xe4\xba\x8b\xe9\x8c\xb2") +  // 会議の議事録
                                     message("ko@x", "\xed\x9a\x8c\xec\x9d\x98 \xec\x9d\xbc\xec\xa0\x95"));         // 회의 일정
    Json reply = convert(data / "in.mbox", "PDF");
    ASSERT_EQ(reply["ConvertedFiles"].size(), 2u) << reply.dump();
    const char* subjects[] = {"\xe4\xbc\x9a\xe8\xad\xb0\xe3\x81\xae\xe8\xad\xb0\xe4\xba\x8b\xe9\x8c\xb2", "\xed\x9a\x8c\xec\x9d\x98 \xec\x9d\xbc\xec\xa0\x95"};
    for (std::size_t i = 0; i < 2; ++i) {
        const fs::path pdf = reply["ConvertedFiles"][i].get<std::string>();
        EXPECT_EQ(poppler("pdftotext", pdf).rfind(std::string(subjects[i]) + "\n", 0), 0u) << pdf << ": drawn as boxes?";
        // The Latin text in DejaVu, the rest in a font that covers it, found per character.
        const std::string fonts = poppler("pdffonts", pdf);
        EXPECT_NE(fonts.find("DejaVuSans"), std::string::npos) << fonts;
        EXPECT_NE(fonts.find("CJK"), std::string::npos) << fonts;
    }
}

TEST_F(Outputs, EmojiAreDrawnWithAFontThatHasThem) {
    const std::string subject = "Trip \xf0\x9f\x97\xba plan \xf0\x9f\x98\x80";  // U+1F5FA, U+1F600
    write_file(data / "in.mbox", message("e@x", "=?UTF-8?B?VHJpcCDwn5e6IHBsYW4g8J+YgA==?="));
    // PDF and PNG draw through fontconfig's fallback: a font with the emoji must be installed.
    EXPECT_NE(python("import subprocess\nprint(subprocess.run([\"fc-list\", \":charset=1f5fa 1f600\", \"family\"], capture_output=True, text=True).stdout)", {})
                  .find_first_not_of("\n"),
              std::string::npos)
        << "no installed font has U+1F5FA and U+1F600 (scripts/install-deps.sh installs fonts-symbola)";
    Json reply = convert(data / "in.mbox", "PDF");
    ASSERT_EQ(reply["ConvertedFiles"].size(), 1u) << reply.dump();
    const fs::path pdf = reply["ConvertedFiles"][0].get<std::string>();
    EXPECT_EQ(poppler("pdftotext", pdf).rfind(subject + "\n", 0), 0u) << "drawn as boxes or as pictures?";
    const std::string fonts = poppler("pdffonts", pdf);
    EXPECT_NE(fonts.find("DejaVuSans"), std::string::npos) << fonts;
    EXPECT_NE(fonts.find("CID Type 0C"), std::string::npos) << "the emoji in a font of their own: " << fonts;
}

// A calendar written as mail says UTF-8 and is UTF-8, text that fits Latin-1 too.
TEST_F(Outputs, CalendarsWrittenAsMailAreUtf8) {
    const std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\nUID:u1\r\nDTSTART:20240301T100000Z\r\n"
                            "SUMMARY:Eine l\xc3\xa4ngere Sitzung\r\nDESCRIPTION;LANGUAGE=de:Bitte p\xc3\xbcnktlich\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    write_file(data / "cal.ics", ics);
    std::vector<fs::path> files;
    for (const char* format : {"EML", "EMLX", "MBOX"}) {
        out = data / ("out-" + std::string(format));
        Json reply = convert(data / "cal.ics", format);
        ASSERT_EQ(reply["ConvertedFiles"].size(), 1u) << format << reply.dump();
        files.push_back(reply["ConvertedFiles"][0].get<std::string>());
    }
    const fs::path merged = data / "merged.mbox";
    EngineRun merge = run_engine({"merge", merged.string(), (data / "cal.ics").string()}, data.path());
    ASSERT_EQ(merge.exit_code, 0) << merge.err;
    files.push_back(merged);
    // Each text part: its charset, and its bytes decoded as UTF-8 (strictly).
    const std::string script =
        "import email, mailbox, sys\n"
        "path = sys.argv[1]\n"
        "data = open(path, 'rb').read()\n"
        "if path.endswith('.emlx'): data = data.split(b'\\n', 1)[1]\n"
        "msgs = list(mailbox.mbox(path)) if path.endswith('.mbox') else [email.message_from_bytes(data)]\n"
        "for m in msgs:\n"
        "  for part in m.walk():\n"
        "    if part.get_content_maintype() != 'text': continue\n"
        "    text = part.get_payload(decode=True).decode('utf-8')\n"
        "    print(part.get_content_type(), part.get_content_charset(), 'l\\u00e4ngere' in text, 'p\\u00fcnktlich' in text)\n";
    for (const fs::path& file : files) {
        EXPECT_EQ(python(script, {file.string()}), "text/plain utf-8 True True\ntext/calendar utf-8 True True\n") << file;
    }
}

// A line of continuation bytes alone (a Windows-1252 rule of dashes) has no character boundary to
// fold at: the export once never ended on it, its memory growing.
TEST_F(Outputs, LinesWithoutACharacterBoundaryAreFolded) {
    const fs::path input = fs::path(VANTA_FIXTURES).parent_path() / "fuzz" / "ics" / "continuation-bytes-line.ics";
    const std::string rule(80, '\x96');
    for (const char* attachments : {"false", "true"}) {
        out = data / ("out-" + std::string(attachments));
        int status = -1;
        // A second is plenty; the old loop grew by some 30 MB a second.
        const std::string engine = "APPDATA=" + shell_quoted(data.path().string()) + " timeout -s KILL 20 " + shell_quoted(VANTA_ENGINE) + " convert " + shell_quoted(input.string()) + " ICS " + shell_quoted(out.string()) +
                                   " all --pause-file " + shell_quoted((data / "pause").string()) + " --include-attachments " + attachments;
        Json reply = Json::parse(command_output(engine + " 2>/dev/null", &status), nullptr, false);
        ASSERT_EQ(status, 0) << attachments << ": still writing after 20 s?";
        ASSERT_EQ(reply["ConvertedFiles"].size(), 1u) << reply.dump();
        const std::string written = read_file(reply["ConvertedFiles"][0].get<std::string>());
        std::string unfolded;
        for (std::size_t at = 0; at < written.size();) {
            std::size_t end = written.find("\r\n", at);
            ASSERT_NE(end, std::string::npos);
            // With attachments an item is written as it was read; its zones are always folded.
            if (std::string(attachments) == "false" || written.compare(at, 7, "X-RULE:") == 0)
                EXPECT_LE(end - at, 75u) << attachments << ": " << written.substr(at, end - at);
            unfolded += (written[at] == ' ' ? written.substr(at + 1, end - at - 1) : "\n" + written.substr(at, end - at));
            at = end + 2;
        }
        EXPECT_NE(unfolded.find("\nX-RULE:" + rule + "\n"), std::string::npos) << attachments;
        EXPECT_NE(unfolded.find("\nDESCRIPTION:" + rule + "\n"), std::string::npos) << attachments;
    }
}

// A message of many tiny attachments, drawn: the list of them once took the square of their
// number (8,000 took 8 s, 100,000 ten minutes), and a pause waited for the whole document.
class ManyParts : public Outputs {
protected:
    static Item with_parts(std::size_t count) {
        Item item;
        item.id = "0:0";
        item.subject = "Many parts";
        item.from = "a@example.com";
        for (std::size_t i = 0; i < count; ++i) {
            Attachment a;
            a.file_name = "part-" + std::to_string(i) + ".bin";
            a.size = 1;
            item.attachments.push_back(std::move(a));
        }
        return item;
    }
    // Writes the item as one file of `format` into its own folder; the seconds it took.
    double draw(const std::string& format, const Item& item, const fs::path& pause_file = {}) {
        static int runs = 0;
        ConvertOptions options;
        WriteContext context;
        last_root = context.output_root = data / ("draw-" + std::to_string(++runs));
        context.options = &options;
        context.space = std::make_shared<OutputSpace>();
        context.pause_file = pause_file;
        auto writer = make_writer(format);
        EXPECT_TRUE(writer.ok());
        EXPECT_TRUE((*writer)->begin(context).ok());
        EXPECT_TRUE((*writer)->begin_folder(Folder{}, {}).ok());
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE((*writer)->write(item, 0).ok()) << format;
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_TRUE((*writer)->end_folder().ok());
        EXPECT_TRUE((*writer)->finish().ok());
        return seconds;
    }
    fs::path last_root;  // of the last drawing
};

TEST_F(ManyParts, TheAttachmentListIsDrawnInLinearTime) {
    const Item few = with_parts(2000), many = with_parts(16000);
    for (const char* format : {"PDF", "PNG"}) {
        double a = 1e9, b = 1e9;
        for (int i = 0; i < 2; ++i) {
            a = std::min(a, draw(format, few));
            b = std::min(b, draw(format, many));
        }
        // Eight times the parts: about eight times as long (the square took fifty times); a PNG
        // of either is as tall as a picture is made, and takes about as long.
        EXPECT_LT(b, (std::string(format) == "PDF" ? 20 : 3) * a + 0.2) << format << ": " << b << " s for 16,000 parts, " << a << " s for 2,000";
    }
    // Every part is listed: the last one is on the last page.
    draw("PDF", many);
    std::string last;
    for (const auto& entry : fs::recursive_directory_iterator(last_root)) {
        if (entry.path().extension() == ".pdf") last = entry.path().string();
    }
    ASSERT_FALSE(last.empty());
    EXPECT_NE(poppler("pdftotext", last).find("part-15999.bin (1 bytes)"), std::string::npos);
}

TEST_F(ManyParts, APauseHoldsBetweenPages) {
    const Item item = with_parts(3000);  // some fifty pages, drawn in well under a second
    const fs::path marker = data / "pause";
    write_file(marker, "");
    std::atomic<bool> done{false};
    std::thread drawing([&] {
        draw("PDF", item, marker);
        done = true;
    });
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(done) << "the document was drawn to its end while the run was paused";
    fs::remove(marker);
    drawing.join();
    EXPECT_TRUE(done);
}

TEST_F(Outputs, NonCharactersInASubjectDoNotStopAPdf) {
    // U+FFFE, U+FFFF, U+FDD0 and U+1FFFE, which cairo refuses in a title and in drawn text.
    write_file(data / "in.mbox",
               message("a@x", "Budget \xef\xbf\xbe draft") + message("b@x", "Plan \xef\xbf\xbf end \xef\xb7\x90 x \xf0\x9f\xbf\xbe"));
    for (const char* single : {"false", "true"}) {
        fs::remove_all(out);
        Json reply = convert(data / "in.mbox", "PDF", {"--create-single-pdf-per-folder", single});
        EXPECT_EQ(reply["Success"], true) << single << reply.dump();
        ASSERT_FALSE(reply["ConvertedFiles"].empty()) << single;
        const fs::path pdf = reply["ConvertedFiles"][0].get<std::string>();
        const std::string text = poppler("pdftotext", pdf);
        EXPECT_NE(text.find("Budget \xef\xbf\xbd draft\nFrom: a@example.com"), std::string::npos) << single << ": " << text;
        if (std::string(single) == "false") {
            EXPECT_EQ(reply["ConvertedFiles"].size(), 2u);
            EXPECT_NE(poppler("pdfinfo", pdf).find("Title:           Budget \xef\xbf\xbd draft\n"), std::string::npos);
        }
    }
}

TEST_F(Outputs, CheckpointsBelongToTheWholePathOfTheInput) {
    write_generated_mbox(data / "a" / "Inbox", 300);
    write_generated_mbox(data / "b" / "Inbox", 5);
    fs::path pause = data / "pause";
    auto stop_paused = [&](const fs::path& input) {
        write_file(pause, "");
        EngineProcess engine({"convert", input.string(), "EML", out.string(), "all", "--pause-file", pause.string()}, data.path());
        EXPECT_TRUE(engine.wait_for_line("PROGRESS:0:", 10s, ":Paused"));
        engine.kill_now();
        engine.wait();
        fs::remove(pause);
    };
    stop_paused(data / "a" / "Inbox");
    fs::path a_checkpoint = checkpoint_of(data, data / "a" / "Inbox", "EML", out);
    ASSERT_TRUE(fs::exists(a_checkpoint));
    EXPECT_NE(a_checkpoint, checkpoint_of(data, data / "b" / "Inbox", "EML", out));
    fs::path a_out = out;
    out = data / "out-b";
    EXPECT_EQ(convert(data / "b" / "Inbox", "EML", {"--resume", "true"})["TotalConverted"], 5);
    out = a_out;
    ASSERT_TRUE(fs::exists(a_checkpoint)) << "another input of the same name left it alone";

    Json resumed = convert(data / "a" / "Inbox", "EML", {"--resume", "true"});
    EXPECT_EQ(resumed["TotalConverted"], 300);
    EXPECT_FALSE(fs::exists(out / "Inbox (2)")) << "the first run's folder, not a new one beside it";
    auto ids = messages_under(out / "Inbox");
    EXPECT_EQ(ids.size(), 300u);
    for (const auto& [id, n] : ids) EXPECT_EQ(n, 1) << id;

    // As an older version left it: under the stem, without the journal of created files.
    fs::remove_all(out);
    stop_paused(data / "a" / "Inbox");
    Json old = Json::parse(read_file(a_checkpoint));
    for (const char* key : {"created_size", "seal", "source_file", "source_size", "source_mtime_ns", "source_digest"}) old.erase(key);
    old["version"] = 1;
    fs::path legacy = data / "Quillane" / "checkpoints" / "Inbox_checkpoint.json";
    write_file(legacy, old.dump());
    fs::remove(a_checkpoint);
    Json taken_up = convert(data / "a" / "Inbox", "EML", {"--resume", "true"});
    EXPECT_EQ(taken_up["TotalConverted"], 300);
    EXPECT_FALSE(fs::exists(out / "Inbox (2)"));
    EXPECT_FALSE(fs::exists(legacy)) << "done with it";

    // As the version before kept it: one per input, with its journal beside it.
    fs::remove_all(out);
    stop_paused(data / "a" / "Inbox");
    fs::path per_input = data / "Quillane" / "checkpoints" / tessaline::platform::input_checkpoint_file((data / "a" / "Inbox").string()).filename();
    fs::rename(a_checkpoint, per_input);
    fs::rename(a_checkpoint.string() + ".created", per_input.string() + ".created");
    EXPECT_EQ(convert(data / "a" / "Inbox", "EML", {"--resume", "true"})["TotalConverted"], 300);
    EXPECT_FALSE(fs::exists(out / "Inbox (2)"));
    EXPECT_FALSE(fs::exists(per_input));
    EXPECT_FALSE(fs::exists(per_input.string() + ".created"));
}

// Links planted in the output folder, or put in the place of a run's folder or unfinished file
// between a stop and its resume, lead nowhere: the run refuses with a clear error and writes
// nothing through them.
TEST_F(Outputs, LinksPlantedInTheOutputFolderLeadNowhere) {
    const fs::path outside = data / "outside";
    fs::create_directories(outside);
    write_file(outside / "victim.txt", "the user's own file");
    auto outside_untouched = [&](const std::string& name) {
        std::size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(outside)) files += entry.is_regular_file();
        EXPECT_EQ(files, 1u) << name << ": nothing written outside";
        EXPECT_EQ(read_file(outside / "victim.txt"), "the user's own file") << name;
    };
    auto stop = [&](const fs::path& input, const char* format) {
        EXPECT_TRUE(stop_at_first_checkpoint({"convert", input.string(), format, out.string(), "all", "--pause-file", (data / "pause").string()},
                                             data / "pause", data.path()));
    };
    auto refused = [&](const std::vector<std::string>& args, const std::string& name) {
        EngineRun run = run_engine(args, data.path());
        EXPECT_EQ(run.exit_code, 1) << name << ": " << run.out.substr(0, 300);
        EXPECT_NE(run.reply().value("Error", "").find("is not a "), std::string::npos) << name << ": " << run.out.substr(0, 300);
    };

    // A folder filter writes into the ".sbd" of a parent it does not write: planted as a link.
    fs::create_directories(out);
    fs::create_symlink(outside, out / "Tree.mbox.sbd");
    refused({"convert", fixture("Tree").string(), "MBOX", out.string(), "all", "--pause-file", (data / "pause").string(),
             "--folder-filter-enabled", "true", "--folder-name", "Work"},
            "a planted .sbd");
    outside_untouched("a planted .sbd");

    // The run folder of a stopped EML run replaced by a link to another folder.
    fs::remove_all(out);
    write_generated_mbox(data / "in.mbox", 300);
    stop(data / "in.mbox", "EML");
    ASSERT_TRUE(fs::is_directory(out / "in"));
    fs::rename(out / "in", data / "moved");
    fs::create_symlink(outside, out / "in");
    refused({"convert", (data / "in.mbox").string(), "EML", out.string(), "all", "--pause-file", (data / "pause").string(), "--resume", "true"},
            "a linked run folder");
    outside_untouched("a linked run folder");

    // The unfinished PST of a stopped run replaced by a link to the user's file.
    fs::remove_all(out);
    stop(data / "in.mbox", "PST");
    fs::path part;
    for (const auto& entry : fs::directory_iterator(out)) {
        if (entry.path().extension() == ".part") part = entry.path();
    }
    ASSERT_FALSE(part.empty());
    fs::remove(part);
    fs::create_symlink(outside / "victim.txt", part);
    EngineRun pst = run_engine({"convert", (data / "in.mbox").string(), "PST", out.string(), "all", "--pause-file", (data / "pause").string(),
                                "--resume", "true"},
                               data.path());
    EXPECT_EQ(pst.exit_code, 1) << pst.out.substr(0, 300);
    outside_untouched("a linked unfinished PST");
}

// The list of written files can outgrow memory; the reply reads as if it had been built whole.
// An appended file keeps its bytes in order whether a piece is buffered or, being large, written
// at once, and whether its buffers are written on the calling thread or on one of their own; and
// once a write has failed (told at the latest by the flush a checkpoint takes), no length is given
// for a checkpoint, since part of what failed may be in the file.
TEST(AppendFile, KeepsTheOrderOfSmallAndLargePiecesAndNamesNoLengthAfterAFailedWrite) {
    for (bool behind : {false, true}) {
        SCOPED_TRACE(behind ? "written behind" : "written at once");
        TempDir dir;
        OutputSpace space;
        auto created = space.create_file(dir / "out.mbox");
        ASSERT_TRUE(created.ok()) << created.error();
        AppendFile file;
        file.set_write_behind(behind);
        ASSERT_TRUE(file.adopt(std::move(*created)).ok());
        std::string want;
        for (std::size_t size : {std::size_t{10}, std::size_t{3} << 20, std::size_t{7}, std::size_t{(1 << 20) - 3}, std::size_t{1},
                                 std::size_t{5} << 20, std::size_t{(1 << 20) + 1}}) {
            std::string piece(size, static_cast<char>('a' + want.size() % 26));
            ASSERT_TRUE(file.append(piece).ok());
            want += piece;
        }
        auto flushed = file.flush();
        ASSERT_TRUE(flushed.ok()) << flushed.error();
        EXPECT_EQ(*flushed, want.size());
        EXPECT_TRUE(read_file(dir / "out.mbox") == want);
        ASSERT_TRUE(file.append("tail").ok());
        ASSERT_TRUE(file.close().ok());
        EXPECT_TRUE(read_file(dir / "out.mbox") == want + "tail");

        AppendFile full;
        full.set_write_behind(behind);
        ASSERT_TRUE(full.adopt(NewFile{::open("/dev/full", O_WRONLY | O_CLOEXEC), "/dev/full", {}}).ok());
        (void)full.append(std::string(2 << 20, 'x'));
        auto length = full.flush();
        ASSERT_FALSE(length.ok());
        EXPECT_NE(length.error().find("/dev/full"), std::string::npos) << length.error();
        EXPECT_FALSE(full.flush().ok());
        EXPECT_FALSE(full.append(std::string(3 << 20, 'y')).ok());
        EXPECT_FALSE(full.close().ok());
    }
}

// A folder made by the first of the writing threads to need it: those that ask while it is being
// made get it too (an HTML page's attachments are written by several threads at once).
TEST(FolderFd, ThreadsThatAskWhileTheFolderIsMadeGetIt) {
    TempDir dir;
    auto parent = std::make_shared<const FolderFd>(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(parent->get(), 0);
    constexpr int kThreads = 4;
    for (int round = 0; round < 3000; ++round) {
        FolderFd folder(parent, "f" + std::to_string(round));
        std::atomic<int> ready{0};
        int got[kThreads] = {};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                got[i] = folder.get();
            });
        }
        for (std::thread& thread : threads) thread.join();
        for (int i = 0; i < kThreads; ++i) ASSERT_EQ(got[i], got[0]) << "round " << round << ", thread " << i;
        ASSERT_GE(got[0], 0) << "round " << round;
    }
}

TEST(ReplyList, GivesTheSameReplyAsAnArrayInMemory) {
    for (std::size_t count : {std::size_t{0}, std::size_t{3}, std::size_t{40000}}) {
        ReplyList list;
        Json files = Json::array();
        for (std::size_t i = 0; i < count; ++i) {
            std::string path = "/out/Box/" + std::to_string(i) + "_\"quoted\" \xff name.eml";
            list.push_back(path);
            files.push_back(path);
        }
        Json reply{{"AttachmentsPath", "x\"ConvertedFiles\":[y"}, {"Success", true}, {"TotalConverted", count}};
        std::FILE* out = std::tmpfile();
        write_reply(reply, "ConvertedFiles", list, out);
        std::rewind(out);
        std::string text;
        char buffer[1 << 16];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
        std::fclose(out);
        reply["ConvertedFiles"] = files;
        EXPECT_EQ(text, dump(reply) + "\n") << count << " files";
    }
}

}  // namespace
}  // namespace vanta::test
