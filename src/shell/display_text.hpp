#pragma once
// Text as the page and the diagnostics show it: Linux paths and decoded link values are bytes, the
// page wants UTF-8.
#include <string>
#include <string_view>

namespace tessaline::shell {

// Every byte sequence that is not valid UTF-8 becomes U+FFFD; valid text is returned unchanged.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tessaline::shell
