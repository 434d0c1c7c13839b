#pragma once
// What the page may call of the framework and its plugins, held as data and decided by one function.
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tessaline::config {

// The origin of the pages the application serves itself; no other page may call anything.
inline constexpr std::string_view kLocalOrigin = "app://localhost";

// The application's one capability.
struct Capability {
    std::string_view identifier;
    std::string_view description;
    std::span<const std::string_view> windows;
    bool local;  // applies to our own pages; no remote address is listed
    std::span<const std::string_view> permissions;
};
const Capability& page_capability();

// One allowed command key with the number of permissions that grant it.
struct AllowedCommand {
    std::string_view key;
    int entries;
};
std::span<const AllowedCommand> allowed_commands();

// Keys of the defined groups that no permission grants.
std::span<const std::string_view> refused_commands();

// Decides one call of the page: own commands (no "plugin:" prefix) always pass; a plugin command
// must be allowed for the window, come from our own origin and stay inside the scopes. The
// refusal is the text the page receives.
Result<void> check_page_call(const std::string& window_label, std::string_view origin, const std::string& command, const Json& args);

// The framework's check: it only forwards calls of our own pages, so the origin is the local one.
Result<void> check_page_permission(const std::string& window_label, const std::string& command, const Json& args);

// True when an absolute path lies inside the file-system scope (fixed folders or what the user
// picked or dropped); the path is made canonical first.
bool fs_path_in_scope(const std::string& path);

}  // namespace tessaline::config
