/*
 * Checks read_arguments against a table of argument specs: each case builds a call named cmd from
 * JSON arguments, or flags it as a bytes payload, and expects either success or one exact error
 * text. The errors name the key and the command, then say what was found and what was expected. A
 * second test reads typed values back through the result's accessors.
 */
#include <gtest/gtest.h>

#include "commands/arguments.hpp"

namespace tessaline::commands {
namespace {

using enum Arg;

// Only the name, the arguments and the bytes-payload flag are set; every case uses the name cmd,
// which is why each expected error mentions command cmd.
framework::CommandCall call_with(const char* name, Json args, bool bytes = false) {
    framework::CommandCall call;
    call.name = name;
    call.args = std::move(args);
    call.bytes_payload = bytes;
    return call;
}

// One row of the table: with want_error null, reading must succeed; otherwise the error text must
// match it exactly.
struct ReadCase {
    const char* name;
    std::vector<ArgSpec> specs;
    Json args;
    bool bytes;
    const char* want_error;  // nullptr: reading succeeds
};

// One required text and two optional values, shared by the cases on optional keys and by the
// read-back test.
const std::vector<ArgSpec> kSendFlags = {{"port", Text}, {"removeDuplicates", OptBool}, {"options", OptJson}};

// The rows fix these rules: with several keys missing, the first in spec order is named; null
// counts as absent for optional keys but is a type error for required ones; for I32, -2147483648
// passes while 2147483648 and -2147483649 are invalid values and 2.5 or "2" are invalid types;
// Window and AppHandle never come from the arguments, so a page-sent window key is ignored; a NUL
// byte fails at any depth, even inside a JSON value, and the error never repeats the value.
const ReadCase kReadCases[] = {
    {"text present", {{"name", Text}}, {{"name", "Ada"}}, false, nullptr},
    {"missing key names the first missing in table order",
     {{"pstFilePath", Text}, {"folderId", Text}},
     Json::object(),
     false,
     "invalid args `pstFilePath` for command `cmd`: command cmd missing required key pstFilePath"},
    {"second key missing", {{"a", Text}, {"b", Text}}, {{"a", "x"}}, false, "invalid args `b` for command `cmd`: command cmd missing required key b"},
    {"null for a required text", {{"url", Text}}, {{"url", nullptr}}, false, "invalid args `url` for command `cmd`: invalid type: null, expected a string"},
    {"number for a text (port)", {{"port", Text}}, {{"port", 993}}, false, "invalid args `port` for command `cmd`: invalid type: integer `993`, expected a string"},
    {"string for a boolean",
     {{"useSsl", Bool}},
     {{"useSsl", "true"}},
     false,
     "invalid args `useSsl` for command `cmd`: invalid type: string \"true\", expected a boolean"},
    {"boolean missing", {{"useSsl", Bool}}, Json::object(), false, "invalid args `useSsl` for command `cmd`: command cmd missing required key useSsl"},
    {"optional boolean absent", kSendFlags, {{"port", "993"}}, false, nullptr},
    {"optional boolean and value null", kSendFlags, {{"port", "993"}, {"removeDuplicates", nullptr}, {"options", nullptr}}, false, nullptr},
    {"optional boolean of the wrong type",
     kSendFlags,
     {{"port", "993"}, {"removeDuplicates", 1}},
     false,
     "invalid args `removeDuplicates` for command `cmd`: invalid type: integer `1`, expected a boolean"},
    {"i32 2", {{"attachmentIndex", I32}}, {{"attachmentIndex", 2}}, false, nullptr},
    {"i32 lowest", {{"attachmentIndex", I32}}, {{"attachmentIndex", -2147483648LL}}, false, nullptr},
    {"i32 fraction",
     {{"attachmentIndex", I32}},
     Json::parse(R"({"attachmentIndex": 2.5})"),
     false,
     "invalid args `attachmentIndex` for command `cmd`: invalid type: floating point `2.5`, expected i32"},
    {"i32 one past the top",
     {{"attachmentIndex", I32}},
     Json::parse(R"({"attachmentIndex": 2147483648})"),
     false,
     "invalid args `attachmentIndex` for command `cmd`: invalid value: integer `2147483648`, expected i32"},
    {"i32 one below the bottom",
     {{"attachmentIndex", I32}},
     Json::parse(R"({"attachmentIndex": -2147483649})"),
     false,
     "invalid args `attachmentIndex` for command `cmd`: invalid value: integer `-2147483649`, expected i32"},
    {"i32 as a string",
     {{"attachmentIndex", I32}},
     {{"attachmentIndex", "2"}},
     false,
     "invalid args `attachmentIndex` for command `cmd`: invalid type: string \"2\", expected i32"},
    {"list of texts", {{"inputFiles", TextList}}, {{"inputFiles", {"a.ics", "b.ics"}}}, false, nullptr},
    {"list with a non-string element",
     {{"inputFiles", TextList}},
     {{"inputFiles", Json::array({"a.ics", 7})}},
     false,
     "invalid args `inputFiles` for command `cmd`: invalid type: integer `7`, expected a string"},
    {"list that is a string",
     {{"inputFiles", TextList}},
     {{"inputFiles", "a.ics"}},
     false,
     "invalid args `inputFiles` for command `cmd`: invalid type: string \"a.ics\", expected a sequence"},
    {"bytes payload",
     {{"name", Text}},
     Json(nullptr),
     true,
     "invalid args `name` for command `cmd`: command cmd expected a value for key name but the IPC call used a bytes "
     "payload"},
    {"unknown keys and a page-sent window key are ignored",
     {{"detectionId", Text}, {"window", Window}},
     {{"detectionId", "d1"}, {"window", "spoofed"}, {"extra", 1}},
     false,
     nullptr},
    {"framework arguments never fail", {{"window", Window}, {"app", AppHandle}}, Json::object(), false, nullptr},
    {"optional text absent or null", {{"title", OptText}, {"label", OptText}}, {{"label", nullptr}}, false, nullptr},
    {"optional text of another type",
     {{"title", OptText}},
     {{"title", 3}},
     false,
     "invalid args `title` for command `cmd`: invalid type: integer `3`, expected a string"},
    {"number from an integer or a fraction", {{"w", Number}, {"h", Number}}, {{"w", 800}, {"h", 600.5}}, false, nullptr},
    {"number that is a string", {{"w", Number}}, {{"w", "800"}}, false, "invalid args `w` for command `cmd`: invalid type: string \"800\", expected a number"},
    // A NUL would end the path or argument handed on; the value is not echoed (it may be a secret).
    {"text with a NUL",
     {{"pstFilePath", Text}},
     {{"pstFilePath", std::string("/a\0b", 4)}},
     false,
     "invalid args `pstFilePath` for command `cmd`: invalid value: a string holding a NUL byte, expected a string without NUL bytes"},
    {"optional text with a NUL",
     {{"title", OptText}},
     {{"title", std::string("\0", 1)}},
     false,
     "invalid args `title` for command `cmd`: invalid value: a string holding a NUL byte, expected a string without NUL bytes"},
    {"list with a NUL in one text",
     {{"inputFiles", TextList}},
     {{"inputFiles", {"a.ics", std::string("b\0.ics", 6)}}},
     false,
     "invalid args `inputFiles` for command `cmd`: invalid value: a string holding a NUL byte, expected a string without NUL bytes"},
    {"value with a NUL deep inside",
     kSendFlags,
     {{"port", "993"}, {"options", {{"filters", {{{"name", std::string("x\0", 2)}}}}}}},
     false,
     "invalid args `options` for command `cmd`: invalid value: a string holding a NUL byte, expected a string without NUL bytes"},
};

// Every row is run; a row that should fail but succeeds stops the test through ASSERT_FALSE,
// before error() is read, while EXPECT lets mismatched texts of other rows still be reported.
TEST(ArgumentReader, FollowsTheRulesOfEachType) {
    for (const auto& c : kReadCases) {
        auto result = read_arguments(call_with("cmd", c.args, c.bytes), c.specs);
        if (c.want_error == nullptr) {
            // On an unexpected failure the case name and its error are printed; the conditional
            // keeps error() from being read on success.
            EXPECT_TRUE(result.ok()) << c.name << ": " << (result.ok() ? "" : result.error());
        } else {
            ASSERT_FALSE(result.ok()) << c.name;
            EXPECT_EQ(result.error(), c.want_error) << c.name;
        }
    }
}

TEST(ArgumentReader, TypedValuesComeBackAsRead) {
    // Each accessor returns the value as read: the text "993", an engaged true, and the options
    // object unchanged.
    auto result = read_arguments(call_with("cmd", {{"port", "993"}, {"removeDuplicates", true}, {"options", {{"a", 1}}}}), kSendFlags);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->text("port"), "993");
    EXPECT_EQ(result->opt_bool("removeDuplicates"), std::optional<bool>(true));
    EXPECT_EQ(*result->opt_json("options"), Json({{"a", 1}}));

    // Optional keys that are absent give empty optionals, not defaults.
    auto absent = read_arguments(call_with("cmd", {{"port", "1"}}), kSendFlags);
    ASSERT_TRUE(absent.ok());
    EXPECT_FALSE(absent->opt_bool("removeDuplicates").has_value());
    EXPECT_FALSE(absent->opt_json("options").has_value());

    // The lowest i32 round-trips; -2147483647 - 1 writes it as an int, since the literal
    // 2147483648 alone does not fit an int.
    auto index = read_arguments(call_with("cmd", {{"i", -2147483648LL}}), std::vector<ArgSpec>{{"i", I32}});
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(index->i32("i"), -2147483647 - 1);
}

}  // namespace
}  // namespace tessaline::commands
