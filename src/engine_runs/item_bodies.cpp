/*
 * Separates the "Body" member from an item's JSON text and keeps bodies per run, so they can be
 * fetched by index later. split_body scans only top-level members with a light scanner instead of
 * parsing the whole item. A BodyShelf appends bodies to an unnamed file, gathering about 1 MiB in
 * memory before each write, and records where each index's bytes lie. Shelves are registered by
 * run id, and only the two newest are kept. item_body looks one up and wraps the stored body back
 * as {"Body":...}.
 */
#include "engine_runs/item_bodies.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

#include "platform/paths.hpp"

namespace tessaline::engine_runs {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t i) {
    while (i < text.size() && is_space(text[i])) ++i;
    return i;
}

// From the opening quote at `i`: the index after the closing one. Bodies are long: the quotes
// are found with memchr and only the backslashes before one are counted.
std::size_t string_end(std::string_view text, std::size_t i) {
    const char* data = text.data();
    std::size_t at = i + 1;
    for (;;) {
        const void* found = std::memchr(data + at, '"', text.size() - at);
        // An unterminated string runs to the end of the text.
        if (found == nullptr) return text.size();
        std::size_t quote = static_cast<const char*>(found) - data;
        std::size_t backslashes = 0;
        while (quote - backslashes > i + 1 && data[quote - backslashes - 1] == '\\') ++backslashes;
        if (backslashes % 2 == 0) return quote + 1;
        at = quote + 1;
    }
}

// From the first character of a value at `i`: the index after it.
std::size_t value_end(std::string_view text, std::size_t i) {
    if (i >= text.size()) return i;
    if (text[i] == '"') return string_end(text, i);
    if (text[i] != '{' && text[i] != '[') {
        while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !is_space(text[i])) ++i;
        return i;
    }
    // Strings are skipped whole, so brackets inside them do not change the depth, and an
    // unbalanced value runs to the end of the text.
    int depth = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '"') {
            i = string_end(text, i);
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return i + 1;
        ++i;
    }
    return i;
}

}  // namespace

ItemParts split_body(std::string_view text) {
    std::size_t i = skip_space(text, 0);
    // Text that is not an object comes back whole as the head with no body.
    if (i >= text.size() || text[i] != '{') return {std::string(text), {}};
    i = skip_space(text, i + 1);
    std::size_t member_start = i;  // the member's first character
    std::size_t comma_before = std::string_view::npos;
    while (i < text.size() && text[i] == '"') {
        std::size_t key_end = string_end(text, i);
        std::string_view key = text.substr(i, key_end - i);
        std::size_t value = skip_space(text, key_end);
        value = skip_space(text, value + 1);  // past the colon
        std::size_t end = value_end(text, value);
        // The key is compared with its quotes, and only a string Body is taken; a Body of null or
        // a number stays in the head. The body returned keeps its quotes and escapes.
        if (key == "\"Body\"" && text[value] == '"') {
            std::size_t after = skip_space(text, end);
            std::string head;
            head.reserve(text.size() - (end - member_start));
            if (after < text.size() && text[after] == ',') {
                // the comma after it goes: "{A,Body,C}" -> "{A,C}", "{Body,C}" -> "{C}"
                head.append(text.substr(0, member_start));
                head.append(text.substr(skip_space(text, after + 1)));
            } else if (comma_before != std::string_view::npos) {
                // the last member: the comma before it goes
                head.append(text.substr(0, comma_before));
                head.append(text.substr(after));
            } else {
                // The only member: {"Body":"x"} becomes {}.
                head.append(text.substr(0, member_start));
                head.append(text.substr(after));
            }
            return {std::move(head), text.substr(value, end - value)};
        }
        i = skip_space(text, end);
        if (i >= text.size() || text[i] != ',') break;
        // Remembered so that a Body found as the last member can take this comma with it.
        comma_before = i;
        i = skip_space(text, i + 1);
        member_start = i;
    }
    return {std::string(text), {}};
}

