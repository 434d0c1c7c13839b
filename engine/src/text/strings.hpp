#pragma once
// Plain string rules: UTF-8 (the base's decoder, shared with the host), cuts at character
// boundaries, ASCII case.
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace vanta {

using tessaline::append_utf8;
using tessaline::is_valid_utf8;
using tessaline::lossy_utf8;
using tessaline::next_code_point;

// Cuts at a character boundary so that at most `bytes` bytes remain.
std::string utf8_prefix(std::string_view text, std::size_t bytes);

std::string lower_ascii(std::string_view text);

// Equal but for the case of ASCII letters.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// A mail header field line as mail programs take one: "name:" with a name of printable ASCII.
bool is_field_line(std::string_view line);

// Appends `text` as a quoted JSON string, byte for byte as the JSON library writes it, invalid
// UTF-8 replaced by U+FFFD: a bad byte in a mail header never costs the reply.
void append_json_text(std::string& out, std::string_view text);

}  // namespace vanta
