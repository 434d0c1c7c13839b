// The bounded JSON reader: deep texts are refused before the library builds (and later copies,
// compares or writes) them recursively; every other text reads as the library reads it.
#include <gtest/gtest.h>

#include <string>

#include "common/json_parse.hpp"
#include "common/utf8.hpp"

using tessaline::Json;
using tessaline::kJsonTooDeep;
using tessaline::kMaxJsonDepth;
using tessaline::parse_json;

namespace {

// Builds depth opening brackets, the inner text and depth closing brackets, so the nesting depth
// equals depth. For example, nested(2) is "[[1]]".
std::string nested(std::size_t depth, char open = '[', char close = ']', std::string_view inner = "1") {
    std::string out(depth, open);
    out += inner;
    out.append(depth, close);
    return out;
}

// Each level is an object whose key "a" holds the next level. nested_objects(2) is {"a":{"a":1}},
// so the depth equals the count of objects.
std::string nested_objects(std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
    out += "1";
    out.append(depth, '}');
    return out;
}

}  // namespace

// Each text must fail with kJsonTooDeep in particular, not a syntax error. The unclosed text shows
// that the depth refusal is given even though the closers are missing. The last case shows that
// closers inside a string do not lower the count.
TEST(BoundedJson, RefusesTextsNestedBeyondTheCap) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case kCases[] = {
        {"100,000 arrays (a hostile token endpoint)", nested(100000)},
        {"one level past the cap", nested(kMaxJsonDepth + 1)},
        {"objects", nested_objects(kMaxJsonDepth + 1)},
        {"unclosed", std::string(100000, '[')},
        {"deep inside a member after a string with brackets", "{\"s\":\"]]]]\",\"v\":" + nested(kMaxJsonDepth + 1) + "}"},
    };
    // ASSERT stops the test at the first text that parses, so error() is only read from a failed
    // result.
    for (const Case& c : kCases) {
        auto parsed = parse_json(c.text);
        ASSERT_FALSE(parsed.ok()) << c.name;
        EXPECT_EQ(parsed.error(), kJsonTooDeep) << c.name;
    }
}

// Texts at exactly kMaxJsonDepth pass, so the cap is inclusive and the previous test's
// kMaxJsonDepth + 1 is the first depth refused.
TEST(BoundedJson, ReadsEverythingElseAsTheLibraryDoes) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case kCases[] = {
        {"at the cap", nested(kMaxJsonDepth)},
        {"objects at the cap", nested_objects(kMaxJsonDepth)},
        {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\"]"},
        {"an escaped quote does not end the string", "[\"\\\"" + std::string(1000, '{') + "\"]"},
        {"a token reply", R"({"access_token":"at","expires_in":3599,"scope":"a b"})"},
        {"a scalar", "42"},
    };
    for (const Case& c : kCases) {
        auto parsed = parse_json(c.text);
        ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error();
        // The result must equal the library's own parse of the same text, so the bound may refuse
        // texts but never change what a text reads as.
        EXPECT_EQ(*parsed, Json::parse(c.text)) << c.name;
    }
}

