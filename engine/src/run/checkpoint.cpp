/*
 * Saves, loads and finds the checkpoints that let a stopped run resume. save_checkpoint builds a
 * JSON record, seals it with a 64-bit FNV-1a hash of its own text and writes it atomically.
 * load_checkpoint reverses this, checking version, seal and the kind of every field, and reports
 * through `damaged` why a record was refused. find_checkpoint prefers the run's own file and falls
 * back to per-input files only when the RunKey owns them. describe_source and prefix_digest record
 * the input file's size, time and sampled content, so a resume can tell whether the file changed
 * before the cursor.
 */
#include "run/checkpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "common/atomic_file.hpp"
#include "common/data_folder.hpp"
#include "common/json.hpp"
#include "common/json_parse.hpp"
#include "run/output.hpp"
#include "run/run_log.hpp"

namespace vanta {
namespace fs = std::filesystem;

fs::path created_journal_path(const fs::path& checkpoint) {
    fs::path journal = checkpoint;
    journal += ".created";
    return journal;
}

// `from` always names the file the answer came from, and is reset to run_file when nothing is
// found.
std::optional<Checkpoint> find_checkpoint(const fs::path& run_file, const std::string& input, const RunKey& key, fs::path& from,
                                          std::string* damaged) {
    from = run_file;
    if (auto saved = load_checkpoint(from, damaged)) return saved;
    // A damaged run file stops the search, so an older checkpoint does not silently take its
    // place. With no `damaged` pointer given, the search goes on to the older files. Their own
    // damage is never reported.
    if (damaged && !damaged->empty()) return std::nullopt;
    for (const fs::path& older : {tessaline::platform::input_checkpoint_file(input), tessaline::platform::legacy_checkpoint_file(input)}) {
        auto saved = load_checkpoint(older);
        if (saved && key.owns(*saved)) {
            from = older;
            return saved;
        }
    }
    from = run_file;
    return std::nullopt;
}

namespace {

std::uint64_t fnv(std::string_view bytes, std::uint64_t hash = 1469598103934665603ULL) {
    for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ULL;
    return hash;
}

std::string hex(std::uint64_t value) {
    char digits[17];
    // Sixteen hex digits plus the terminating zero fill the 17 bytes exactly.
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
    return digits;
}

// A checkpoint is a few paths and counts; anything much larger is not one.
constexpr std::uint64_t kCheckpointLimit = 16u << 20;

// The seal of a record: the digest of its text without the seal.
std::string seal_of(Json record) {
    // The record is taken by value, so removing the seal does not touch the caller's copy. On save
    // there is no seal yet; on load the stored seal is dropped, so both sides hash the same
    // fields.
    record.erase("seal");
    return hex(fnv(dump(record)));
}

}  // namespace

std::string prefix_digest(const fs::path& file, std::uint64_t end) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    constexpr std::uint64_t kTail = 64 << 10, kSample = 4 << 10, kPoints = 1024;
    // The hash is seeded with the end offset, so the same bytes digested up to a different cursor
    // give a different digest.
    std::uint64_t hash = fnv(std::to_string(end));
    std::string buffer;
    bool ok = true;
    auto take = [&](std::uint64_t at, std::uint64_t length) {
        buffer.resize(static_cast<std::size_t>(length));
        std::size_t done = 0;
        while (done < buffer.size()) {
            ssize_t got = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(at + done));
            // An interrupted read is retried. End of file or any other error leaves the buffer
            // short, which marks the whole digest as failed.
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        if (done != buffer.size()) ok = false;
        hash = fnv(buffer, hash);
    };
    // Up to 64 KiB the whole prefix is the tail and is hashed in full. For end = 10 MiB,
    // tail_start = 10,420,224, and step = tail_start / 1024 = 10,176, so 4 KiB is hashed at
    // offsets 0, 10,176, 20,352, and so on, about 1024 samples.
    const std::uint64_t tail_start = end > kTail ? end - kTail : 0;
    if (tail_start > 0) {
        const std::uint64_t step = std::max<std::uint64_t>(kSample, tail_start / kPoints);
        // The last sample is cut at tail_start so that samples never overlap the tail.
        for (std::uint64_t at = 0; at < tail_start && ok; at += step) take(at, std::min(kSample, tail_start - at));
    }
    if (ok) take(tail_start, end - tail_start);
    ::close(fd);
    // A file shorter than `end`, or one that cannot be opened, gives the empty string and never a
    // partial digest.
    return ok ? hex(hash) : std::string();
}

