// Safe output names and the option values the host sends.
#include <gtest/gtest.h>

#include "writers/names.hpp"
#include "run/options.hpp"
#include "text/text.hpp"

namespace vanta::test {
namespace {

TEST(SafeComponent, HostileNamesStayOneHarmlessComponent) {
    struct Case {
        std::string name;
        std::string want;
    };
    const Case cases[] = {
        {"../../etc/passwd", "_.._etc_passwd"},
        {"/etc/shadow", "_etc_shadow"},
        {"..\\..\\Windows\\win.ini", "_.._Windows_win.ini"},
        {"..", "untitled"},
        {".", "untitled"},
        {"...", "untitled"},
        {"", "untitled"},
        {".bashrc", "bashrc"},
        {"report.pdf.", "report.pdf"},
        {"  spaced  ", "spaced"},
        {"CON", "_CON"},
        {"nul.txt", "_nul.txt"},
        {"com1", "_com1"},
        {"CON .txt", "_CON .txt"},
        {"CONIN$", "_CONIN$"},
        {"conout$.log", "_conout$.log"},
        {"COM\u00B9", "_COM\u00B9"},
        {"lpt\u00B3.txt", "_lpt\u00B3.txt"},
        {"LPT0", "_LPT0"},
        {"COM10", "COM10"},
        {"CONSOLE.txt", "CONSOLE.txt"},
        {"com\u2074", "com\u2074"},
        {std::string("a\0b", 3), "a_b"},
        {"tab\there\nnewline", "tab_here_newline"},
        {"c:drive*?\"<>|", "c_drive______"},
        {"Grüße €.pdf", "Grüße €.pdf"},
        {"\xff\xfe"
         "bad.bin",
         "\xEF\xBF\xBD\xEF\xBF\xBD"
         "bad.bin"},
        {"\xE2\x82"
         "cut.bin",
         "\xEF\xBF\xBD"
         "cut.bin"},  // a cut-short character is one U+FFFD, as the host reads it
        {"rtl\u202Etxt.exe", "rtltxt.exe"},
        {"\u202A\u202B\u202C\u202D x \u2066\u2067\u2068\u2069", "x"},
        {"narrow\u202Fspace", "narrow\u202Fspace"},
    };
    // The failing input is streamed with each assertion, so a broken case can be told apart from
    // the others in the loop.
    for (const Case& c : cases) EXPECT_EQ(safe_component(c.name), c.want) << "name: " << c.name;
}

// The limit of 51 is odd and each "é" is two bytes, so a plain byte cut would split a character.
// The result must stay within 51 bytes and still be valid UTF-8.
TEST(SafeComponent, LongNamesAreCutAtACharacterBoundary) {
    std::string name;
    for (int i = 0; i < 100; ++i) name += "é";  // two bytes each
    std::string safe = safe_component(name, "x", 51);
    EXPECT_LE(safe.size(), 51u);
    EXPECT_TRUE(is_valid_utf8(safe));
}

TEST(SafeComponent, ALongNameKeepsItsExtension) {
    struct Case {
        std::string name;
        std::size_t max;
        std::string want;
    };
    // In the first case ".pdf" takes 4 of the 120 bytes, which leaves 116 'a'. A cut stem loses
    // its trailing dots and blanks, so the words in the second case are all that stay. In the
    // third case the stem cut to 61 bytes ends in a blank, which is dropped. In the last case a
    // 40-byte suffix is not kept as an extension, so the whole name is cut at 120 bytes: 100 + 1 +
    // 19.
    const Case cases[] = {
        {std::string(200, 'a') + ".pdf", 120, std::string(116, 'a') + ".pdf"},
        {"very long name" + std::string(150, '.') + "x.pdf", 120, "very long name.pdf"},
        {std::string(60, 'e') + " " + std::string(60, 'f') + ".docx", 66, std::string(60, 'e') + ".docx"},
        {std::string(130, 'b'), 120, std::string(120, 'b')},
        {std::string(100, 'c') + "." + std::string(40, 'd'), 120, std::string(100, 'c') + "." + std::string(19, 'd')},  // no extension that long
    };
    for (const Case& c : cases) EXPECT_EQ(safe_component(c.name, "x", c.max), c.want) << c.name;
    std::string accents;
    for (int i = 0; i < 100; ++i) accents += "\u00E9";
    // 100 "é" are 200 bytes. Taking the 4 bytes of ".txt" from 51 leaves 47, and 46 is the largest
    // even count within that, so the stem keeps 23 whole characters.
    std::string cut = safe_component(accents + ".txt", "x", 51);
    EXPECT_EQ(cut, accents.substr(0, 46) + ".txt") << "the stem cut at a character boundary";
}

TEST(NumberedPath, AFileKeepsItsExtensionAFolderIsNumberedWhole) {
    struct Case {
        const char* wanted;
        bool keep_extension;
        const char* want;
    };
    // With keep_extension the number goes before the extension. A name that starts with a dot
    // counts as having none, so its number goes at the end. A folder is numbered after its whole
    // name, dots and all.
    const Case cases[] = {
        {"/o/box.mbox", true, "/o/box (2).mbox"},
        {"/o/npm-mailparser-0.6.2-eml", false, "/o/npm-mailparser-0.6.2-eml (2)"},
        {"/o/.hidden", true, "/o/.hidden (2)"},
    };
    for (const Case& c : cases) EXPECT_EQ(numbered_path(c.wanted, 2, c.keep_extension), c.want) << c.wanted;
    // Number 1 is the first choice, so the path comes back unchanged.
    EXPECT_EQ(numbered_path("/o/a.b", 1, false), "/o/a.b");
}

TEST(ExpandTemplate, NumbersAndCleansTheName) {
    Item item;
    item.subject = "Re: plan/rates?";
    item.date = DateTime{1710237600, 60};  // 2024-03-12 10:00 UTC, written at +01:00
    // The index is padded to five digits, and ':', '/' and '?' in the subject each become '_'.
    EXPECT_EQ(expand_template("{index}_{subject}", item, 7), "00007_Re_ plan_rates_");
    EXPECT_EQ(expand_template("{date} {subject}", item, 1), "2024-03-12 Re_ plan_rates_");
    item.subject.clear();
    // An empty subject falls back to "No Subject" before the name is made.
    EXPECT_EQ(expand_template("{index}_{subject}", item, 12), "00012_No Subject");
}

TEST(ConvertOptions, ReadsTheFlagsThePageSends) {
    // The values come as the host sends them: booleans as text, empty strings for unset fields,
    // and "null" for an unset date.
    auto options = parse_convert_options({{"--create-single-pdf-per-folder", "false"},
                                          {"--date-filter-enabled", "true"},
                                          {"--end-date", "2024-01-31"},
                                          {"--folder-filter-enabled", "false"},
                                          {"--folder-name", ""},
                                          {"--include-attachments", "true"},
                                          {"--max-pst-size", ""},
                                          {"--migrate-without-attachments", "true"},
                                          {"--remove-duplicate-messages", "true"},
                                          {"--resume", "false"},
                                          {"--save-attachments-separately", "false"},
                                          {"--split-by-folder", "false"},
                                          {"--split-resultant-pst", "false"},
                                          {"--start-date", "null"},
                                          {"--some-new-flag", "1"}});
    ASSERT_TRUE(options.ok()) << options.error();
    EXPECT_TRUE(options->date_filter);
    // "null" reads as no date, not as an error.
    EXPECT_FALSE(options->start_date.has_value());
    ASSERT_TRUE(options->end_date.has_value());
    EXPECT_EQ(*options->end_date, (CalendarDate{2024, 1, 31}));
    EXPECT_FALSE(options->include_attachments) << "migrating without attachments turns them off";
    EXPECT_TRUE(options->remove_duplicates);
    // A flag it does not know is collected by name rather than refused.
    EXPECT_EQ(options->unknown, std::vector<std::string>{"--some-new-flag"});
}

TEST(ConvertOptions, RefusesValuesAnOptionCannotTake) {
    // Each set holds one flag whose value does not fit: a boolean other than "true" or "false", a
    // date in day/month/year order, and a size given as a word.
    const std::vector<std::pair<std::string, std::string>> bad[] = {
        {{"--resume", "yes"}},
        {{"--start-date", "31/01/2024"}},
        {{"--max-pst-size", "big"}},
    };
    // Only the first pair of each set is streamed, since each set holds a single flag.
    for (const auto& flags : bad) EXPECT_FALSE(parse_convert_options(flags).ok()) << flags[0].first << " " << flags[0].second;
}

TEST(ConvertOptions, ValueTextGetsItsEscapesUndone) {
    EXPECT_EQ(decode_option_value("C:\\\\out"), "C:\\out");
    EXPECT_EQ(decode_option_value("line\\nbreak"), "line\nbreak");
    EXPECT_EQ(decode_option_value("2024-01-31"), "2024-01-31");
    EXPECT_EQ(decode_option_value("say \\\"hi"), "say \"hi");
    EXPECT_EQ(decode_option_value("broken\\"), "broken\\") << "text that is no JSON string stays as it came";
}

TEST(Text, HtmlBecomesReadableTextWithoutScripts) {
    // Closing paragraphs become a newline, the script and its content are dropped, and "&amp;" and
    // the numeric entity are decoded.
    EXPECT_EQ(html_to_text("<p>Hi <b>team</b>,</p><script>alert(1)</script><p>see you &amp; bye&#33;</p>"), "Hi team,\nsee you & bye!");
}

// The preview holds whole characters, blanks folded to one space.
TEST(Text, PreviewIsCutOnACharacterBoundary) {
    // chars counts characters, not bytes, and a run of blanks counts as one character once it is
    // folded.
    const struct {
        std::string text;
        std::size_t chars;
        std::string preview;
    } cases[] = {
        {"\xd1\x83\xd0\xbb\xd1\x8c\xd1\x82\xd1\x83", 4, "\xd1\x83\xd0\xbb\xd1\x8c\xd1\x82"},   // "ульту" -> "ульт"
        {"ab\xf0\x9f\x98\x80" "cd", 3, "ab\xf0\x9f\x98\x80"},                      // an emoji stays whole
        {"abc  \n\td", 5, "abc d"},
        {std::string(199, 'x') + "\xd1\x83\xd1\x83", 200, std::string(199, 'x') + "\xd1\x83"},
    };
    // In the last case, 199 'x' followed by two two-byte characters with a limit of 200 keeps only
    // the first of the two characters.
    for (const auto& c : cases) {
        std::string preview = make_preview(c.text, c.chars);
        EXPECT_EQ(preview, c.preview) << c.text;
        // A U+FFFD in the preview would mark a character cut in half, so none may appear in any
        // case.
        EXPECT_EQ(preview.find("\xef\xbf\xbd"), std::string::npos) << c.text;
    }
}

}  // namespace
}  // namespace vanta::test
