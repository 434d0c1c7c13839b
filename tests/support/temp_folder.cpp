/*
 * Makes a uniquely named folder under the system temporary directory on construction and deletes
 * everything in it on destruction; file and folder create entries below it, making missing parent
 * folders first, and return their full paths.
 */
#include "temp_folder.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace tessaline::testing {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tessaline-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // Folders whose rights a test took away get the owner's rights back first, because remove_all
    // cannot enter or empty them otherwise; links are skipped so no folder outside this one is
    // changed.
    for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(path_, ignored);
}

std::string TempFolder::file(const std::string& relative, const std::string& content) const {
    fs::path p = path_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
}

std::string TempFolder::folder(const std::string& relative) const {
    fs::path p = path_ / relative;
    fs::create_directories(p);
    return p.string();
}

}  // namespace tessaline::testing
