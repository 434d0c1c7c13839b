#pragma once
// The framework's own commands of the page ("plugin:<group>|<command>"), after the permission check.
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "framework/app.hpp"
#include "framework/builder.hpp"
#include "framework/context.hpp"
#include "framework/window.hpp"

namespace tessaline::framework {

// Splits "plugin:window|minimize" into {"window", "minimize"}; nothing when the key has another form.
std::optional<std::pair<std::string, std::string>> split_plugin_key(const std::string& key);

// Runs one framework command for the page in `caller`. The permission check has already passed.
// The `app` group answers from `context`'s package identity; without a context it has no commands.
Result<Json> run_plugin_command(AppHandle& app, const AppBuilder& builder, const WindowPtr& caller, const std::string& group,
                                const std::string& command, const Json& args, const ApplicationContext* context = nullptr);

// Whether some page listens to `event` now: a relay leaves out what no page would take. A page
// that goes without unlistening still counts, so this errs on the side of sending.
bool page_listens(std::string_view event);

// The folder behind a name the page asks for ("Desktop", "Document", "Download", "Home").
Result<std::string> resolve_directory(const std::string& name);

}  // namespace tessaline::framework