namespace {

// Bodies are written a few at a time, not one write each.
constexpr std::size_t kWriteEvery = 1 << 20;

platform::UniqueFd unnamed_file() {
    if (auto folder = platform::private_temp_dir()) {
        int fd = ::open(folder->c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return platform::UniqueFd(fd);
    }
    // If both fail, the descriptor is not valid and the shelf keeps every body in memory.
    return platform::UniqueFd(::memfd_create("tessaline-bodies", MFD_CLOEXEC));
}

}  // namespace

BodyShelf::BodyShelf() : file_(unnamed_file()), writable_(file_.valid()) {}

bool BodyShelf::write_waiting() {
    // Once a write has failed or no file exists, bodies only accumulate in waiting_.
    if (!writable_) return false;
    std::size_t done = 0;
    while (done < waiting_.size()) {
        // Loops because pwrite may take only part, writing at the end of what the file already
        // holds.
        ssize_t n = ::pwrite(file_.get(), waiting_.data() + done, waiting_.size() - done, static_cast<off_t>(written_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // what did go stays in the file; the rest, and all after it, in memory
            written_ += done;
            waiting_.erase(0, done);
            writable_ = false;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    written_ += done;
    waiting_.clear();
    return true;
}

void BodyShelf::put(std::size_t index, std::string_view body) {
    std::lock_guard lock(mutex_);
    if (places_.size() <= index) places_.resize(index + 1);
    // The offset is counted over file and buffer together: with 1048576 bytes written and 200
    // waiting, a 50-byte body gets offset 1048776. A repeated index points to the newest copy.
    places_[index] = {written_ + waiting_.size(), body.size()};
    waiting_.append(body);
    if (waiting_.size() >= kWriteEvery) write_waiting();
}

std::optional<std::string> BodyShelf::get(std::size_t index) const {
    std::lock_guard lock(mutex_);
    if (index >= places_.size()) return std::nullopt;
    const Place place = places_[index];
    std::string body(place.size, '\0');
    std::size_t done = 0;
    // the part in the file, then the part still waiting
    while (place.offset + done < written_ && done < place.size) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(place.size - done, written_ - place.offset - done));
        ssize_t n = ::pread(file_.get(), body.data() + done, want, static_cast<off_t>(place.offset + done));
        if (n < 0 && errno == EINTR) continue;
        // A failed or empty read reports the body as not held.
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    if (done < place.size) waiting_.copy(body.data() + done, place.size - done, place.offset + done - written_);
    return body;
}

namespace {

// The newest last. Two: the list shown and a newer load that is to replace it.
constexpr std::size_t kShelvesKept = 2;

struct Shelves {
    std::mutex mutex;
    std::deque<std::pair<std::string, std::shared_ptr<BodyShelf>>> runs;
};

Shelves& shelves() {
    // Never deleted, so calls made while the program exits still find it.
    static auto* all = new Shelves;
    return *all;
}

}  // namespace

std::shared_ptr<BodyShelf> open_shelf(const std::string& run_id) {
    auto shelf = std::make_shared<BodyShelf>();
    std::lock_guard lock(shelves().mutex);
    auto& runs = shelves().runs;
    // A run id opened again replaces its old shelf. A third run pushes out the oldest, whose
    // bodies then answer "no longer held", though a holder of the pointer can still use that
    // shelf.
    std::erase_if(runs, [&](const auto& run) { return run.first == run_id; });
    runs.emplace_back(run_id, shelf);
    while (runs.size() > kShelvesKept) runs.pop_front();
    return shelf;
}

std::shared_ptr<BodyShelf> find_shelf(const std::string& run_id) {
    std::lock_guard lock(shelves().mutex);
    for (const auto& run : shelves().runs) {
        if (run.first == run_id) return run.second;
    }
    return nullptr;
}

Result<commands::Reply> item_body(const std::string& run_id, std::int32_t index) {
    auto shelf = find_shelf(run_id);
    // A negative index or an unknown run id is treated like a dropped shelf.
    std::optional<std::string> body = shelf && index >= 0 ? shelf->get(static_cast<std::size_t>(index)) : std::nullopt;
    if (!body) return fail("The message's content is no longer held: open the folder again");
    // A body stored with zero length answers with an empty object.
    if (body->empty()) return commands::Reply(Json::object());
    // The body is still quoted JSON text, so this gives a valid object.
    return commands::Reply::from_text("{\"Body\":" + *body + "}");
}

runtime::Task<Result<commands::Reply>> pst_item_body(commands::Invocation invocation) {
    co_return item_body(invocation.text("extractionId"), invocation.i32("index"));
}

}  // namespace tessaline::engine_runs
