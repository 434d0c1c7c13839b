#include "writers/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vanta {
namespace fs = std::filesystem;

namespace {
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}
std::string cannot(const char* what, const fs::path& path) { return std::string("Cannot ") + what + " " + path.string() + ": " + std::strerror(errno); }
}  // namespace

tessaline::Result<void> write_whole_file(const fs::path& path, std::string_view data) {
    fs::path temp = path;
    temp += ".part";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return tessaline::fail(cannot("create", temp));
    if (!write_all(fd, data)) {
        std::string text = cannot("write", temp);
        ::close(fd);
        std::error_code ec;
        fs::remove(temp, ec);
        return tessaline::fail(text);
    }
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) return tessaline::fail(cannot("create", path));
    return {};
}

AppendFile::~AppendFile() {
    if (fd_ >= 0) {
        (void)drain();
        ::close(fd_);
    }
}

tessaline::Result<void> AppendFile::open(const fs::path& path, std::uint64_t keep_bytes) {
    if (fd_ >= 0) {
        if (auto closed = close(); !closed) return closed;
    }
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) return tessaline::fail(cannot("create", path));
    if (::ftruncate(fd_, static_cast<off_t>(keep_bytes)) != 0 || ::lseek(fd_, static_cast<off_t>(keep_bytes), SEEK_SET) < 0) {
        return tessaline::fail(cannot("write", path));
    }
    size_ = keep_bytes;
    buffer_.clear();
    return {};
}

tessaline::Result<void> AppendFile::drain() {
    if (buffer_.empty()) return {};
    if (!write_all(fd_, buffer_)) return tessaline::fail(cannot("write", path_));
    size_ += buffer_.size();
    buffer_.clear();
    return {};
}

tessaline::Result<void> AppendFile::append(std::string_view data) {
    buffer_.append(data);
    if (buffer_.size() >= (1 << 20)) return drain();
    return {};
}

tessaline::Result<std::uint64_t> AppendFile::flush() {
    if (fd_ < 0) return size_;
    if (auto drained = drain(); !drained) return tessaline::fail(drained.error());
    ::fdatasync(fd_);
    return size_;
}

tessaline::Result<void> AppendFile::close() {
    if (fd_ < 0) return {};
    auto drained = drain();
    ::fsync(fd_);
    ::close(fd_);
    fd_ = -1;
    return drained;
}

}  // namespace vanta
