#pragma once
// Which addresses the host hands to the system's opener: the one rule behind open_url, the
// opener plugin's permission scope and the links a web view leaves for the browser.
#include <string_view>

namespace tessaline::framework {

// True for web (http://, https://), mail (mailto:) and phone (tel:) addresses, the scheme in any
// letter case. Nothing else reaches the system, which would otherwise open local files or start
// other programs.
bool is_openable_address(std::string_view url);

}  // namespace tessaline::framework
