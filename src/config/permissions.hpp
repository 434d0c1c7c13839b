#pragma once
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tessaline::config {

// Decides a framework or plugin command ("plugin:window|minimize") of the page in a window; the
// refusal is the text the page receives.
Result<void> check_page_permission(const std::string& window_label, const std::string& command, const Json& args);

}  // namespace tessaline::config
