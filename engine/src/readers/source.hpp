#pragma once
// Reading an input file. A source streams its items one at a time to a callback, so a mailbox of
// several GiB never sits in memory; only the current item does.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "model/model.hpp"
#include "model/read_options.hpp"

namespace vanta {

using tessaline::Result;

// The sink returns false to stop the read early.
using ItemSink = std::function<bool(Item&&)>;

// An item found but not yet decoded. `decode` may run on another thread, once; it reports the
// item's problems through the options it is given, not those of the read.
struct PendingItem {
    std::uint64_t size = 0;  // bytes of the item in its source
    std::function<Item(const ReadOptions&)> decode;
};
using PendingSink = std::function<bool(PendingItem&&)>;

class Source {
public:
    virtual ~Source() = default;

    virtual SourceKind kind() const = 0;
    // "MBOX" or "ICS"; with the mbox variant found ("mboxo", "mboxcl2", ...) for the explore reply.
    virtual std::string format_name() const = 0;
    virtual std::string variant() const = 0;

    // The folder tree; counts are filled in by count_items().
    virtual std::vector<Folder>& folders() = 0;
    // Counts the items of one folder without decoding them (a fast scan).
    virtual Result<std::int64_t> count_items(const Folder& folder) = 0;
    // Reads the items of one folder in file order.
    virtual Result<void> read_items(const Folder& folder, const ReadOptions& options, const ItemSink& sink) = 0;
    // Like read_items, with each item's decoding left to the caller. A source that cannot split
    // the two hands items already decoded.
    virtual Result<void> read_pending(const Folder& folder, const ReadOptions& options, const PendingSink& sink);
    // Reads one item by its id, without walking the items before it where the format allows.
    virtual Result<Item> read_item(std::string_view item_id, const ReadOptions& options) = 0;
};

// Opens a calendar or mailbox file, telling the kind from its content (the name only decides
// what the error says when the content is neither).
Result<std::unique_ptr<Source>> open_source(const std::filesystem::path& path);

// Depth-first list of every folder of a tree, parents before their children.
std::vector<const Folder*> flatten_folders(const std::vector<Folder>& roots);
const Folder* find_folder(const std::vector<Folder>& roots, std::string_view id);

// Counts every folder of the source, filling content_count; returns the sum.
Result<std::int64_t> count_all(Source& source);

}  // namespace vanta
