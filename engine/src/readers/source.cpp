/*
 * Chooses the Source for an input file by sniffing its first bytes, with the file name deciding
 * only the wording of the error. Also provides the shared folder-tree helpers: a depth-first
 * flattening, lookup by id, and recursive counting that fills content_count. The default
 * read_pending lets a source that cannot split scanning from decoding still feed a PendingSink.
 */
#include "readers/source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "readers/ics_source.hpp"
#include "readers/mbox_source.hpp"
#include "text/text.hpp"

namespace vanta {
namespace fs = std::filesystem;

namespace {

enum class Sniffed { Calendar, Mailbox, Empty, Other };

// Only the first 4096 bytes are read, with a single read. An open or read failure fills `error`
// and returns Other, which open_source reports ahead of any format message.
Sniffed sniff(const fs::path& path, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return Sniffed::Other;
    }
    char head[4096];
    ssize_t got = ::read(fd, head, sizeof head);
    ::close(fd);
    if (got < 0) {
        error = std::strerror(errno);
        return Sniffed::Other;
    }
    std::string_view text(head, static_cast<std::size_t>(got));
    // Skips a UTF-8 byte order mark before any test.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::size_t start = text.find_first_not_of(" \t\r\n");
    // A file of only whitespace counts as Other, not Empty. Empty means zero bytes read.
    if (start == std::string_view::npos) return got == 0 ? Sniffed::Empty : Sniffed::Other;
    text.remove_prefix(start);
    if (lower_ascii(text.substr(0, 15)) == "begin:vcalendar") return Sniffed::Calendar;
    // The calendar marker may follow leading whitespace, in any letter case, but "From " must be
    // the very first bytes. "\nFrom a" is Other, while "  begin:VCALENDAR" is Calendar.
    if (start == 0 && text.substr(0, 5) == "From ") return Sniffed::Mailbox;
    return Sniffed::Other;
}

bool named_like_calendar(const fs::path& path) { return lower_ascii(path.extension().string()) == ".ics"; }

}  // namespace

// Items are decoded eagerly by read_items. Each closure ignores the options it is given and moves
// the held item out, so only its first call returns the item.
Result<void> Source::read_pending(const Folder& folder, const ReadOptions& options, const PendingSink& sink) {
    return read_items(folder, options, [&](Item&& item) {
        auto held = std::make_shared<Item>(std::move(item));
        return sink(PendingItem{held->size, [held](const ReadOptions&) { return std::move(*held); }});
    });
}

Result<std::unique_ptr<Source>> open_source(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (path.empty()) return tessaline::fail("No input file given");
    if (ec || !fs::exists(status)) return tessaline::fail("File not found: " + path.string());
    if (fs::is_directory(status)) return tessaline::fail(path.string() + " is a folder, not a calendar or mailbox file");
    if (!fs::is_regular_file(status)) return tessaline::fail(path.string() + " is not a regular file");

    std::string error;
    switch (sniff(path, error)) {
        case Sniffed::Calendar: return open_ics(path);
        case Sniffed::Mailbox: return open_mbox(path);
        // An empty ".ics" file fails. An empty file with any other name opens as a mailbox with no
        // messages.
        case Sniffed::Empty:
            if (named_like_calendar(path)) return tessaline::fail(path.filename().string() + " is empty: it holds no calendar");
            return open_mbox(path);  // an empty mailbox is still a mailbox
        case Sniffed::Other: break;
    }
    if (!error.empty()) return tessaline::fail("Cannot read " + path.string() + ": " + error);
    if (named_like_calendar(path))
        return tessaline::fail(path.filename().string() + " is not a valid iCalendar file (it does not begin with BEGIN:VCALENDAR)");
    return tessaline::fail(path.filename().string() + " is not a valid MBOX file (it does not begin with a \"From \" line)");
}

namespace {
void flatten_into(const std::vector<Folder>& folders, std::vector<const Folder*>& out) {
    for (const Folder& folder : folders) {
        out.push_back(&folder);
        flatten_into(folder.sub_folders, out);
    }
}
}  // namespace

std::vector<const Folder*> flatten_folders(const std::vector<Folder>& roots) {
    std::vector<const Folder*> out;
    flatten_into(roots, out);
    return out;
}

// Each call flattens the whole tree and searches it in order, so the first match in depth-first
// order wins.
const Folder* find_folder(const std::vector<Folder>& roots, std::string_view id) {
    for (const Folder* folder : flatten_folders(roots)) {
        if (folder->id == id) return folder;
    }
    return nullptr;
}

namespace {
// Stops at the first folder whose count fails. content_count values already set on earlier folders
// are kept.
Result<std::int64_t> count_tree(Source& source, std::vector<Folder>& folders) {
    std::int64_t total = 0;
    for (Folder& folder : folders) {
        auto count = source.count_items(folder);
        if (!count) return count;
        folder.content_count = *count;
        total += *count;
        auto below = count_tree(source, folder.sub_folders);
        if (!below) return below;
        total += *below;
    }
    return total;
}
}  // namespace

Result<std::int64_t> count_all(Source& source) { return count_tree(source, source.folders()); }

}  // namespace vanta
