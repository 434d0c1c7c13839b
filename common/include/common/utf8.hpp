#pragma once
// The one UTF-8 decoder of host and engine. Bytes from outside (file names, mail headers, link
// values, engine output) are made into the UTF-8 the page, the JSON reader and the writers need.
#include <string>
#include <string_view>

namespace tessaline {

// Each maximal ill-formed subpart becomes one U+FFFD, as browsers decode; valid text comes back
// unchanged.
std::string lossy_utf8(std::string_view bytes);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The code point at bytes[i], with i moved past it; U+FFFD for an ill-formed subpart, which i
// then skips whole, so a walk gives what lossy_utf8 gives.
char32_t next_code_point(std::string_view bytes, std::size_t& i);

// Appends a Unicode scalar value as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace tessaline
