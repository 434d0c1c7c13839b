#pragma once
// Output names. Everything that comes from an input (subjects, folder names, attachment names) is
// made into one safe path component: it can never climb out of the output folder or name a
// device.
#include <filesystem>
#include <string>
#include <string_view>

#include "model.hpp"

namespace vanta {

// One path component: separators, control characters and characters that Windows refuses become
// '_'; "." and ".." and names made only of dots become "_"; reserved device names get a '_' in
// front; trailing dots and blanks go; at most max_bytes bytes (cut at a character boundary).
// Empty input gives `fallback`.
std::string safe_component(std::string_view name, std::string_view fallback = "untitled", std::size_t max_bytes = 120);

// Expands a file name template: {index} (1-based, five digits), {subject}, {date} (YYYY-MM-DD),
// {from}, {type}. The result is made safe as above.
std::string expand_template(std::string_view pattern, const Item& item, std::size_t index);

// A path beside `wanted` that does not exist yet: "name", "name (2)", "name (3)" ... keeping the
// extension.
std::filesystem::path unused_path(const std::filesystem::path& wanted);

}  // namespace vanta
