#pragma once
// Bytes from outside (file names, link values, engine output) made into the UTF-8 the page, the
// JSON reader and the diagnostics need.
#include <string>
#include <string_view>

namespace tessaline {

// Each maximal ill-formed subpart becomes one U+FFFD, as browsers decode; valid text comes back
// unchanged.
std::string lossy_utf8(std::string_view bytes);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace tessaline
