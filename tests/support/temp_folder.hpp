#pragma once
// A test's private temporary folder, removed with the object. Plain C++: the host's and the
// engine's tests share it.
#include <filesystem>
#include <string>

namespace tessaline::testing {

class TempFolder {
public:
    TempFolder();
    // Gives back the rights a test took away, then removes everything below.
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Creates a file (and its folders) below the folder; returns its whole path.
    std::string file(const std::string& relative, const std::string& content = "x") const;
    // Creates a folder (and its parents) below the folder; returns its whole path.
    std::string folder(const std::string& relative) const;

private:
    std::filesystem::path path_;
};

}  // namespace tessaline::testing