std::optional<Checkpoint::Source> describe_source(const fs::path& file, std::uint64_t cursor) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    Checkpoint::Source source;
    source.file = file.string();
    source.size = static_cast<std::uint64_t>(info.st_size);
    // Whole seconds and nanoseconds of the modification time, combined into one nanosecond count.
    source.mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    // The digest may be empty even though a source record is returned.
    source.digest = prefix_digest(file, cursor);
    return source;
}

tessaline::Result<void> save_checkpoint(const fs::path& path, const Checkpoint& c) {
    Json record{{"version", 2},
                {"input", bytes_json(c.input)},
                {"format", c.format},
                {"output_directory", bytes_json(c.output_directory)},
                {"message_id", bytes_json(c.message_id)},
                {"output_root", bytes_json(c.output_root)},
                {"attachments_root", bytes_json(c.attachments_root)},
                {"folder_index", c.folder_index},
                {"cursor", c.cursor},
                {"folder_written", c.folder_written},
                {"total_written", c.total_written},
                {"total_placed", c.total_placed},
                {"processed", c.processed},
                {"writer_state", bytes_json(c.writer_state)}};
    // Optional fields are written only when present, so a loaded record can tell absent from zero.
    if (c.created_size) record["created_size"] = *c.created_size;
    if (c.source) {
        record["source_file"] = bytes_json(c.source->file);
        record["source_size"] = c.source->size;
        record["source_mtime_ns"] = c.source->mtime_ns;
        record["source_digest"] = c.source->digest;
    }
    // The seal is added last and covers every other field.
    record["seal"] = seal_of(record);
    if (auto written = tessaline::write_file_atomically(path, dump(record) + "\n"); !written) {
        return tessaline::fail("The checkpoint was not saved: " + written.error());
    }
    return {};
}

std::optional<Checkpoint> load_checkpoint(const fs::path& path, std::string* damaged) {
    auto refuse = [&](const std::string& why) -> std::optional<Checkpoint> {
        if (damaged) *damaged = why;
        return std::nullopt;
    };
    // A FIFO or a folder in its place is refused at once: a read would block, or fail.
    auto read = tessaline::read_regular_file(path, kCheckpointLimit);
    if (!read) return refuse(read.error());
    // Read as "no file there": nothing is returned and `damaged` is left as it was.
    if (!*read) return std::nullopt;
    Json record = tessaline::parse_json_or_discarded(**read);
    if (!record.is_object()) return refuse("it is not readable");
    // A record with no version reads as 0 and is refused.
    const int version = record.value("version", 0);
    // Version 1 records load with no seal check, and their optional fields default when missing.
    if (version != 1 && version != 2) return refuse("it is of another version");
    // A checkpoint of this version carries its seal; one of the version before has none.
    if (version == 2 && (!record.contains("seal") || !record["seal"].is_string() || record["seal"].get<std::string>() != seal_of(record)))
        return refuse("it was changed after it was written");
    // Paths and names are kept as bytes (bytes_json).
    auto bytes = [&](const char* key) {
        auto value = bytes_from_json(record.at(key));
        // Throws, so that one bad field fails the whole load through the handler below.
        if (!value) throw std::invalid_argument(key);
        return *value;
    };
    // Counts and offsets are whole numbers of zero or more: a negative one would wrap around.
    auto number = [&](const char* key) {
        const Json& value = record.at(key);
        // A negative or fractional JSON number is not unsigned and is refused, rather than
        // wrapping into a huge offset.
        if (!value.is_number_unsigned()) throw std::invalid_argument(key);
        return value.get<std::uint64_t>();
    };
    try {
        Checkpoint c;
        c.input = bytes("input");
        // at() on a missing key and get() on a wrong type both throw std::exception subclasses,
        // which are caught below.
        c.format = record.at("format").get<std::string>();
        c.output_directory = bytes("output_directory");
        c.message_id = bytes("message_id");
        c.output_root = bytes("output_root");
        c.attachments_root = bytes("attachments_root");
        c.folder_index = number("folder_index");
        c.cursor = number("cursor");
        c.folder_written = number("folder_written");
        c.total_written = number("total_written");
        // Absent in records written without it, and it then stays 0.
        if (record.contains("total_placed")) c.total_placed = number("total_placed");
        c.processed = static_cast<long long>(number("processed"));
        c.writer_state = bytes("writer_state");
        if (record.contains("created_size")) c.created_size = number("created_size");
        // A source_file field requires all four source fields, or the load fails.
        if (record.contains("source_file")) {
            c.source = Checkpoint::Source{bytes("source_file"), number("source_size"),
                                          record.at("source_mtime_ns").get<std::int64_t>(), record.at("source_digest").get<std::string>()};
        }
        return c;
    } catch (const std::exception&) {
        return refuse("a field is missing or of the wrong kind");
    }
}

// Any error, including a file that does not exist, is ignored.
void remove_checkpoint(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace vanta
