// The engine's JSON writer gives nlohmann's own compact text, byte for byte, for every kind of
// value a reply or an item line holds.
#include <gtest/gtest.h>

#include <string>

#include "run/output.hpp"
#include "text/html.hpp"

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

// Escaping looks for the next byte to replace many bytes a step: each such byte, alone or twice,
// at every place around a step's edges of plain texts of many lengths (UTF-8 bytes among them),
// comes out as nlohmann's dump and as escaping byte by byte give it.
TEST(JsonDump, EscapesEveryByteWhereverItFalls) {
    auto html_by_byte = [](std::string_view text, bool cr) {
        std::string out;
        for (char c : text) {
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&quot;"; break;
                case '\'': out += "&#39;"; break;
                case '\r': out += cr ? "&#13;" : "\r"; break;
                default: out += c;
            }
        }
        return out;
    };
    const std::string specials = std::string("\0\x01\x1f\"\\\n\r\t&<>'\x7f\x20", 14);
    const std::string filler = "ab\xc3\xa9" "cdefgh\xe6\x97\xa5" "ijklmnopqrstuvwxyz0123456789";
    for (std::size_t length : {1, 15, 16, 17, 31, 32, 33, 47}) {
        std::string plain;
        while (plain.size() < length) plain += filler;
        plain.resize(length);
        while ((static_cast<unsigned char>(plain.back()) & 0xC0) == 0x80 || static_cast<unsigned char>(plain.back()) >= 0xC0) plain.pop_back();
        for (char special : specials) {
            for (std::size_t at = 0; at <= plain.size(); ++at) {
                for (std::size_t count : {1, 2}) {
                    std::string text = plain;
                    text.insert(at, count, special);
                    Json value(text);
                    ASSERT_EQ(dump(value), value.dump(-1, ' ', false, Json::error_handler_t::replace)) << length << " " << at;
                    ASSERT_EQ(html_escape(text), html_by_byte(text, false)) << length << " " << at;
                    ASSERT_EQ(html_escape_line(text), html_by_byte(text, true)) << length << " " << at;
                }
            }
        }
    }
}

}  // namespace
}  // namespace vanta::test
