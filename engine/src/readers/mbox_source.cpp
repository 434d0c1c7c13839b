/*
 * Opens an mbox file as a Source whose root folder "0" is the file itself, with sub-folders taken
 * from any ".sbd" directory beside it, walked recursively into ids such as "0.1" and "0.1.2". The
 * source keeps only the variant found when it opens and the folder tree. Each count or read opens
 * a fresh MboxScanner on the folder's location, so calls share no scanner position. An item's id
 * is "<folder id>:<byte offset of the message>", which read_item splits to seek straight to it. An
 * item's resume_cursor is the message's end offset, so a later read_items or read_pending can seek
 * past it.
 */
#include "readers/mbox_source.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "mime/message.hpp"
#include "readers/mbox_scanner.hpp"

namespace vanta {
namespace fs = std::filesystem;

namespace {

// Strips the first extension in the list that ends the name, but only when something is left
// before it: "Archive.mbox" gives "Archive", while ".mbox" and "Inbox" stay as they are.
std::string folder_name_of(const fs::path& file) {
    std::string name = file.filename().string();
    for (const char* ext : {".mbox", ".mbx", ".mb", ".mailbox"}) {
        std::string e = ext;
        if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) return name.substr(0, name.size() - e.size());
    }
    return name;
}

// Decides which entries of a ".sbd" directory become sub-folders. Links and anything that is not a
// regular file are rejected, as are hidden names and the listed side-file suffixes. Any other file
// must open as an mbox scan.
bool may_be_mbox(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return false;
    std::string name = file.filename().string();
    if (name.empty() || name[0] == '.') return false;
    for (const char* skip : {".msf", ".dat", ".json", ".sqlite", ".html", ".log"}) {
        std::string s = skip;
        if (name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) return false;
    }
    // An empty file is taken without a probe, since a scan of it has no "From " line to find.
    if (fs::file_size(file, ec) == 0) return true;
    MboxScanner probe;
    return probe.open(file).ok();
}

// The ".sbd" folder of a mailbox file: "Inbox" -> "Inbox.sbd"; "Archive.mbox" -> "Archive.mbox.sbd"
// or "Archive.sbd".
std::optional<fs::path> children_dir(const fs::path& file) {
    std::error_code ec;
    fs::path beside = file;
    beside += ".sbd";
    if (fs::is_directory(fs::symlink_status(beside, ec))) return beside;
    fs::path stem = file.parent_path() / (folder_name_of(file) + ".sbd");
    if (stem != beside && fs::is_directory(fs::symlink_status(stem, ec))) return stem;
    return std::nullopt;
}

// No depth limit: a tree is as deep as the system's paths allow, and links are never followed
// (symlink_status), so the walk ends; each level costs one small frame.
void add_children(Folder& parent, const fs::path& file) {
    // A directory that cannot be listed gives no sub-folders rather than an error.
    auto dir = children_dir(file);
    if (!dir) return;
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(*dir, ec)) {
        if (may_be_mbox(entry.path())) files.push_back(entry.path());
    }
    // Directory order is unspecified, so sorting keeps the numbered child ids the same from one
    // open to the next. read_item depends on this to find a folder again by its id.
    std::sort(files.begin(), files.end());
    int n = 0;
    for (const fs::path& child_file : files) {
        Folder child;
        // Children are numbered from 1 in sorted order: the third mailbox under folder "0.1" gets
        // id "0.1.3".
        child.id = parent.id + "." + std::to_string(++n);
        child.display_name = folder_name_of(child_file);
        child.location = child_file.string();
        // The child's own sub-tree is filled before it is moved into the parent, so it goes in
        // complete.
        add_children(child, child_file);
        parent.sub_folders.push_back(std::move(child));
    }
}

class MboxSource final : public Source {
public:
    // The scanner is used here only to check that the root is an mbox and to learn its variant.
    // Sub-folder files were already probed by may_be_mbox.
    Result<void> open(const fs::path& path) {
        MboxScanner scanner;
        if (auto opened = scanner.open(path); !opened) return opened;
        variant_ = scanner.variant();
        Folder root;
        root.id = "0";
        root.display_name = folder_name_of(path);
        root.location = path.string();
        add_children(root, path);
        folders_.push_back(std::move(root));
        return {};
    }

    SourceKind kind() const override { return SourceKind::Mailbox; }
    std::string format_name() const override { return "MBOX"; }
    std::string variant() const override { return mbox_variant_name(variant_); }
    std::vector<Folder>& folders() override { return folders_; }

    // A scan error after some messages fails the whole count rather than returning a partial
    // number.
    Result<std::int64_t> count_items(const Folder& folder) override {
        MboxScanner scanner;
        if (auto opened = scanner.open(folder.location); !opened) return tessaline::fail(folder.display_name + ": " + opened.error());
        MboxMessage message;
        std::int64_t count = 0;
        while (scanner.next(message, false)) ++count;
        if (scanner.error()) return tessaline::fail(*scanner.error());
        return count;
    }

