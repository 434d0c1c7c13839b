// MSG files: our compound-file reader checks the property streams; Python's olefile (Debian's
// python3-olefile) reads subjects and attachment bytes independently, and msgconvert reads the mail.
#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "cfb_reader.hpp"
#include "pst_checker.hpp"
#include "test_items.hpp"
#include "writers/msg/msg_writer.hpp"
#include "writers/msg/properties.hpp"
#include "writers/writer.hpp"

namespace {
namespace fs = std::filesystem;
using namespace pst_test;

// Returns the whole file as bytes, opened in binary mode.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Builds an appointment item with an organizer, one attendee, a location, a description, and an
// end 3600 seconds after the start.
vanta::Item event() {
    vanta::Item item;
    item.kind = vanta::ItemKind::Event;
    item.id = "0:9";
    item.subject = "Planning";
    vanta::CalendarData cal;
    cal.start = vanta::DateTime{1710237600, 60, false, false};
    cal.end = vanta::DateTime{1710241200, 60, false, false};
    cal.location = "Room 4";
    cal.description = "Agenda";
    cal.uid = "uid-1";
    cal.organizer = {"Ann", "ann@example.org"};
    cal.attendees = {{"Bob", "bob@example.org"}};
    item.calendar = cal;
    item.date = cal.start;
    return item;
}

// Every text of a PST or MSG file is UTF-16: ASCII is widened sixteen bytes at a time, so a
// character of every length at every place around those blocks must come out as glibc's iconv
// writes it.
TEST(MsgWriter, TextBecomesUtf16AsIconvWritesIt) {
    // glibc's converter supplies the expected bytes for each text.
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    // One character each of two, three and four UTF-8 bytes; the four-byte one becomes a surrogate
    // pair.
    for (const char* other : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
        for (std::size_t length = 0; length <= 40; ++length) {
            // Every length up to 40 and every insert position places the character on both sides
            // of the sixteen-byte block edges at 16 and 32.
            for (std::size_t at = 0; at <= length; ++at) {
                std::string text(length, 'a');
                // The ASCII run cycles through a to z, so a misplaced byte shows in the
                // comparison.
                for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
                text.insert(at, other);
                // Four output bytes per input byte is more than any UTF-8 input needs in UTF-16.
                std::string want(text.size() * 4, '\0');
                char* in = text.data();
                char* put = want.data();
                std::size_t in_left = text.size(), out_left = want.size();
                ASSERT_NE(iconv(cd, &in, &in_left, &put, &out_left), static_cast<std::size_t>(-1));
                // out_left is the part iconv did not fill.
                want.resize(want.size() - out_left);
                ASSERT_EQ(vanta::mapi::utf16le(text), want) << "length " << length << " at " << at;
            }
        }
    }
    iconv_close(cd);
    // A byte that is no UTF-8 becomes U+FFFD, one per byte.
    EXPECT_EQ(vanta::mapi::utf16le("a\xFF"
                                   "b"),
              std::string("a\0\xFD\xFF"
                          "b\0",
                          6));
}

TEST(MsgWriter, OneFilePerItemWithPropertiesRecipientsAndAttachmentBytes) {
    auto dir = scratch("msg");
    vanta::ConvertOptions options;
    options.filename_template = "{index}_{subject}";
    // The folder name "Sub/../folder" checks that path parts inside a name stay within the output.
    FolderItems inbox{{"0", "Inbox", 3, {}, ""}, {}, {message(1, 5000, "report: Q1/Q2.pdf"), message(2), event()}};
    FolderItems sub{{"0.0", "Sub/../folder", 1, {}, ""}, {"Sub/../folder"}, {message(3, 100)}};
    auto writer = vanta::make_msg_writer();
    std::vector<fs::path> files;
    ASSERT_EQ(run(*writer, dir / "Box", {inbox, sub}, options, &files), "");
    // One file per item: three in Inbox and one in the subfolder.
    ASSERT_EQ(files.size(), 4u);
    for (const fs::path& f : files) {
        EXPECT_EQ(f.extension(), ".msg");
        // Names come from the template; a folder name can never climb out of the output.
        EXPECT_EQ(fs::weakly_canonical(f).string().rfind(fs::weakly_canonical(dir / "Box").string(), 0), 0u) << f;
        // No temporary ".part" file may remain beside a finished one.
        EXPECT_FALSE(fs::exists(f.string() + ".part"));
    }

    cfb_test::CfbRead first = cfb_test::read_cfb(slurp(files[0]));
    ASSERT_TRUE(first.problems.empty()) << first.problems.front();
    // Stream names are __substg1.0_ followed by the property tag in hex. 0037001F is the subject
    // in UTF-16 (type 001F), 001A001F is the message class, and type 0102 marks binary data.
    EXPECT_EQ(pstcheck::utf8(first.streams["__substg1.0_0037001F"]), inbox.items[0].subject);
    EXPECT_EQ(pstcheck::utf8(first.streams["__substg1.0_001A001F"]), "IPM.Note");
    EXPECT_EQ(first.streams["__attach_version1.0_#00000000/__substg1.0_37010102"], inbox.items[0].attachments[0].content);
    EXPECT_EQ(pstcheck::utf8(first.streams["__attach_version1.0_#00000000/__substg1.0_3707001F"]), "report: Q1/Q2.pdf");
    EXPECT_EQ(pstcheck::utf8(first.streams["__recip_version1.0_#00000001/__substg1.0_3003001F"]), "carol@example.org");
    EXPECT_EQ(first.streams["__substg1.0_10130102"], inbox.items[0].html_body);
    // Header of the top property stream: counts of recipients and attachments.
    const std::string& props = first.streams["__properties_version1.0"];
    EXPECT_EQ(cfb_test::u32(props, 16), 3u);
    EXPECT_EQ(cfb_test::u32(props, 20), 1u);
    // Every property entry of a variable-size value names the length of its stream.
    for (std::size_t at = 32; at + 16 <= props.size(); at += 16) {
        std::uint32_t tag = cfb_test::u32(props, at);
        std::uint16_t type = tag & 0xFFFF;
        if (type != 0x001F && type != 0x0102) continue;
        char name[32];
        std::snprintf(name, sizeof name, "__substg1.0_%08X", tag);
        // A string's recorded size includes its two-byte UTF-16 terminator, which the stream
        // itself does not hold.
        EXPECT_EQ(cfb_test::u32(props, at + 8), first.streams[name].size() + (type == 0x001F ? 2 : 0)) << name;
    }

    cfb_test::CfbRead appointment = cfb_test::read_cfb(slurp(files[2]));
    EXPECT_EQ(pstcheck::utf8(appointment.streams["__substg1.0_001A001F"]), "IPM.Appointment");
    // Named properties: the location is the first string among them and is mapped in the name map.
    EXPECT_FALSE(appointment.streams["__nameid_version1.0/__substg1.0_00020102"].empty());
    // The third name-map stream must hold at least eight 8-byte entries.
    EXPECT_GE(appointment.streams["__nameid_version1.0/__substg1.0_00030102"].size(), 8u * 8);

    const std::string python = python_with_olefile();
    ASSERT_FALSE(python.empty()) << kNoOlefile;
    // For each file, the script prints the subject and, for each attachment storage in sorted
    // order, the attachment name and the SHA-1 of its data.
    std::string script =
        "import olefile,sys,hashlib\n"
        "for p in sys.argv[1:]:\n"
        "  o=olefile.OleFileIO(p)\n"
        "  s=o.openstream('__substg1.0_0037001F').read().decode('utf-16-le')\n"
        "  a=[(o.openstream(d+'/__substg1.0_3707001F').read().decode('utf-16-le'), hashlib.sha1(o.openstream(d+'/__substg1.0_37010102').read()).hexdigest())\n"
        "     for d in sorted({e[0] for e in o.listdir() if e[0].startswith('__attach')})]\n"
        "  print(s, a)\n";
    std::ofstream(dir / "check.py") << script;
    std::string cmd = python + " " + (dir / "check.py").string();
    for (const fs::path& f : files) cmd += " '" + f.string() + "'";
    cmd += " 2>&1";
    std::string got = capture(cmd);
    // Reference digest from sha1sum; the first 40 characters of its output are the hex digest.
    auto sha1 = [&](const std::string& data) {
        std::ofstream(dir / "blob", std::ios::binary) << data;
        std::string out = capture("sha1sum " + (dir / "blob").string());
        return out.substr(0, 40);
    };
    // Files come in item order, so the lines follow Inbox and then the subfolder; message 2 and
    // the event have no attachments.
    std::string want = inbox.items[0].subject + " [('report: Q1/Q2.pdf', '" + sha1(inbox.items[0].attachments[0].content) + "')]\n" +
                       inbox.items[1].subject + " []\n" + "Planning []\n" + sub.items[0].subject + " [('file3.bin', '" +
                       sha1(sub.items[0].attachments[0].content) + "')]\n";
    EXPECT_EQ(got, want);

    // Debian's msgconvert (libemail-outlook-message-perl) turns our MSG back into a mail.
    ASSERT_TRUE(installed("msgconvert", "libemail-outlook-message-perl"));
    {
        std::string eml = (dir / "first.eml").string();
        int status = -1;
        std::string log = capture("msgconvert --outfile '" + eml + "' '" + files[0].string() + "' 2>&1", &status);
        ASSERT_EQ(status, 0) << "msgconvert could not run or read our MSG: " << log;
        std::ifstream in(eml);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The mail msgconvert produces must keep the message ID, both recipients, the body text
        // and the attachment name.
        EXPECT_NE(text.find("Message-Id: <m1@example.org>"), std::string::npos) << text.substr(0, 400);
        EXPECT_NE(text.find("To: Bob <bob@example.org>, carol@example.org"), std::string::npos) << text.substr(0, 400);
        EXPECT_NE(text.find("Hello number 1"), std::string::npos);
        EXPECT_NE(text.find("filename=\"report: Q1/Q2.pdf\""), std::string::npos) << text;
    }
    fs::remove_all(dir);
}

TEST(MsgWriter, AttachmentsOffLeavesThemOut) {
    auto dir = scratch("msg_noatt");
    vanta::ConvertOptions options;
    options.include_attachments = false;
    auto writer = vanta::make_msg_writer();
    std::vector<fs::path> files;
    ASSERT_EQ(run(*writer, dir / "Box", {{{"0", "Inbox", 1, {}, ""}, {}, {message(1, 5000)}}}, options, &files), "");
    ASSERT_EQ(files.size(), 1u);
    cfb_test::CfbRead read = cfb_test::read_cfb(slurp(files[0]));
    // With attachments off, no stream path may begin with "__attach".
    for (const auto& [name, data] : read.streams) EXPECT_EQ(name.rfind("__attach", 0), std::string::npos) << name;
    fs::remove_all(dir);
}

}  // namespace
