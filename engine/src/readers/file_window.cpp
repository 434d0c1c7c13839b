#include "readers/file_window.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vanta {

FileWindow::~FileWindow() {
    if (fd_ >= 0) ::close(fd_);
}

tessaline::Result<void> FileWindow::open(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return tessaline::fail("Cannot open " + path.string() + ": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return tessaline::fail("Cannot read " + path.string() + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return tessaline::fail(path.string() + " is not a regular file");
    size_ = static_cast<std::uint64_t>(info.st_size);
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    buffer_.resize(kBlock);
    return {};
}

void FileWindow::seek(std::uint64_t offset) {
    if (offset >= base_ && offset <= base_ + end_) {
        begin_ = static_cast<std::size_t>(offset - base_);
        return;
    }
    base_ = offset;
    begin_ = end_ = 0;
    eof_ = false;
}

bool FileWindow::at_end() {
    ensure(1);
    return begin_ >= end_;
}

void FileWindow::ensure(std::size_t count) {
    while (end_ - begin_ < count && !eof_) {
        if (begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            base_ += begin_;
            end_ -= begin_;
            begin_ = 0;
        }
        if (buffer_.size() - end_ < kBlock / 2) buffer_.resize(std::max(buffer_.size() * 2, count + kBlock));
        ssize_t got = ::pread(fd_, buffer_.data() + end_, buffer_.size() - end_, static_cast<off_t>(base_ + end_));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            eof_ = true;  // a read error ends the data like the end of the file
            break;
        }
        end_ += static_cast<std::size_t>(got);
    }
}

std::string_view FileWindow::peek_line(std::size_t from) {
    std::size_t scanned = from;
    for (;;) {
        ensure(scanned + 1);
        if (begin_ + scanned >= end_) {
            // End of file: whatever is left past `from` is the last line.
            std::size_t start = std::min(begin_ + from, end_);
            return {buffer_.data() + start, end_ - start};
        }
        const char* start = buffer_.data() + begin_ + scanned;
        const void* newline = std::memchr(start, '\n', end_ - begin_ - scanned);
        if (newline != nullptr) {
            std::size_t stop = static_cast<const char*>(newline) - buffer_.data() + 1;
            return {buffer_.data() + begin_ + from, stop - begin_ - from};
        }
        scanned = end_ - begin_;
        if (scanned - from >= kMaxLine) return {buffer_.data() + begin_ + from, kMaxLine};
        ensure(scanned + kBlock);
        if (eof_ && begin_ + scanned >= end_) return {buffer_.data() + begin_ + from, end_ - begin_ - from};
    }
}

std::string_view FileWindow::next_line() {
    std::string_view line = peek_line();
    begin_ += line.size();
    return line;
}

void FileWindow::consume(std::size_t bytes) {
    if (bytes <= end_ - begin_) {
        begin_ += bytes;
        return;
    }
    // Past the window: jump rather than read what nobody looks at.
    seek(offset() + bytes);
}

std::string_view FileWindow::peek_bytes(std::size_t count) {
    ensure(count);
    return {buffer_.data() + begin_, std::min(count, end_ - begin_)};
}

std::size_t FileWindow::read_at(std::uint64_t offset, char* out, std::size_t count) const {
    std::size_t done = 0;
    while (done < count) {
        ssize_t got = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

}  // namespace vanta
