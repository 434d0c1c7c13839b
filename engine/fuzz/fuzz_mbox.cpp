// The mbox scanner on any bytes: it must not crash, and the messages it finds must tile the file,
// carry their own "From " line, and be found again by counting and by seeking to them (which is
// how the explorer counts a folder and opens one message).
#include <vector>

#include "fuzz_input.hpp"
#include "readers/mbox_scanner.hpp"

using vanta::fuzz::check;

namespace {

struct Found {
    std::uint64_t offset, end, size;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto& path = vanta::fuzz::input_file(bytes, ".mbox");

    vanta::MboxScanner scanner;
    if (!scanner.open(path)) return 0;
    std::vector<Found> found;
    vanta::MboxMessage message;
    std::uint64_t expected = 0;
    while (scanner.next(message, true)) {
        check(message.offset == expected, "each message starts where the one before ended");
        check(message.end > message.offset && message.end <= size, "a message ends past its start and within the file");
        check(message.size == message.bytes.size(), "the size is that of the bytes collected");
        check(bytes.substr(message.offset, message.from_line.size()) == message.from_line, "the From line is the file's own");
        check(message.size <= message.end - message.offset, "unquoting never adds bytes");
        found.push_back({message.offset, message.end, message.size});
        expected = message.end;
    }
    check(expected == size, "the messages cover the whole file");

    vanta::MboxScanner counter;
    check(counter.open(path).ok(), "a file opened once opens again");
    std::size_t counted = 0;
    while (counter.next(message, false)) {
        check(counted < found.size(), "counting finds no more messages than reading");
        check(message.offset == found[counted].offset && message.end == found[counted].end, "counting splits the file as reading does");
        ++counted;
    }
    check(counted == found.size(), "counting finds every message that reading finds");

    // Opening one message by its position, as the explorer does; a few suffice to cover the paths.
    for (std::size_t i = 0; i < found.size() && i < 4; ++i) {
        vanta::MboxScanner single;
        check(single.open(path).ok(), "a file opened once opens again");
        check(single.seek(found[i].offset).ok(), "a message found by reading can be opened by its position");
        check(single.next(message, true), "a message opened by its position is read");
        check(message.end == found[i].end && message.size == found[i].size, "a message opened by its position is the one read");
    }
    return 0;
}
