#pragma once
// The one way to read JSON text that comes from outside the process (peers, servers, files, the
// page). The JSON library copies, compares and writes values recursively, so a value nested a
// hundred thousand levels deep runs a thread out of stack; such a text is refused before it is
// built.
#include <cstddef>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tessaline {

// Far deeper than any real request, reply, record or line nests (they stay under twenty levels).
inline constexpr std::size_t kMaxJsonDepth = 256;
inline constexpr const char* kJsonTooDeep = "JSON nested too deeply";
inline constexpr const char* kJsonHoldsNul = "JSON text holds a NUL byte";

// Whether the arrays and objects of `text` nest at most `limit` deep. Counts the brackets outside
// strings in one pass; for a text the parser accepts, that is exactly its depth, and for one it
// refuses the parser stops before it could go deeper than the count.
bool json_depth_within(std::string_view text, std::size_t limit = kMaxJsonDepth);

// Whether `text` is exactly one JSON value (whitespace around it allowed) that parse_json would
// take, nested at most `limit` deep, without building it: for a text that is only passed on, at a
// small part of the parser's cost. A byte order mark is refused. Bytes above 0x7F inside strings
// are taken as they are: the caller checks the text is UTF-8.
bool json_text_valid(std::string_view text, std::size_t limit = kMaxJsonDepth);

// Parses `text`; the error is kJsonTooDeep, kJsonHoldsNul or the parser's description.
// `callback` as the JSON library's parse takes it (to watch keys or drop values).
Result<Json> parse_json(std::string_view text, const Json::parser_callback_t& callback = nullptr);

// The same read for callers that test is_discarded(): a discarded value on any failure.
Json parse_json_or_discarded(std::string_view text);

// Whether a text of `value` (a string or an object's key, at any depth) holds a NUL byte, as an
// escaped "\u0000" reads into one. A path, argument or C string made of it would end there, so
// "/a\u0000b" would name "/a": such a text is refused, not cut.
bool holds_nul_text(const Json& value);

}  // namespace tessaline
