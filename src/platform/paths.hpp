#pragma once
// Where things live on this system, for the host. The data folder, which the engine must find
// as well, is the base's (common/data_folder.hpp).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/data_folder.hpp"
#include "common/result.hpp"

namespace tessaline::platform {

// A folder only this user can reach, for pause markers and send logs: $XDG_RUNTIME_DIR/tessaline,
// else ${TMPDIR:-/tmp}/tessaline-<uid>. Created 0700 on first use; refused when it is a link or
// belongs to someone else.
Result<std::filesystem::path> private_temp_dir();

// The send logs' folder of the data folder (send_logs_dir), created 0700 with its parents on first
// use and refused like the private folder: unlike that one it outlives a logout.
Result<std::filesystem::path> send_log_dir();

// The host's own web data (local storage of the page): ${XDG_DATA_HOME:-$HOME/.local/share}/tessaline.
std::filesystem::path web_data_dir();

// The running executable, from /proc/self/exe.
Result<std::filesystem::path> current_exe();

// The engine's file name on this system.
const char* engine_file_name();

// An XDG user folder ("DOCUMENTS", "DESKTOP", "DOWNLOAD") from user-dirs.dirs, else home/<fallback>.
std::optional<std::filesystem::path> user_dir(const std::string& xdg_name, const std::string& fallback);

}  // namespace tessaline::platform
