#pragma once
// What every one-shot engine run shares: decoding and parsing its output, its reply rule and its
// operation identifier.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tessaline::engine_runs {

// Drops leading and trailing characters with the Unicode White_Space property (U+FEFF is none).
// The text must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// The first `count` Unicode scalar values of valid UTF-8 text (all of it when shorter).
std::string_view first_scalars(std::string_view text, std::size_t count);

// Exactly one JSON text (white space around it allowed, nothing after it); the reader's words on failure.
Result<Json> parse_json_text(std::string_view text);

// The engine's reply from its standard output: the whole trimmed text as one JSON value, else
// the first trimmed line that begins with '{', ends with '}' and parses. A candidate that fails
// costs a diagnostic line on standard error with its length and the reader's reason, never its text.
Result<Json> parse_backend_output(std::string_view output);

// The common reply rule: the engine's JSON whatever the exit code, else {"error": ...}.
Json engine_output_reply(int exit_code, std::string_view output, std::string_view collected_stderr);

// "<prefix><milliseconds since 1970>", unique within the process: a second run in the same
// millisecond takes the next number.
Result<std::string> new_operation_id(std::string_view prefix);

// The same against a given clock reading (tests).
Result<std::string> new_operation_id_at(std::string_view prefix, std::chrono::system_clock::time_point now);


}  // namespace tessaline::engine_runs
