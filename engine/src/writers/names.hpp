#pragma once
// Output names. Everything that comes from an input (subjects, folder names, attachment names) is
// made into one safe path component: it can never climb out of the output folder or name a
// device.
#include <filesystem>
#include <string>
#include <string_view>

#include "model/model.hpp"

namespace vanta {

// One path component: separators, control characters and characters that Windows refuses become
// '_'; bidirectional controls (which can make "x\u202Etxt.exe" show as "xexe.txt") are dropped; "." and ".." and names made only of dots become "_"; reserved device names get a '_' in
// front; trailing dots and blanks go; at most max_bytes bytes (cut at a character boundary, from
// the stem when the name has an extension).
// Empty input gives `fallback`.
std::string safe_component(std::string_view name, std::string_view fallback = "untitled", std::size_t max_bytes = 120);

// Expands a file name template: {index} (1-based, five digits), {subject}, {date} (YYYY-MM-DD),
// {from}, {type}. The result is made safe as above.
std::string expand_template(std::string_view pattern, const Item& item, std::size_t index);

// The n-th name for `wanted`: itself for 1, then "name (2).ext", "name (3).ext" ... (the whole
// name is numbered when it has no stem, as ".ext" or "name.", and without `keep_extension`: a
// folder's dots are part of its name). Whether a name is free is for the creation to find out.
std::filesystem::path numbered_path(const std::filesystem::path& wanted, int n, bool keep_extension = true);

}  // namespace vanta
