#pragma once
// Where things live on this system. The engine links this too, so host and engine agree on the
// data folder.
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace tessaline::platform {

// The per-user data folder of checkpoints and logs: $APPDATA/Quillane, else
// ${XDG_DATA_HOME:-$HOME/.local/share}/Quillane.
std::filesystem::path app_data_dir();

// A folder only this user can reach, for pause markers and send logs: $XDG_RUNTIME_DIR/tessaline,
// else ${TMPDIR:-/tmp}/tessaline-<uid>. Created 0700 on first use; refused when it is a link or
// belongs to someone else.
Result<std::filesystem::path> private_temp_dir();

// The host's own web data (local storage of the page): ${XDG_DATA_HOME:-$HOME/.local/share}/tessaline.
std::filesystem::path web_data_dir();

// The running executable, from /proc/self/exe.
Result<std::filesystem::path> current_exe();

// The engine's file name on this system.
const char* engine_file_name();

// The user's home folder, when known.
std::optional<std::filesystem::path> home_dir();

// An XDG user folder ("DOCUMENTS", "DESKTOP", "DOWNLOAD") from user-dirs.dirs, else home/<fallback>.
std::optional<std::filesystem::path> user_dir(const std::string& xdg_name, const std::string& fallback);

// An environment variable, or nothing when unset.
std::optional<std::string> env(const char* name);

}  // namespace tessaline::platform
