#pragma once
// The browser sign-in's provider settings (client ids and secrets, the callback page's host, the
// endpoints and scopes) come from the user's configuration folder, never from the page's script.
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "commands/arguments.hpp"
#include "commands/reply.hpp"

namespace tessaline::sign_in {

// TESSALINE_PROVIDERS_FILE when set, else ${XDG_CONFIG_HOME:-$HOME/.config}/tessaline/providers.json.
std::optional<std::filesystem::path> provider_settings_path();

// The settings object the page works with, from the text of a settings file (nothing when there is
// none): {callbackHost, redirectUri, siteUrl, gmail: {...}, office365: {...}, imapHosts: {label: host}}; each
// service has clientId, clientSecret, authorizationEndpoint, tokenEndpoint, scope and `configured`,
// true once its client id, its secret and the callback host are all set. `siteUrl` is the maker's
// web site without a trailing slash, empty when not set. A file that is no JSON object, or a
// site address that is no http(s) address, is refused with a message naming the file, never its content.
Result<Json> parse_provider_settings(const std::optional<std::string>& text, const std::string& source);

// {} -> the settings object and `settingsFile`, the path read (absent when there is no home); a
// missing file gives the defaults with nothing configured.
Result<commands::Reply> get_provider_settings(const commands::Invocation& invocation);

}  // namespace tessaline::sign_in
