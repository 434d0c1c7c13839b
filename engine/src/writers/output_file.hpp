#pragma once
// Files the writers produce: whole files written under a temporary name and renamed into place,
// and append-only files that a resumed run cuts back to the length its checkpoint knew.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vanta {

// Writes `data` to `path` through "<path>.part", so a killed run never leaves a half file under
// the final name.
tessaline::Result<void> write_whole_file(const std::filesystem::path& path, std::string_view data);

class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Creates (or empties) the file; with keep_bytes, keeps that many bytes of an existing file
    // and appends after them.
    tessaline::Result<void> open(const std::filesystem::path& path, std::uint64_t keep_bytes = 0);
    tessaline::Result<void> append(std::string_view data);
    // Writes out the buffer and syncs; returns the length on disk.
    tessaline::Result<std::uint64_t> flush();
    tessaline::Result<void> close();
    bool is_open() const { return fd_ >= 0; }
    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const { return size_ + buffer_.size(); }

private:
    tessaline::Result<void> drain();
    int fd_ = -1;
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
    std::string buffer_;
};

}  // namespace vanta