// The library would end the text at a NUL and take a record with anything after it.
TEST(BoundedJson, RefusesATextWithANulByte) {
    // The lengths are given because a literal stops at its NUL. 15 is the 7 bytes of {"a":1}, the
    // NUL, and 7 more. "[1]\0" covers a NUL that is the last byte.
    for (const std::string text : {std::string("{\"a\":1}\0{\"a\":2}", 15), std::string("[1]\0", 4)}) {
        auto parsed = parse_json(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(parsed.error(), tessaline::kJsonHoldsNul);
    }
}

// An escaped NUL is valid JSON; it is found in a value or a key at any depth.
TEST(BoundedJson, FindsANulReadIntoAText) {
    const std::pair<const char*, bool> kCases[] = {
        {R"("a\u0000b")", true},  {R"({"k\u0000":1})", true}, {R"([[{"x":[1,"\u0000"]}]])", true}, {R"({"a":"b","n":null,"c":[1]})", false},
        {R"("a\\u0000")", false},
    };
    for (const auto& [text, holds] : kCases) EXPECT_EQ(tessaline::holds_nul_text(Json::parse(text)), holds) << text;
}

// The first half shows that a syntax error keeps the library's "parse error" wording. The second
// shows that the callback is passed through: keys a, b and c at two depths give three key events,
// and returning true keeps every element.
TEST(BoundedJson, SyntaxErrorsKeepTheParsersWordsAndCallbacksStillRun) {
    auto broken = parse_json("{\"a\":");
    ASSERT_FALSE(broken.ok());
    EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();

    int keys = 0;
    auto watched = parse_json(R"({"a":1,"b":{"c":2}})", [&](int, Json::parse_event_t event, Json&) {
        if (event == Json::parse_event_t::key) ++keys;
        return true;
    });
    ASSERT_TRUE(watched.ok());
    EXPECT_EQ(keys, 3);
}

// The check without a build takes exactly what the bounded reader takes, and refuses what it refuses.
TEST(JsonTextValid, AgreesWithTheReaderOnEveryText) {
    // Each text only has to get the same answer from both, not a set one. The texts cover
    // whitespace, trailing and missing commas, broken literals, number edge cases including huge
    // and tiny exponents, escapes with lone surrogates, raw NULs, trailing text and both sides of
    // the depth cap.
    const std::string kTexts[] = {
        "{}",
        "[]",
        " {\"a\" : [1, -0, 2.5e-3, 1E+2, true, false, null, \"x\"]}\r\n",
        "\"s\"",
        "0",
        "-12",
        "{\"a\":1,}",
        "[1,]",
        "[,1]",
        "{\"a\" 1}",
        "{a:1}",
        "{\"a\":1",
        "[1 2]",
        "",
        " ",
        "nul",
        "truex",
        "[tru]",
        "01",
        "-",
        "1.",
        ".5",
        "1e",
        "1e+",
        "+1",
        "--1",
        "0x1",
        "1.5.5",
        "-01",
        "1e308",
        "1e309",
        "-1e400",
        "1e-400",
        "0e99999",
        std::string(400, '9'),
        "0." + std::string(400, '0') + "1",
        "\"\\u00e9\\ud83d\\udcec\\n\\t\\\"\\\\\\/\\b\\f\\r\"",
        "\"\\ud83d\"",
        "\"\\udcec\"",
        "\"\\ud83d\\u0041\"",
        "\"\\u12\"",
        "\"\\x\"",
        "\"\\",
        "\"abc",
        std::string("\"a\0b\"", 5),
        std::string("{}\0", 3),
        std::string("[1]\0garbage", 11),
        std::string("\0", 1),
        "\"tab\there\"",
        "\"\x7f\"",
        "\"ünï ✓\"",
        "[\"" + std::string(100, 'x') + "\\\"" + std::string(100, ']') + "\"]",
        "{\"a\":{\"b\":[{}]}}",
        "[1] x",
        nested(kMaxJsonDepth),
        nested(kMaxJsonDepth + 1),
        nested_objects(kMaxJsonDepth),
        nested_objects(kMaxJsonDepth + 1),
    };
    // substr(0, 80) keeps failure messages short for the long numeric and nested texts.
    for (const std::string& text : kTexts) {
        EXPECT_EQ(tessaline::json_text_valid(text), parse_json(text).ok()) << text.substr(0, 80);
    }
    // The second argument sets the cap. nested(10) passes at cap 10 and nested(11) fails, the same
    // inclusive edge as kMaxJsonDepth.
    EXPECT_TRUE(tessaline::json_text_valid(nested(10), 10));
    EXPECT_FALSE(tessaline::json_text_valid(nested(11), 10));
    EXPECT_FALSE(tessaline::json_text_valid("\xEF\xBB\xBF{}")) << "a byte order mark is no JSON";
}

// Mutations of a record as the engine writes it, each byte replaced, dropped or doubled: wherever
// a text is cut or bent, the check and the reader agree.
TEST(JsonTextValid, AgreesWithTheReaderOnMutatedRecords) {
    const std::string record = R"({"Attachments":[{"FileName":"a \"b\".pdf","Id":"0","Size":3252}],"Body":"<p>x\\y \u00e9\ud83d\udcec</p>",)"
                               R"("Date":"2024-01-01T09:30:00Z","HasAttachments":true,"Size":-1.25e-2,"To":null,"N":[0,10,[]]})";
    // The unmutated record must be valid, so any disagreement below comes from a mutation.
    ASSERT_TRUE(tessaline::json_text_valid(record));
    // The bytes are JSON punctuation, a blank, digits, the letters of the literals, two
    // non-printing bytes and a NUL. The length 36 is given so the final NUL is kept.
    const std::string bytes = std::string("{}[]\",:\\/ -+.0123456789eEtrufalsn\x01\xC3\0", 36);
    // Each position is dropped, doubled and replaced by each of the 36 bytes, giving up to 38
    // texts per position.
    for (std::size_t at = 0; at < record.size(); ++at) {
        std::string dropped = record;
        dropped.erase(at, 1);
        std::string doubled = record;
        doubled.insert(at, 1, record[at]);
        // ASSERT ends the test at the first disagreement instead of reporting thousands of them.
        for (const std::string& text : {dropped, doubled}) {
            ASSERT_EQ(tessaline::json_text_valid(text), parse_json(text).ok()) << text;
        }
        for (char b : bytes) {
            std::string text = record;
            text[at] = b;
            if (!tessaline::is_valid_utf8(text)) continue;  // the check leaves UTF-8 to its caller
            ASSERT_EQ(tessaline::json_text_valid(text), parse_json(text).ok()) << text;
        }
    }
}