    Result<void> read_items(const Folder& folder, const ReadOptions& options, const ItemSink& sink) override {
        MboxScanner scanner;
        if (auto opened = scanner.open(folder.location); !opened) return tessaline::fail(folder.display_name + ": " + opened.error());
        // Zero means from the start of the file. A positive cursor is a resume_cursor from an
        // earlier item, that is, the end of the last message handled.
        if (options.start_cursor > 0) {
            if (auto moved = scanner.seek(options.start_cursor); !moved) return tessaline::fail("Cannot resume: " + moved.error());
        }
        MboxMessage message;
        while (scanner.next(message, true)) {
            Item item = to_item(folder, message, options);
            // A sink that returns false ends the read with success, and the scanner's error is not
            // checked.
            if (!sink(std::move(item))) return {};
        }
        if (scanner.error()) return tessaline::fail(*scanner.error());
        return {};
    }

    // The scan alone: the MIME parse is the decoding's.
    Result<void> read_pending(const Folder& folder, const ReadOptions& options, const PendingSink& sink) override {
        MboxScanner scanner;
        if (auto opened = scanner.open(folder.location); !opened) return tessaline::fail(folder.display_name + ": " + opened.error());
        if (options.start_cursor > 0) {
            if (auto moved = scanner.seek(options.start_cursor); !moved) return tessaline::fail("Cannot resume: " + moved.error());
        }
        // The scanner grows its message line by line; a small message handed on is a copy of its
        // exact size and the scanner's buffer is used again, a large one is handed on itself so
        // that it is never held twice.
        constexpr std::size_t kCopiedUpTo = 1 << 20;
        // Example: a 200 KiB message is copied and scratch keeps its buffer for the next message,
        // while a 5 MiB message is moved into the shared pointer.
        MboxMessage scratch;
        while (scanner.next(scratch, true)) {
            auto message = scratch.bytes.size() <= kCopiedUpTo ? std::make_shared<MboxMessage>(scratch)
                                                                : std::make_shared<MboxMessage>(std::move(scratch));
            // Whenever scratch's buffer has grown past the 1 MiB limit, it is replaced, so a
            // buffer that size is not kept between messages.
            if (scratch.bytes.capacity() > kCopiedUpTo) scratch = MboxMessage{};
            std::uint64_t size = message->size;
            // The closure holds `this` and `folder` by reference, so the source and the folder
            // must outlive every decode call. The message is shared, so it lives as long as the
            // closure does.
            if (!sink(PendingItem{size, [this, &folder, message](const ReadOptions& decode) { return to_item(folder, *message, decode); }}))
                return {};
        }
        if (scanner.error()) return tessaline::fail(*scanner.error());
        return {};
    }

    Result<Item> read_item(std::string_view item_id, const ReadOptions& options) override {
        // Folder ids hold only digits and dots, so the last colon separates them from the offset:
        // "0.2:4096" gives folder "0.2" and offset 4096.
        std::size_t colon = item_id.rfind(':');
        if (colon == std::string_view::npos) return tessaline::fail("Message not found: " + std::string(item_id));
        const Folder* folder = find_folder(folders_, item_id.substr(0, colon));
        std::uint64_t offset = 0;
        std::string_view digits = item_id.substr(colon + 1);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
        // Trailing characters, a non-number or an offset too large for 64 bits all give the same
        // "not found" as an unknown folder.
        if (folder == nullptr || error != std::errc() || end != digits.data() + digits.size()) {
            return tessaline::fail("Message not found: " + std::string(item_id));
        }
        MboxScanner scanner;
        if (auto opened = scanner.open(folder->location); !opened) return tessaline::fail(opened.error());
        if (auto moved = scanner.seek(offset); !moved) return tessaline::fail("Message not found: " + std::string(item_id));
        MboxMessage message;
        // The seek succeeded but no message starts there, for example at the end of the file.
        if (!scanner.next(message, true)) {
            if (scanner.error()) return tessaline::fail(*scanner.error());
            return tessaline::fail("Message not found: " + std::string(item_id));
        }
        return to_item(*folder, message, options);
    }

private:
    // The message is taken by non-const reference because a raw read moves its bytes and From line
    // out. A second call on the same message with raw set would find them already moved out.
    Item to_item(const Folder& folder, MboxMessage& message, const ReadOptions& options) const {
        Item item;
        item.id = folder.id + ":" + std::to_string(message.offset);
        item.folder_id = folder.id;
        item.resume_cursor = message.end;
        read_message(message.bytes, options, item);
        // Set after read_message, so the item always carries the message's byte count in the
        // source, whatever read_message writes.
        item.size = message.size;
        if (options.raw) {
            item.raw = std::move(message.bytes);
            item.from_line = std::move(message.from_line);
        }
        return item;
    }

    MboxVariant variant_ = MboxVariant::Mboxo;
    std::vector<Folder> folders_;
};

}  // namespace

// Returns the source upcast to the base type, or the error from opening the root file.
Result<std::unique_ptr<Source>> open_mbox(const fs::path& path) {
    auto source = std::make_unique<MboxSource>();
    if (auto opened = source->open(path); !opened) return tessaline::fail(opened.error());
    return std::unique_ptr<Source>(std::move(source));
}

}  // namespace vanta
