// The bounded JSON reader: deep texts are refused before the library builds (and later copies,
// compares or writes) them recursively; every other text reads as the library reads it.
#include <gtest/gtest.h>

#include <string>

#include "common/json_parse.hpp"

using tessaline::Json;
using tessaline::kJsonTooDeep;
using tessaline::kMaxJsonDepth;
using tessaline::parse_json;

namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']', std::string_view inner = "1") {
    std::string out(depth, open);
    out += inner;
    out.append(depth, close);
    return out;
}

std::string nested_objects(std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
    out += "1";
    out.append(depth, '}');
    return out;
}

}  // namespace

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
    for (const Case& c : kCases) {
        auto parsed = parse_json(c.text);
        ASSERT_FALSE(parsed.ok()) << c.name;
        EXPECT_EQ(parsed.error(), kJsonTooDeep) << c.name;
    }
}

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
        EXPECT_EQ(*parsed, Json::parse(c.text)) << c.name;
    }
}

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
