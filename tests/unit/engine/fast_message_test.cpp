// The reading of messages without GMime's object tree: it reads the common shapes exactly as
// GMime's reading does, field for field, and leaves every other shape to GMime.
#include <gtest/gtest.h>

#include <string>

#include "engine_runner.hpp"
#include "mime/fast_message.hpp"
#include "mime/message.hpp"
#include "mime_differential.hpp"

namespace vanta::test {
namespace {

// Covers encoded words in From and Subject, a comma inside a quoted display name, a preamble and
// an epilogue, and a quoted-printable part with a soft line break.
const std::string kAlternative =
    "From: =?UTF-8?B?R3LDvMOfZSBTZW5kZXI=?= <a@example.com>\nTo: b@example.org, \"C, D\" <c@example.org>\n"
    "Cc: e@example.net\nSubject: =?ISO-8859-1?Q?Caf=E9?= =?ISO-8859-1?Q?_cr=E8me?= plans\n"
    "Date: Tue, 14 Nov 2023 22:23:20 +0000\nMessage-ID: <gen-1@example.com>\nMIME-Version: 1.0\n"
    "Content-Type: multipart/alternative; boundary=\"a1\"\n\npreamble\n--a1\nContent-Type: text/plain; charset=iso-8859-1\n"
    "Content-Transfer-Encoding: quoted-printable\n\nCaf=E9 cr=E8me, long line soft=\n broken\n--a1\n"
    "Content-Type: text/html; charset=utf-8\n\n<p>caf\xc3\xa9</p>\n\n--a1--\nepilogue\n";

// Covers a folded Subject, folded Content-Type parameters, a part with no header at all, and a
// base64 attachment whose disposition filename differs from its type's name. It also holds an
// inline image known only by Content-ID, a second text part, and a nested related multipart
// holding the HTML.
const std::string kMixed =
    "From: a@example.com\nSubject: report\n  folded\nMIME-Version: 1.0\n"
    "Content-Type: Multipart/Mixed;\n boundary=b0\n\n--b0\n\nno header, so text/plain\n--b0\n"
    "Content-Type: application/octet-stream; name=\"data.bin\"\nContent-Disposition: attachment; filename=\"report.pdf\"\n"
    "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFI+PgpzdHJlYW0K\nAAEC\n--b0\n"
    "Content-Type: image/png\nContent-ID: <img1@example.com>\nContent-Transfer-Encoding: base64\n\niVBORw0KGgo=\n--b0\n"
    "Content-Type: text/plain\n\na second text body, kept as an attachment\n--b0\n"
    "Content-Type: multipart/related; boundary=\"inner\"\n\n--inner\nContent-Type: text/html\n\n<b>x</b>\n--inner--\n\n--b0--\n";

// Multiparts nested `levels` deep around one text part.
std::string nested(int levels) {
    // Example: nested(2) opens b0, then a b0 part opening multipart b1, then a b1 part opening b2,
    // and puts the text part in b2.
    std::string out = "Content-Type: multipart/mixed; boundary=\"b0\"\n\n";
    for (int i = 0; i < levels; ++i)
        out += "--b" + std::to_string(i) + "\nContent-Type: multipart/mixed; boundary=\"b" + std::to_string(i + 1) + "\"\n\n";
    out += "--b" + std::to_string(levels) + "\nContent-Type: text/plain\n\ndeep\n--b" + std::to_string(levels) + "--\n";
    // Closes b(levels-1) down to b0, innermost first, after the innermost b(levels) was closed
    // above.
    for (int i = levels - 1; i >= 0; --i) out += "--b" + std::to_string(i) + "--\n";
    return out;
}

// taken tells whether the fast reader is expected to read the message itself (true) or hand it to
// GMime (false).
struct ShapeCase {
    const char* name;
    std::string bytes;
    bool taken;
};

// Pairs such as nested(3) taken and nested(12) declined, or one Subject taken and two declined,
// pin where the fast reader's acceptance ends.
const ShapeCase kShapes[] = {
    {"alternative with encoded words", kAlternative, true},
    {"mixed with attachments, a part without header and nesting", kMixed, true},
    {"plain text without MIME fields", "From: a@example.com\nSubject: hi\n\nbody\n", true},
    {"blanks before and after the subject", "Subject:   spaced out  \nFrom: <a@example.com>\n\nbody\n", true},
    {"an empty subject and no addresses", "Subject:\nDate: 1 Jan 2020 00:00 GMT\n\nx", true},
    {"a type that cannot be read means text/plain", "Content-Type: text\n\nbody\n", false},
    {"raw 8-bit header bytes", "Subject: Gr\xc3\xbc\xc3\x9f" "e\n\nbody\n", false},
    {"CR LF line ends", "Subject: hi\r\n\r\nbody\r\n", false},
    {"a body that follows its header without a blank line", "Subject: hi\nbody\n", false},
    {"an envelope line among the fields", "From a@example.com Tue Nov 14 22:13:20 2023\nSubject: hi\n\nbody\n", false},
    {"blanks before the first field", " Subject: hi\n\nbody\n", false},
    {"no header at all", "\nbody\n", true},
    {"a line of blanks among the fields", "Subject: hi\n \nTo: a@example.com\n\nbody\n", false},
    {"a field name of odd characters", "Subject: hi\nX(y): z\n\nbody\n", false},
    {"a field given twice", "Subject: one\nSubject: two\n\nbody\n", false},
    {"a forwarded message", "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n\nSubject: in\n\nx\n--b--\n", false},
    {"a digest", "Content-Type: multipart/digest; boundary=b\n\n--b\n\nSubject: in\n\nx\n--b--\n", false},
    {"uuencode", "Content-Transfer-Encoding: x-uuencode\n\nbegin 644 a\n`\nend\n", false},
    {"RFC 2231 parameters", "Content-Type: application/pdf; name*=utf-8''a%20b.pdf\n\nx\n", false},
    {"an unbalanced quote", "Content-Type: application/pdf; name=\"a.pdf\n\nx\n", false},
    {"a comment in the type", "Content-Type: text/plain (note); charset=utf-8\n\nx\n", false},
    {"a blank after a boundary line", "Content-Type: multipart/mixed; boundary=b\n\n--b \n\nx\n--b--\n", false},
    {"a boundary in another case", "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--B\n\ny\n--b--\n", false},
    {"no close of the multipart", "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n", false},
    {"an empty part", "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n--b--\n", false},
    {"folded fields with tabs, groups and comments",
     "From: Someone (the boss) <a@example.com>\nTo: undisclosed-recipients:;\nCc: \"Last, First\" <f@example.org>,\n\tg@example.org\n"
     "Subject: =?utf-8?q?one?=\n\t=?utf-8?q?two?= three\nMessage-ID:\n <folded@example.com>\nDate: Tue, 14 Nov 2023 22:23:20 +0100 (CET)\n\nbody\n",
     true},
    {"odd values of fields read", "Subject: =?bogus?q?x?= =?utf-8?b?invalid*?=\nFrom: not an address\nTo: ,,\nMessage-ID: bare-id\n"
     "Date: yesterday\nX-Empty:\n continued\n\nbody", true},
    {"an HTML body alone, in upper case", "Content-Type: TEXT/HTML; CHARSET=UTF-8\nContent-Transfer-Encoding: Base64\n\nPGI+eDwvYj4=\n", true},
    {"named text parts are attachments",
     "Content-Type: multipart/mixed; boundary=\"----=_Part_0_1\"\n\n------=_Part_0_1\nContent-Type: text/plain; name=a.txt\n\na\n"
     "------=_Part_0_1\nContent-Disposition: inline; filename=b.txt\n\nb\n------=_Part_0_1\n"
     "Content-Type: text/plain\nContent-Disposition: ATTACHMENT\nContent-Transfer-Encoding:  7bit \nContent-ID: bare\n\nc\n------=_Part_0_1--",
     true},
    {"quoted-printable and base64 with odd lines",
     "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Transfer-Encoding: quoted-printable\n\nsoft=\nbreak =3D=\n\n--b\n"
     "Content-Type: application/zip\nContent-Transfer-Encoding: base64\n\nUEsDBA==\n  \n\n--b--\n\n\n", true},
    {"a signed multipart", "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; micalg=pgp-sha256; boundary=s\n\n"
     "--s\nContent-Type: text/plain\n\nsigned\n--s\nContent-Type: application/pgp-signature\n\n-----BEGIN PGP SIGNATURE-----\n--s--\n", true},
    {"a line that opens with the boundary and goes on", "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--bb\n--b--\n", false},
    {"a boundary given as two", "Content-Type: multipart/mixed; boundary=b; boundary=c\n\n--b\n\nx\n--b--\n", false},
    {"a multipart in base64", "Content-Type: multipart/mixed; boundary=b\nContent-Transfer-Encoding: base64\n\n--b\n\nx\n--b--\n", false},
    {"a delimiter at the very end", "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--b", false},
    {"multiparts a few deep", nested(3), true},
    {"multiparts nested deeper than a few", nested(12), false},
    {"a close without a line end", "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--b--", true},
    {"an encoded word in a quoted file name",
     "Content-Type: application/pdf\nContent-Disposition: attachment; filename=\"=?utf-8?q?r=C3=A9sum=C3=A9?=.pdf\"\n\nx\n", true},
};

TEST(FastMessage, ReadsCommonShapesAsGMimeDoesAndLeavesTheRest) {
    for (const ShapeCase& shape : kShapes) {
        // A fresh Differential per case keeps one shape's counts and differences out of the next.
        Differential result;
        compare_message(shape.bytes, shape.name, result);
        // Each field-level difference between the two readings fails on its own, so one shape can
        // report several.
        for (const std::string& difference : result.differences) ADD_FAILURE() << difference;
        EXPECT_EQ(result.taken == 1, shape.taken) << shape.name;
    }
}

TEST(FastMessage, ReadsWhatGMimeReadsOfTheCommonShapes) {
    // The differential check stands on both readings; this pins what they read.
    Item item;
    ReadOptions options;
    options.attachment_content = true;
    ASSERT_TRUE(read_message_fast(kMixed, options, item));
    // Unfolding drops only the line break and keeps the two leading blanks: "report\n  folded"
    // becomes "report  folded".
    EXPECT_EQ(item.subject, "report  folded");
    // The part with no header at all becomes the text body.
    EXPECT_EQ(item.text_body, "no header, so text/plain");
    // The HTML body comes from inside the nested related multipart.
    EXPECT_EQ(item.html_body, "<b>x</b>");
    ASSERT_EQ(item.attachments.size(), 3u);
    // The disposition's filename wins over the type's name "data.bin", while the media type stays
    // the declared one.
    EXPECT_EQ(item.attachments[0].file_name, "report.pdf");
    EXPECT_EQ(item.attachments[0].media_type, "application/octet-stream");
    EXPECT_FALSE(item.attachments[0].is_inline);
    EXPECT_EQ(item.attachments[0].content.substr(0, 8), "%PDF-1.4");
    // With no name given, the name is made from the position 2 and the image type.
    EXPECT_EQ(item.attachments[1].file_name, "attachment_2.png");
    EXPECT_EQ(item.attachments[1].content_id, "img1@example.com");
    EXPECT_TRUE(item.attachments[1].is_inline);
    // The newline before the next boundary belongs to the delimiter, so the content ends without
    // it.
    EXPECT_EQ(item.attachments[2].content, "a second text body, kept as an attachment");

    Item headers_only;
    ReadOptions no_bodies;
    no_bodies.bodies = false;
    // With bodies off, false here sends the caller to GMime.
    EXPECT_FALSE(read_message_fast(kMixed, no_bodies, headers_only)) << "reads without bodies stay with GMime";
}

TEST(FastMessage, EveryFixtureMessageReadsAsGMimeReadsIt) {
    Differential result;
    // One Differential gathers results across every fixture file, found recursively.
    for (const auto& entry : fs::recursive_directory_iterator(fixture(""))) {
        if (!entry.is_regular_file()) continue;
        const std::string ext = entry.path().extension().string();
        // Only files ending in .mbox or having no extension are read as mboxes.
        if (ext != ".mbox" && !ext.empty()) continue;
        compare_mbox(entry.path(), result);
    }
    for (const std::string& difference : result.differences) ADD_FAILURE() << difference;
    // Both counts must be above zero, so the test can't pass with no message read or none taken by
    // the fast reader.
    EXPECT_GT(result.messages, 0u);
    EXPECT_GT(result.taken, 0u) << "the fixtures hold messages of the common shapes";
}

}  // namespace
}  // namespace vanta::test
