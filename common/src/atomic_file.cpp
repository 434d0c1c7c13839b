/*
 * Places whole files on disk through a temporary sibling. create makes the folder and an exclusive
 * 0600 temporary, write appends to it, and commit syncs it, closes it, renames it onto the target
 * and syncs the folder. A failed write or commit removes the temporary, and the destructor removes
 * one left uncommitted, so it exists only between create and a commit or a failure.
 * write_file_atomically runs these three steps in that order. read_regular_file reads one file
 * whole, refusing anything but a regular file before reading and capping how much it holds.
 */
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace tessaline {
namespace fs = std::filesystem;

namespace {

// Gives "Cannot <what> <path>: <strerror text>"; callers pass an errno saved before a later call
// (close, unlink) could overwrite it.
Error cannot(const char* what, const fs::path& path, int error) {
    return fail(std::string("Cannot ") + what + " " + path.string() + ": " + std::strerror(error));
}

// A folder's entries reach the disk only with the folder itself.
void sync_folder(const fs::path& folder) {
    // An empty folder means the target was a bare name, so the working folder "." is synced.
    // Failures to open or sync are ignored: the rename has already happened, and commit still
    // reports success.
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    ::fsync(dir);
    ::close(dir);
}

}  // namespace

// O_NONBLOCK keeps the open of a FIFO with no writer from waiting. ENOENT, or ENOTDIR when a
// component of the path is a file, means nothing is there and gives an empty optional rather than
// an error.
Result<std::optional<std::string>> read_regular_file(const fs::path& path, std::uint64_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
        return cannot("read", path, errno);
    }
    struct stat info {};
    std::string text;
    int error = 0;
    // An fstat failure is kept in `error`, so the read loop is skipped and the single close below
    // still runs.
    if (::fstat(fd, &info) != 0) {
        error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail("Cannot read " + path.string() + ": " + (S_ISDIR(info.st_mode) ? "it is a folder" : "it is not a regular file"));
    }
    char chunk[16384];
    while (error == 0) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        // The limit is checked after each chunk, so up to one chunk past it is held before EFBIG
        // ends the read: with limit 10, a 20-byte file fails with EFBIG's text.
        if (text.size() > limit) error = EFBIG;
    }
    ::close(fd);
    if (error != 0) return cannot("read", path, error);
    return std::optional<std::string>(std::move(text));
}

// A short write goes on with the rest and EINTR retries; a zero-byte write counts as a failure, so
// the loop cannot spin.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int rename_no_replace(const fs::path& from, const fs::path& to) { return rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()); }

// Either step fails with EEXIST when `to` is taken. EINVAL or ENOSYS means this file system or
// kernel lacks RENAME_NOREPLACE, and only then is the link fallback used. A failure to remove
// `from` afterwards is ignored and leaves both names.
int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
    if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without "rename, but never over a file": a second link is just as
    // exclusive, and the first name then goes.
    if (::linkat(from_dir, from, to_dir, to, 0) != 0) return errno;
    ::unlinkat(from_dir, from, 0);
    return 0;
}

AtomicFile::AtomicFile(int fd, fs::path target, fs::path temp) : fd_(fd), target_(std::move(target)), temp_(std::move(temp)) {}

// The source is left with fd -1, so its destructor removes nothing.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), target_(std::move(other.target_)), temp_(std::move(other.temp_)) {}

AtomicFile::~AtomicFile() { abandon(); }

// Acts only while the descriptor is open. Commit clears it before renaming, so destroying a
// committed file never unlinks anything.
void AtomicFile::abandon() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
}

// A failure to create the folder is ignored; it then shows as mkostemp's error. A target
// "/d/a.json" gets a temporary such as "/d/.a.json.k3Qz9P".
Result<AtomicFile> AtomicFile::create(const fs::path& target) {
    fs::path folder = target.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
    }
    // The leading dot keeps the half-written file out of listings, and the random part (made
    // exclusively, 0600, by mkostemp) lets no other writer or stale file share the name.
    std::string name = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return cannot("create", name, errno);
    return AtomicFile(fd, target, fs::path(name));
}

// After a failed write the temporary is gone and fd_ is -1, so any later write or commit fails
// with EBADF's text.
Result<void> AtomicFile::write(std::string_view data) {
    if (fd_ < 0) return cannot("write", temp_, EBADF);
    if (!write_all(fd_, data)) {
        int error = errno;
        abandon();
        return cannot("write", temp_, error);
    }
    return {};
}

Result<void> AtomicFile::commit(Existing existing) {
    if (fd_ < 0) return cannot("write", temp_, EBADF);
    // Data first, then the name: after a crash the new name never points at missing data.
    if (::fsync(fd_) != 0) {
        int error = errno;
        abandon();
        return cannot("write", temp_, error);
    }
    // fd_ is cleared before close so that abandon cannot close it a second time; on a close
    // failure the temporary is unlinked by hand.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temp_.c_str());
        return cannot("write", temp_, error);
    }
    // Replace uses plain rename, which swaps the target atomically. Keep returns EEXIST from
    // rename_no_replace when the target exists, and this is reported as "Cannot create <target>".
    int error = existing == Existing::Replace ? (::rename(temp_.c_str(), target_.c_str()) == 0 ? 0 : errno) : rename_no_replace(temp_, target_);
    if (error != 0) {
        ::unlink(temp_.c_str());
        return cannot("create", target_, error);
    }
    sync_folder(target_.parent_path());
    return {};
}

// A failed write has already removed the temporary, so returning here leaves nothing behind.
Result<void> write_file_atomically(const fs::path& target, std::string_view data) {
    auto file = AtomicFile::create(target);
    if (!file) return fail(file.error());
    if (auto written = file->write(data); !written) return written;
    return file->commit();
}

}  // namespace tessaline
