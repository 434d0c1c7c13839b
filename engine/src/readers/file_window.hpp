#pragma once
// A sliding window over a file read front to back in large blocks. Only the window is in memory,
// whatever the file's size.
//
// Every view it hands out points into the window and lives only until the next call that may read
// (at_end, peek_line, next_line, peek_window, consume past the window, seek). There is no look-ahead
// past the current line on purpose: a reader that needs to know about the line before keeps what it
// needs as a value, never as a view.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vanta {

struct WindowSizes {
    std::size_t block = 4 << 20;      // bytes asked of each read
    // A longer line is handed out in pieces of this size; the window never holds much more, so a
    // line of gigabytes costs no more memory than a short one.
    std::size_t max_line = 8 << 20;
};

class FileWindow {
public:
    using Sizes = WindowSizes;

    // Tests and fuzzing pass tiny sizes so that every window edge is reached with small files.
    explicit FileWindow(Sizes sizes = {});
    ~FileWindow();
    FileWindow(const FileWindow&) = delete;
    FileWindow& operator=(const FileWindow&) = delete;

    tessaline::Result<void> open(const std::filesystem::path& path);
    std::uint64_t file_size() const { return size_; }
    // Set when a read failed, or the file ended before the size it had when opened (it was cut
    // or rewritten meanwhile): the text names the offset. The window then ends there, as at the
    // end of the file, so whatever was being read when it happened is not whole and must not be
    // handed on as if it were.
    const std::optional<std::string>& error() const { return error_; }
    const Sizes& sizes() const { return sizes_; }

    // Offset in the file of the first byte not yet consumed.
    std::uint64_t offset() const { return base_ + begin_; }
    bool at_end();
    void seek(std::uint64_t offset);

    // The line at the current offset, line feed included (the last line of the file may have none).
    // Empty at the end of the file. A line longer than max_line comes back in pieces of that size:
    // a piece without a line feed is followed by the rest of its line.
    std::string_view peek_line();
    std::string_view next_line();
    void consume(std::uint64_t bytes);

    // Whatever the window holds from the current offset on, refilled only when it is empty: the
    // way to search a large stretch without copying it.
    std::string_view peek_window();

    // A few bytes anywhere in the file without moving the window.
    std::size_t read_at(std::uint64_t offset, char* out, std::size_t count) const;

    // From now on every CR byte read is handed out as a line feed: a file whose lines end in CR
    // alone (classic Mac) is read by those line ends. Offsets stay those of the file.
    void read_cr_as_lf() { cr_as_lf_ = true; }

private:
    // Makes at least `count` bytes past begin_ available unless the file ends first.
    void ensure(std::size_t count);

    Sizes sizes_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    // Never zeroed: only the bytes a read filled are looked at, and zeroing a window of
    // megabytes cost each scanner more than a small mailbox's messages.
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::uint64_t base_ = 0;  // file offset of buffer_[0]
    std::size_t begin_ = 0;   // first unconsumed byte in buffer_
    std::size_t end_ = 0;     // one past the last valid byte in buffer_
    bool eof_ = false;
    std::filesystem::path path_;
    std::optional<std::string> error_;
    bool cr_as_lf_ = false;
};

}  // namespace vanta
