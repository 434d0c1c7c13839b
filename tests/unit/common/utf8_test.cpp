/*
 * Tests the UTF-8 helpers against one shared table. lossy_utf8 must replace each maximal
 * ill-formed subpart with r exactly once. is_valid_utf8 must accept just the inputs that
 * lossy_utf8 leaves unchanged. A walk built from next_code_point and append_utf8 must give the
 * same output as lossy_utf8. The table covers valid forms at the edges of each length, stray
 * continuation bytes, overlong and out-of-range forms, encoded surrogates and sequences cut short
 * at the end or before another character.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

// Each replaced subpart becomes one copy of r, so the want strings count subparts. A two-byte form
// cut at the end gives one r, while the four overlong bytes in "overlong in two bytes" give four,
// one per byte.
const std::string r = "\xEF\xBF\xBD";

struct Utf8Case {
    const char* name;
    std::string in;
    std::string want;
};

const Utf8Case kCases[] = {
    {"empty", "", ""},
    {"a NUL byte is text", std::string("a\0b", 3), std::string("a\0b", 3)},
    {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"the edges of each length", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
     "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    {"next to the surrogates", "\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},
    {"a lone continuation byte",
     "a\x80"
     "b",
     "a" + r + "b"},
    {"two continuation bytes", "\xBF\x80", r + r},
    {"bytes that never occur", "\xFE\xFF", r + r},
    {"overlong in two bytes", "\xC0\xAF\xC1\xBF", r + r + r + r},
    {"overlong in three bytes", "\xE0\x80\xAF", r + r + r},
    {"overlong in four bytes", "\xF0\x80\x80\xAF", r + r + r + r},
    {"a high surrogate", "\xED\xA0\x80", r + r + r},
    {"a surrogate pair spelt out", "\xED\xA0\xBD\xED\xB8\x80", r + r + r + r + r + r},
    {"above U+10FFFF after F4", "\xF4\x90\x80\x80", r + r + r + r},
    {"above U+10FFFF with F5", "\xF5\x80\x80\x80", r + r + r + r},
    {"a five-byte form", "\xF8\x88\x80\x80\x80", r + r + r + r + r},
    {"a six-byte form", "\xFC\x84\x80\x80\x80\x80", r + r + r + r + r + r},
    {"two bytes cut at the end", "ab\xC3", "ab" + r},
    {"three bytes cut at the end", "ab\xE2\x82", "ab" + r},
    {"four bytes cut at the end", "ab\xF0\x9F\x98", "ab" + r},
    {"cut short before a letter",
     "\xE2\x82"
     "A",
     r + "A"},
    {"cut short before a character", "\xF0\x9F\x98\xC3\xA9", r + "\xC3\xA9"},
    {"cut short twice", "\xE2\x82\xE2\x82", r + r},
    {"valid text around a fault", "caf\xC3\xA9 \xFF \xF0\x9F\x98\x80", "caf\xC3\xA9 " + r + " \xF0\x9F\x98\x80"},
};

TEST(LossyUtf8, ReplacesEachMaximalIllFormedSubpartOnce) {
    for (const Utf8Case& c : kCases) {
        const std::string got = lossy_utf8(c.in);
        EXPECT_EQ(got, c.want) << c.name;
        // This holds because every valid case lists its input unchanged as want, so want equals in
        // just when nothing was replaced.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want) << c.name;
        // What comes out is valid and stays as it is.
        EXPECT_TRUE(is_valid_utf8(got)) << c.name;
        // Running lossy_utf8 on its own output must change nothing, so a second pass can never add
        // more replacements.
        EXPECT_EQ(lossy_utf8(got), got) << c.name;
    }
}

TEST(NextCodePoint, AWalkGivesWhatLossyUtf8Gives) {
    for (const Utf8Case& c : kCases) {
        std::string walked;
        // The loop has no increment of its own. next_code_point must move i forward by at least
        // one byte on every call, bad bytes included, or the walk would never end.
        for (std::size_t i = 0; i < c.in.size();) append_utf8(walked, next_code_point(c.in, i));
        EXPECT_EQ(walked, c.want) << c.name;
    }
}

}  // namespace
}  // namespace tessaline
