// The engine's JSON writer gives nlohmann's own compact text, byte for byte, for every kind of
// value a reply or an item line holds.
#include <gtest/gtest.h>

#include "run/output.hpp"

namespace vanta::test {
namespace {

TEST(JsonDump, WritesWhatNlohmannWrites) {
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
    const Json kValues[] = {
        Json(),
        Json(true),
        Json(-42),
        Json(std::uint64_t{18446744073709551615ULL}),
        Json(1.5),
        Json("plain text"),
        Json(controls + "\x7f quote\" backslash\\ slash/"),
        Json("Gr\xc3\xbc\xc3\x9f"
             "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"),
        Json("cut \xe6\x97 sequence, lone \x80, overlong \xc0\xaf, surrogate \xed\xa0\x80, end \xf0\x9f"),
        Json::array(),
        Json::object(),
        Json{{"Subject", "s"}, {"Attachments", Json::array({Json{{"Size", 3}, {"FileName", "a\tb"}}})}, {"\xff key", nullptr}},
    };
    for (const Json& value : kValues) {
        EXPECT_EQ(dump(value), value.dump(-1, ' ', false, Json::error_handler_t::replace))
            << value.dump(-1, ' ', true, Json::error_handler_t::replace);
    }
}

}  // namespace
}  // namespace vanta::test
