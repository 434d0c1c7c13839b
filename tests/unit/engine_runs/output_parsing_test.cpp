/*
 * Tests for reading the engine's standard output as JSON, for lossy UTF-8 decoding, for building a
 * reply from an exit code and both streams, and for operation identifiers. parse_backend_output
 * first tries the whole trimmed text, then lines shaped as objects, taking the first that parses.
 * On failure its message starts with kParseFailure, gives the whole text's parse error, and ends
 * with an excerpt from the start of the output. Each failed line costs one diagnostic line on
 * standard error that gives its byte count and the parser's position but none of its text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "common/utf8.hpp"
#include "engine_runs/output_parsing.hpp"

namespace tessaline::engine_runs {
namespace {

// What parse_backend_output gives: the value, or a failure with a known start and end.
struct ParseCase {
    const char* name;
    std::string out;
    // want_error_end is the suffix the failure message must end with.
    const char* want_json;  // null when a failure is expected
    std::string want_error_end;
};

const std::string kParseFailure = "Failed to parse backend output as JSON: ";

// Trimming covers Unicode white space but not a byte-order mark or a zero-width space. Lone CRs do
// not split lines, and an array on its own line is no candidate. Invalid bytes become U+FFFD
// before parsing, and a number too large for a double gives an error, not an exception.
const ParseCase kParseCases[] = {
    {"empty", "", nullptr, ". Output start: ''"},
    {"white space only", " \t\r\n\xC2\xA0\xE3\x80\x80", nullptr, ". Output start: ''"},
    {"object plus LF", "{\"a\":1}\n", R"({"a":1})", ""},
    {"log lines around one JSON line", "Opening file\n {\"a\":1} \nDone", R"({"a":1})", ""},
    {"two object lines: the first", "{\"a\":1}\n{\"b\":2}\n", R"({"a":1})", ""},
    {"two objects on one line", "{\"a\":1} {\"b\":2}", nullptr, ". Output start: '{\"a\":1} {\"b\":2}'"},
    {"array alone", "[1,2]", "[1,2]", ""},
    {"string alone", "\"done\"\n", "\"done\"", ""},
    {"number alone", "  42 ", "42", ""},
    {"array among lines is no candidate", "log\n[1,2]\n", nullptr, ". Output start: 'log\n[1,2]'"},
    {"CRLF and indentation", "log\r\n\t  {\"ok\":true}\r\nend\r\n", R"({"ok":true})", ""},
    {"lone CR separators make one line", "log\r{\"a\":1}\rend", nullptr, ". Output start: 'log\r{\"a\":1}\rend'"},
    {"byte-order mark stays", "\xEF\xBB\xBF{\"a\":1}\nx", nullptr, ". Output start: '\xEF\xBB\xBF{\"a\":1}\nx'"},
    {"invalid bytes inside a string",
     "x\n{\"n\":\"a\xFF"
     "b\"}\n",
     R"({"n":"a\ufffdb"})", ""},
    {"unicode white space around the whole", "\xE2\x80\xA8{\"a\":1}\xC2\x85", R"({"a":1})", ""},
    {"a number beyond a double is refused, not thrown", "{\"a\":1e999}", nullptr, ". Output start: '{\"a\":1e999}'"},
    {"zero width space is no white space", "\xE2\x80\x8B{\"a\":1}", nullptr, ". Output start: '\xE2\x80\x8B{\"a\":1}'"},
};

TEST(ParseBackendOutput, Table) {
    for (const ParseCase& c : kParseCases) {
        auto got = parse_backend_output(c.out);
        if (c.want_json != nullptr) {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(*got, Json::parse(c.want_json)) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name << ": " << got->dump();
            EXPECT_EQ(got.error().rfind(kParseFailure, 0), 0u) << c.name << ": " << got.error();
            EXPECT_TRUE(got.error().ends_with(c.want_error_end)) << c.name << ": " << got.error();
        }
    }
}

TEST(ParseBackendOutput, OutputNestedTooDeeplyIsRefusedWholeAndAsALine) {
    // Nesting 100000 levels deep must be refused, both as the whole text and as one line among log
    // lines.
    std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    for (const std::string& out : {deep, "log\n" + deep + "\nend\n"}) {
        ::testing::internal::CaptureStderr();
        auto got = parse_backend_output(out);
        ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(got) << out.substr(0, 10);
        EXPECT_EQ(got.error().rfind(kParseFailure + "JSON nested too deeply", 0), 0u) << got.error().substr(0, 200);
    }
}

TEST(ParseBackendOutput, FailedCandidatesCostADiagnosticLineAndTheErrorIsTheWholeTextParse) {
    ::testing::internal::CaptureStderr();
    // The whole text fails on its second value. The first line (15 bytes) and "{broken}" (8 bytes)
    // then fail as candidates, one diagnostic line each.
    auto got = parse_backend_output("{\"a\":1} {\"b\":2}\n{broken}\n");
    std::string diagnostics = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(got);
    EXPECT_NE(diagnostics.find("Failed to parse potential JSON line (15 bytes). Error: [json.exception.parse_error.101] "
                               "parse error at line 1, column 9: syntax error while parsing value - unexpected '{'; "
                               "expected end of input\n"),
              std::string::npos)
        << diagnostics;
    EXPECT_NE(diagnostics.find("Failed to parse potential JSON line (8 bytes). Error: [json.exception.parse_error.101] "
                               "parse error at line 1, column 2: syntax error while parsing object key - invalid "
                               "literal\n"),
              std::string::npos)
        << diagnostics;
    EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 2);
    // The reason is that of the whole text (its second value), not of the last candidate.
    auto whole = parse_json_text("{\"a\":1} {\"b\":2}\n{broken}");
    ASSERT_FALSE(whole);
    // The message is the prefix, then the whole text's reason, then the excerpt.
    EXPECT_EQ(got.error().rfind(kParseFailure + whole.error() + ". Output start: '", 0), 0u) << got.error();
}

// A garbled token reply: the log shows how long each candidate was and where the reader stopped,
// never what it held.
TEST(ParseBackendOutput, AFailedCandidateLeavesItsTextOutOfTheLog) {
    struct Case {
        const char* name;
        std::string line;
        std::string reason;
    } cases[] = {
        {"no closing quote", R"({"access_token":"ya29.SECRET})",
         "parse error at line 1, column 30: syntax error while parsing value - invalid string: missing closing quote"},
        {"a bare word", R"({"access_token":SECRET})", "parse error at line 1, column 17: syntax error while parsing value - invalid literal"},
        {"a tab inside a string", "{\"access_token\":\"ya29.SE\tCRET\"}",
         "parse error at line 1, column 25: syntax error while parsing value - invalid string: control character "
         "U+0009 (HT) must be escaped to \\u0009 or \\t"},
        {"a missing comma", R"({"access_token":"ya29.SECRET" "refresh_token":"1//SECRET"})",
         "parse error at line 1, column 45: syntax error while parsing object - unexpected string literal; "
         "expected '}'"},
        {"a number beyond a double", R"({"expires_in":1e999,"access_token":"ya29.SECRET"})", "[json.exception.out_of_range.406] number overflow"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        // The line sits between log lines, indented and ended by CRLF. The byte count logged is
        // the line without its indentation or CR.
        auto got = parse_backend_output("Requesting token\n  " + c.line + "\r\nDone\n");
        std::string diagnostics = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(got) << c.name;
        EXPECT_EQ(diagnostics.find("SECRET"), std::string::npos) << c.name << ": " << diagnostics;
        const std::string head = "Failed to parse potential JSON line (" + std::to_string(c.line.size()) + " bytes). Error: ";
        EXPECT_EQ(diagnostics.rfind(head, 0), 0u) << c.name << ": " << diagnostics;
        EXPECT_TRUE(diagnostics.ends_with(c.reason + "\n")) << c.name << ": " << diagnostics;
        // Exactly one diagnostic line per failed candidate.
        EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 1) << c.name;
    }
}

TEST(ParseBackendOutput, ExcerptCountsScalarValuesNotBytes) {
    std::string text;
    // 500 characters of two bytes each; the excerpt keeps the first 200 characters, which is 400
    // bytes.
    for (int i = 0; i < 500; ++i) text += "\xD0\x96";  // two bytes each
    auto got = parse_backend_output(text);
    ASSERT_FALSE(got);
    std::string want_excerpt;
    for (int i = 0; i < 200; ++i) want_excerpt += "\xD0\x96";
    EXPECT_TRUE(got.error().ends_with(". Output start: '" + want_excerpt + "'"));

    // A replacement character and a character outside the BMP count as one each.
    std::string mixed = "\xFF";
    for (int i = 0; i < 250; ++i) mixed += "\xF0\x9F\x98\x80";
    auto got_mixed = parse_backend_output(mixed);
    ASSERT_FALSE(got_mixed);
    std::string want_mixed = "\xEF\xBF\xBD";
    for (int i = 0; i < 199; ++i) want_mixed += "\xF0\x9F\x98\x80";
    EXPECT_TRUE(got_mixed.error().ends_with("'" + want_mixed + "'"));
}

// Each maximal ill-formed subpart becomes one U+FFFD. A truncated sequence whose bytes so far are
// valid gives one. An overlong form, a surrogate or a value past U+10FFFF gives one per byte,
// since no prefix of them longer than one byte is valid.
TEST(DecodeUtf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, want;
    } cases[] = {
        {"plain", "plain"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xE2\x82", r},  // a truncated sequence is one subpart
        {"\xE2\x82"
         "A",
         r + "A"},
        {"\xC0\xAF", r + r},          // overlong
        {"\xED\xA0\x80", r + r + r},  // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lossy_utf8(c.in), c.want) << c.in;
        // is_valid_utf8 holds exactly when lossy decoding changes nothing.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want) << c.in;
    }
}

struct ReplyCase {
    const char* name;
    int code;
    std::string out, err;
    Json want;
};

// JSON on standard output wins whatever the exit code, and standard error is then ignored. Without
// JSON and with a non-zero exit, the error is "Backend command failed: " plus standard error
// decoded lossily, and it is empty when the run passed standard error on.
TEST(EngineOutputReply, Table) {
    const ReplyCase cases[] = {
        {"exit 0 with JSON", 0, "{\"Folders\":[]}", "", Json{{"Folders", Json::array()}}},
        {"exit 1 with JSON: the reply, no word of the code", 1, "log\n{\"Error\":\"x\"}\n", "boom", Json{{"Error", "x"}}},
        {"exit 1, no JSON, collected stderr", 1, "", "Bad input\nStopped\n", Json{{"error", "Backend command failed: Bad input\nStopped\n"}}},
        {"exit 1, no JSON, relayed run", 1, "text", "", Json{{"error", "Backend command failed: "}}},
        {"stderr decoded lossily", 2, "", "a\xFF", Json{{"error", "Backend command failed: a\xEF\xBF\xBD"}}},
    };
    for (const ReplyCase& c : cases) {
        EXPECT_EQ(engine_output_reply(c.code, c.out, c.err), c.want) << c.name;
    }
    // Exit 0 without JSON gives the parse failure instead, and standard error is left out.
    Json no_json = engine_output_reply(0, "no json here", "ignored");
    ASSERT_TRUE(no_json.contains("error"));
    EXPECT_EQ(no_json["error"].get<std::string>().rfind(kParseFailure, 0), 0u);
    EXPECT_TRUE(no_json["error"].get<std::string>().ends_with(". Output start: 'no json here'"));
}

TEST(NewOperationId, FormAndUniquenessWithinTheProcess) {
    using namespace std::chrono;
    auto at = system_clock::time_point(milliseconds(4102444800123LL));
    auto first = new_operation_id_at("conv_", at);
    auto second = new_operation_id_at("conv_", at);
    ASSERT_TRUE(first && second);
    // The identifier is the prefix followed by the instant in milliseconds since the epoch.
    EXPECT_EQ(*first, "conv_4102444800123");
    // The same millisecond gives the next number, not the same identifier.
    EXPECT_EQ(*second, "conv_4102444800124");

    // An instant before the epoch has no valid count, so it is refused with an error.
    auto before_1970 = new_operation_id_at("send_", system_clock::time_point(milliseconds(-5)));
    ASSERT_FALSE(before_1970);
    EXPECT_EQ(before_1970.error().rfind("Failed to generate timestamp: ", 0), 0u);
}

TEST(NewOperationId, ConcurrentCallersNeverShareAnIdentifier) {
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::set<std::string> seen;
    // 8 threads × 500 calls = 4000 identifiers, and the set must keep all of them. The mutex
    // guards only the set, not the calls.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto id = new_operation_id("extract_");
                std::lock_guard lock(mutex);
                seen.insert(*id);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(seen.size(), 4000u);
}

}  // namespace
}  // namespace tessaline::engine_runs
