#pragma once
// The one way host and engine replace or place a whole file: written under a temporary name
// beside the target, synced, renamed, and the folder synced, so a crash at any moment leaves the
// old file or the new one, never half of one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tessaline {

// Writes all of `data` to `fd`; false on an error (errno tells).
bool write_all(int fd, std::string_view data);

// Renames `from` to `to` only when nothing is at `to`: 0, or the errno (EEXIST when taken).
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The same with each name relative to a folder's descriptor.
int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);

class AtomicFile {
public:
    // What the commit does when the target exists.
    enum class Existing { Replace, Keep };

    // Opens a new temporary file ".<target name>.<6 random characters>" in the target's folder
    // (made when missing), created exclusively, readable by this user only (0600).
    static Result<AtomicFile> create(const std::filesystem::path& target);

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    // An uncommitted file is removed.
    ~AtomicFile();

    Result<void> write(std::string_view data);
    // Syncs the data, renames it to the target and syncs the folder. With Existing::Keep a target
    // that exists fails the commit with EEXIST's text and stays as it was.
    Result<void> commit(Existing existing = Existing::Replace);

    const std::filesystem::path& target() const { return target_; }
    const std::filesystem::path& temp_path() const { return temp_; }

private:
    AtomicFile(int fd, std::filesystem::path target, std::filesystem::path temp);
    void abandon();

    int fd_ = -1;
    std::filesystem::path target_;
    std::filesystem::path temp_;
};

// The whole of a record file that host or engine kept (a checkpoint, a log): opened without
// blocking and read only when it is a regular file, so a FIFO or a folder in its place is refused
// at once instead of holding the caller. Nothing when nothing is at `path`; a failure that says
// what is there when it cannot be read, or holds more than `limit` bytes.
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path, std::uint64_t limit = UINT64_MAX);

// `data` as the whole new content of `target`, replacing what was there.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view data);

}  // namespace tessaline
