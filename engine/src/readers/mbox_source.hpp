#pragma once
#include <filesystem>
#include <memory>

#include "readers/source.hpp"

namespace vanta {

// An mbox file, with the folders of a Thunderbird-style "<name>.sbd" tree beside it as
// sub-folders.
Result<std::unique_ptr<Source>> open_mbox(const std::filesystem::path& path);

}  // namespace vanta
