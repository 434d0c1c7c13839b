#pragma once
// Which addresses the host hands to the system's opener: the one rule behind open_url, the
// opener plugin's permission scope and the links a web view leaves for the browser.
#include <string_view>

namespace tessaline::framework {

// True for web (http://, https://), mail (mailto:) and phone (tel:) addresses, the scheme in any
// letter case, and holding no control character. Nothing else reaches the system, which would
// otherwise open local files or start other programs.
bool is_openable_address(std::string_view url);

// True when the text holds a C0 or C1 control character or DEL: a line break in an address
// handed on to a system handler can start a second line of its command or header.
bool has_control_character(std::string_view text);

}  // namespace tessaline::framework
