#pragma once
// A folder's item bodies stay in the host while the page lists the folder: the page is handed
// each item without its "Body" and asks for one body when the item is opened. A folder of
// 100,000 items is some 840 MB of bodies, which the page parsed whole before it could list one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/arguments.hpp"
#include "commands/reply.hpp"
#include "platform/process.hpp"
#include "runtime/task.hpp"

namespace tessaline::engine_runs {

// A record's text parted at its top-level "Body" member: `head` is the record without it (the
// comma beside it gone too), `body` the member's string value as JSON text, quotes included.
// `text` must be one valid JSON value; one that is no object, or has no string "Body", comes
// back whole as `head` with an empty `body`.
struct ItemParts {
    std::string head;
    std::string_view body;
};
ItemParts split_body(std::string_view text);

// The bodies of one run's items by their place in its item order (an empty text: no body). They
// are written to an unnamed file of the private folder, which the shelf holds open (the bytes
// leave with it): a large folder's bodies are hundreds of MB that the host's memory need not hold,
// and copied into fresh memory they cost the relay more than its own reading. Without a file, or
// once a write fails, they stay in memory.
class BodyShelf {
public:
    BodyShelf();
    void put(std::size_t index, std::string_view body);
    // The body's JSON text; an empty text when the item had none; nothing when no such item came
    // (or the file could not be read).
    std::optional<std::string> get(std::size_t index) const;

private:
    struct Place {
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
    };
    bool write_waiting();  // under the lock

    mutable std::mutex mutex_;
    platform::UniqueFd file_;
    bool writable_;
    std::uint64_t written_ = 0;  // bytes in the file; the waiting ones follow them
    std::string waiting_;
    std::vector<Place> places_;
};

// The shelves of the latest runs, by run identifier: the page lists one folder at a time, and a
// shelf goes once a few newer runs have started.
std::shared_ptr<BodyShelf> open_shelf(const std::string& run_id);
std::shared_ptr<BodyShelf> find_shelf(const std::string& run_id);

// pst_item_body {extractionId, index}: {"Body": <text>} of the item, {} for an item without one.
Result<commands::Reply> item_body(const std::string& run_id, std::int32_t index);
runtime::Task<Result<commands::Reply>> pst_item_body(commands::Invocation invocation);

}  // namespace tessaline::engine_runs
