#pragma once
// A sliding window over a file read front to back in large blocks. Only the window is in memory,
// whatever the file's size.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vanta {

class FileWindow {
public:
    FileWindow() = default;
    ~FileWindow();
    FileWindow(const FileWindow&) = delete;
    FileWindow& operator=(const FileWindow&) = delete;

    tessaline::Result<void> open(const std::filesystem::path& path);
    std::uint64_t file_size() const { return size_; }

    // Offset in the file of the first byte not yet consumed.
    std::uint64_t offset() const { return base_ + begin_; }
    bool at_end();
    void seek(std::uint64_t offset);

    // The line at `from` bytes past the current offset, line feed included (the last line of the
    // file may have none). Empty at the end of the file. A line longer than kMaxLine comes back in
    // pieces of that size. The view is valid until the next call that reads.
    std::string_view peek_line(std::size_t from = 0);
    std::string_view next_line();
    void consume(std::size_t bytes);

    // Up to `count` bytes at the current offset (fewer at the end), for skipping and copying
    // bodies of known length.
    std::string_view peek_bytes(std::size_t count);

    // A few bytes anywhere in the file without moving the window.
    std::size_t read_at(std::uint64_t offset, char* out, std::size_t count) const;

    static constexpr std::size_t kBlock = 4 << 20;
    static constexpr std::size_t kMaxLine = 64 << 20;

private:
    // Makes at least `count` bytes past begin_ available unless the file ends first.
    void ensure(std::size_t count);

    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::vector<char> buffer_;
    std::uint64_t base_ = 0;  // file offset of buffer_[0]
    std::size_t begin_ = 0;   // first unconsumed byte in buffer_
    std::size_t end_ = 0;     // one past the last valid byte in buffer_
    bool eof_ = false;
};

}  // namespace vanta
