#pragma once
// The sign-in result that the browser hands back as a tessaline:// link.
#include <map>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "framework/app.hpp"
#include "commands/arguments.hpp"
#include "commands/reply.hpp"

namespace tessaline::sign_in {

// The word that both the link's scheme and its `app` parameter carry.
inline constexpr std::string_view kApplicationName = "tessaline";

// Reads one link, tells the page through `oauth-callback` and answers the success payload or the
// failure text. Runs on the main thread, from the page command and from a second start.
Result<Json> handle_oauth_deep_link(framework::AppHandle& app, std::string url);
// The page command of the same name, with the argument `url`.
Result<commands::Reply> handle_oauth_deep_link(const commands::Invocation& invocation);

// The link as the diagnostics show it: tabs and line breaks dropped, the value of every `code`
// pair removed, so an authorisation code never reaches a log.
std::string redact_deep_link(std::string_view link);

// A query decoded as a form (`+` is a blank, escapes decoded, bad UTF-8 replaced); a later pair
// replaces an earlier one of the same name.
std::map<std::string, std::string> decode_query(std::string_view query);

}  // namespace tessaline::sign_in
