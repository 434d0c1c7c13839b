#pragma once
// The per-user data folder and what lives in it, one rule for the host and the engine: both must
// find the same checkpoints and logs.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::platform {

// An environment variable, or nothing when unset.
std::optional<std::string> env(const char* name);

// The user's home folder, when known.
std::optional<std::filesystem::path> home_dir();

// ${XDG_DATA_HOME:-$HOME/.local/share}.
std::filesystem::path xdg_data_home();

// The data folder of checkpoints and logs: $APPDATA/Quillane, else <xdg_data_home>/Quillane.
std::filesystem::path app_data_dir();
// <data folder>/checkpoints
std::filesystem::path checkpoints_dir();
// <data folder>/logs, one log file per engine run.
std::filesystem::path logs_dir();
// <data folder>/send_logs: where each send keeps the point it reached, which must outlive a logout.
std::filesystem::path send_logs_dir();

// The input path as a checkpoint knows it: absolute (against the working folder), normalised,
// without a separator at the end.
std::string checkpoint_input_key(std::string_view input);

// The file stem of a path's last component (trailing separators and "." ignored), or nothing.
std::optional<std::string> file_stem(std::string_view path);

// The checkpoint of one conversion run, an input into one format and one output folder, of every
// item or of one (`message_id`):
// <checkpoints>/<stem or "unknown">_<16 hex digits>_<16 hex digits>_checkpoint.json, the first
// digits a hash of the input's key, so that inputs of one stem in different folders keep their own
// checkpoints, the second a hash of the rest, so that two runs of one input never share one.
std::filesystem::path checkpoint_file(std::string_view input, std::string_view format, std::string_view output_directory,
                                      std::string_view message_id);

// The checkpoints of every run of `input` there are, the newest first.
std::vector<std::filesystem::path> checkpoints_of(std::string_view input);

// Where a checkpoint of this input was kept while there was one per input:
// <checkpoints>/<stem or "unknown">_<16 hex digits>_checkpoint.json. Its "input", "format" and
// "output_directory" tell which run it is of.
std::filesystem::path input_checkpoint_file(std::string_view input);

// Where a checkpoint of this input was kept before it was keyed by the whole path:
// <checkpoints>/<stem or "unknown">_checkpoint.json. Such a file may belong to another input of
// the same stem; the "input" it records tells.
std::filesystem::path legacy_checkpoint_file(std::string_view input);

}  // namespace tessaline::platform
