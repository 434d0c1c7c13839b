#pragma once
// Where things live on this system. The engine links this too, so host and engine agree on the
// data folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tessaline::platform {

// The per-user data folder of checkpoints and logs: $APPDATA/Quillane, else
// ${XDG_DATA_HOME:-$HOME/.local/share}/Quillane.
std::filesystem::path app_data_dir();

// The input path as a checkpoint knows it: absolute (against the working folder), normalised,
// without a separator at the end.
std::string checkpoint_input_key(std::string_view input);

// The file stem of a path's last component (trailing separators and "." ignored), or nothing.
std::optional<std::string> file_stem(std::string_view path);

// The checkpoint of one input file, one rule for the host and the engine:
// <data folder>/checkpoints/<stem or "unknown">_<16 hex digits>_checkpoint.json, the digits a hash
// of the input's key, so that inputs of one stem in different folders keep their own checkpoints.
std::filesystem::path checkpoint_file(std::string_view input);

// Where a checkpoint of this input was kept before it was keyed by the whole path:
// <data folder>/checkpoints/<stem or "unknown">_checkpoint.json. Such a file may belong to another
// input of the same stem; the "input" it records tells.
std::filesystem::path legacy_checkpoint_file(std::string_view input);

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
