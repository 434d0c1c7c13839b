// The mbox scanner on any bytes, with windows of a few bytes so that every line and every
// separator lands on a window edge somewhere. It must not crash, and the messages it finds must
// tile the file, carry their own "From " line, be the same whatever the window size, and be found
// again by counting and by seeking to them (how the explorer counts a folder and opens a message).
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "readers/mbox_scanner.hpp"

using vanta::fuzz::check;

namespace {

// Larger than any input, so the whole file sits in one window.
constexpr vanta::FileWindow::Sizes kWhole{1 << 17, vanta::FileWindow::Sizes{}.max_line};

std::vector<vanta::MboxMessage> read_all(const std::filesystem::path& path, vanta::FileWindow::Sizes sizes, bool collect) {
    vanta::MboxScanner scanner(sizes);
    std::vector<vanta::MboxMessage> messages;
    if (!scanner.open(path)) return messages;
    vanta::MboxMessage message;
    while (scanner.next(message, collect)) {
        check(messages.size() <= 1 << 16, "the scanner ends");
        messages.push_back(message);
    }
    return messages;
}

// The file's own From line (or its first piece), or that line with the year that was wrapped to
// the next line joined to it.
bool is_own_from_line(std::string_view from, std::string_view line) {
    if (from.substr(0, line.size()) == line) return true;
    auto strip = [](std::string_view text) {
        text = text.substr(0, text.find('\n'));
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        return text;
    };
    std::string_view first = strip(from);
    std::size_t next = from.find('\n');
    return next != std::string_view::npos && std::string(first) + std::string(strip(from.substr(next + 1))) == line;
}

// The bytes with their line ends as the scanner reads them: a file without a line feed in its
// first 64 KiB and with a CR there ends its lines in CR alone.
std::string as_read(std::string_view bytes) {
    std::string_view head = bytes.substr(0, 64 << 10);
    std::string text(bytes);
    if (head.find('\n') == std::string_view::npos && head.find('\r') != std::string_view::npos) std::replace(text.begin(), text.end(), '\r', '\n');
    return text;
}

void check_tiling(std::string_view raw, const std::vector<vanta::MboxMessage>& messages) {
    const std::string text = as_read(raw);
    const std::string_view bytes = text;
    std::uint64_t expected = 0;
    for (const auto& m : messages) {
        check(m.offset == expected, "each message starts where the one before ended");
        check(m.end > m.offset && m.end <= bytes.size(), "a message ends past its start and within the file");
        check(m.size == m.bytes.size(), "the size is that of the bytes collected");
        check(m.size <= m.end - m.offset, "unquoting never adds bytes");
        check(is_own_from_line(bytes.substr(m.offset), m.from_line), "the From line is the file's own");
        expected = m.end;
    }
    if (!messages.empty()) check(expected == bytes.size(), "the messages cover the whole file");
}

bool same_split(const std::vector<vanta::MboxMessage>& a, const std::vector<vanta::MboxMessage>& b, bool compare_bytes) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].offset != b[i].offset || a[i].end != b[i].end) return false;
        if (compare_bytes && (a[i].bytes != b[i].bytes || a[i].from_line != b[i].from_line)) return false;
    }
    return true;
}

std::size_t longest_line(std::string_view bytes) {
    std::size_t longest = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t stop = std::min(bytes.find('\n', at), bytes.size() - 1);
        longest = std::max(longest, stop - at + 1);
        at = stop + 1;
    }
    return longest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto& path = vanta::fuzz::input_file(bytes, ".mbox");
    // The window sizes follow from the input so that each input always runs the same way.
    const vanta::FileWindow::Sizes tiny{1 + size % 61, kWhole.max_line};
    const vanta::FileWindow::Sizes short_lines{1 + size % 37, 1 + size % 89};

    const auto whole = read_all(path, kWhole, true);
    check_tiling(bytes, whole);
    const auto edged = read_all(path, tiny, true);
    check(same_split(whole, edged, true), "a tiny window reads the same messages as a whole one");
    check(same_split(whole, read_all(path, tiny, false), false), "counting splits the file as reading does");

    // Lines longer than the window's line limit come in pieces; the split may only change when
    // a line is cut.
    const auto pieces = read_all(path, short_lines, true);
    check_tiling(bytes, pieces);
    if (longest_line(bytes) <= short_lines.max_line)
        check(same_split(whole, pieces, true), "pieces of lines change nothing when no line is cut");

    // Opening a message by its position, as the explorer does; a few cover the paths.
    for (std::size_t i = 0; i < whole.size() && i < 4; ++i) {
        vanta::MboxScanner single(tiny);
        check(single.open(path).ok(), "a file opened once opens again");
        check(single.seek(whole[i].offset).ok(), "a message found by reading can be opened by its position");
        vanta::MboxMessage message;
        check(single.next(message, true), "a message opened by its position is read");
        check(message.end == whole[i].end && message.bytes == whole[i].bytes, "a message opened by its position is the one read");
    }
    return 0;
}
