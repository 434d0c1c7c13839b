#pragma once
// What the page's file-system reach grows by while the program runs: the files and folders the
// user picked or dropped. Each stays reachable until the process ends.
#include <filesystem>
#include <optional>
#include <string>

namespace tessaline::framework {

// An absolute path with links, "." and ".." resolved and no trailing separator; nothing for a
// relative or empty path.
std::optional<std::filesystem::path> canonical_path(const std::string& path);

// A picked file, or a picked folder with its direct entries.
void allow_picked_path(const std::string& path);

// A dropped file, or a dropped folder with everything below it.
void allow_dropped_path(const std::string& path);

// True when a canonical absolute path was granted by a pick or a drop. Names that begin with a dot
// inside a granted folder stay out, as they do for the fixed folders.
bool granted_by_user(const std::filesystem::path& canonical);

// Forgets every grant (tests only).
void forget_user_grants();

}  // namespace tessaline::framework
