#include "readers/file_window.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/sanitizer.hpp"

namespace vanta {
namespace {

// Under AddressSanitizer every refill moves the window to fresh memory, so a view kept across a
// refill is reported as a use after free instead of silently reading other bytes of the file.
constexpr bool kFreshBufferPerRefill = tessaline::kAddressSanitizer;

constexpr std::uint64_t kSmallestRead = 64 << 10;

}  // namespace

FileWindow::FileWindow(Sizes sizes) : sizes_(sizes) {
    sizes_.block = std::max<std::size_t>(sizes_.block, 1);
    sizes_.max_line = std::max<std::size_t>(sizes_.max_line, 1);
}

FileWindow::~FileWindow() {
    if (fd_ >= 0) ::close(fd_);
}

tessaline::Result<void> FileWindow::open(const std::filesystem::path& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return tessaline::fail("Cannot open " + path.string() + ": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return tessaline::fail("Cannot read " + path.string() + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return tessaline::fail(path.string() + " is not a regular file");
    size_ = static_cast<std::uint64_t>(info.st_size);
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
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
        // Keep the unconsumed bytes, with room for a whole block after them.
        std::size_t live = end_ - begin_;
        // A read asks for a block, or for what the file has left when that is less (a small file
        // gets a small window), and never for less than a few pages, in case the file grows.
        const std::uint64_t next = base_ + end_;
        const std::uint64_t left = size_ > next ? size_ - next : 0;
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(sizes_.block, std::max<std::uint64_t>(left + 1, kSmallestRead)));
        std::size_t want = std::max(count, live + step);
        if (kFreshBufferPerRefill || capacity_ < want) {
            std::size_t room = std::max(want, capacity_);
            if (!kFreshBufferPerRefill) {
                const std::size_t most = std::max(want, sizes_.max_line + sizes_.block);
                room = std::min(most, std::max(want, capacity_ + capacity_ / 2));
            }
            std::unique_ptr<char[]> fresh(new char[room]);
            if (live > 0) std::memcpy(fresh.get(), buffer_.get() + begin_, live);
            buffer_ = std::move(fresh);
            capacity_ = room;
        } else if (begin_ > 0) {
            std::memmove(buffer_.get(), buffer_.get() + begin_, live);
        }
        base_ += begin_;
        begin_ = 0;
        end_ = live;
        const std::uint64_t at = base_ + end_;
        ssize_t got = ::pread(fd_, buffer_.get() + end_, capacity_ - end_, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            if (!error_) error_ = "Cannot read " + path_.string() + " at byte " + std::to_string(at) + ": " + std::strerror(errno);
            eof_ = true;
            break;
        }
        if (got == 0) {
            if (at < size_ && !error_) {
                error_ = path_.string() + " changed while it was read: it ends at byte " + std::to_string(at) + " of the " +
                         std::to_string(size_) + " it had when the run began";
            }
            eof_ = true;
            break;
        }
        if (cr_as_lf_) std::replace(buffer_.get() + end_, buffer_.get() + end_ + got, '\r', '\n');
        end_ += static_cast<std::size_t>(got);
    }
}

std::string_view FileWindow::peek_line() {
    std::size_t scanned = 0;  // bytes past begin_ known to hold no line feed
    for (;;) {
        if (end_ - begin_ <= scanned) {
            ensure(scanned + 1);
            // End of file: whatever is left is the last line.
            if (end_ - begin_ <= scanned) return {buffer_.get() + begin_, std::min(end_ - begin_, sizes_.max_line)};
        }
        const char* start = buffer_.get() + begin_;
        const void* newline = std::memchr(start + scanned, '\n', end_ - begin_ - scanned);
        if (newline != nullptr) {
            std::size_t length = static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1;
            return {start, std::min(length, sizes_.max_line)};
        }
        scanned = end_ - begin_;
        if (scanned >= sizes_.max_line) return {start, sizes_.max_line};
    }
}

std::string_view FileWindow::next_line() {
    std::string_view line = peek_line();
    begin_ += line.size();
    return line;
}

void FileWindow::consume(std::uint64_t bytes) {
    if (bytes <= end_ - begin_) {
        begin_ += static_cast<std::size_t>(bytes);
        return;
    }
    // Past the window: jump rather than read what nobody looks at.
    seek(offset() + bytes);
}

std::string_view FileWindow::peek_window() {
    if (begin_ == end_) ensure(1);
    return {buffer_.get() + begin_, end_ - begin_};
}

std::size_t FileWindow::read_at(std::uint64_t offset, char* out, std::size_t count) const {
    std::size_t done = 0;
    while (done < count) {
        ssize_t got = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    if (cr_as_lf_) std::replace(out, out + done, '\r', '\n');
    return done;
}

}  // namespace vanta
