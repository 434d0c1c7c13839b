#pragma once
// The checkpoint of a conversion: how far it got, so that "--resume true" takes up the work there.
// Written by the base's atomic writer, so a run killed at any moment leaves either the old
// checkpoint or the new one, never half of one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace vanta {

struct Checkpoint {
    std::string input;               // the input file, absolute
    std::string format;              // upper case
    std::string output_directory;    // as given
    std::string message_id;          // "all" or one item
    std::string output_root;         // where this run's files go
    std::string attachments_root;    // where attachments saved separately go
    std::size_t folder_index = 0;    // position in the run's folder list
    std::uint64_t cursor = 0;        // where the next item of that folder starts
    std::size_t folder_written = 0;  // items written in that folder
    std::size_t total_written = 0;
    // Of those, the items in files that have their own names (the rest are in a file still being
    // written under a hidden name): what a stopped run reports.
    std::size_t total_placed = 0;
    long long processed = 0;   // items looked at, written or not
    std::string writer_state;  // the writer's own JSON
    // How much of the journal of created files the checkpoint covers; none in a checkpoint of an
    // older version.
    std::optional<std::uint64_t> created_size;
    // The file the cursor is in (that of the folder at folder_index) as it was when the checkpoint
    // was saved, so that a resume can tell whether it still is that file. None in a checkpoint of
    // an older version.
    struct Source {
        std::string file;
        std::uint64_t size = 0;
        std::int64_t mtime_ns = 0;
        std::string digest;  // prefix_digest(file, cursor)
    };
    std::optional<Source> source;
};

// A digest of the bytes of `file` before `end`: the 64 KiB just before it and 4 KiB at up to 1024
// points spread over the rest, so that a file rewritten, compacted or cut before the cursor shows,
// at a cost that does not grow with the file. Empty when the file cannot be read that far.
std::string prefix_digest(const std::filesystem::path& file, std::uint64_t end);

// The source record of `file` with the cursor at `cursor`, or none when it cannot be looked at.
std::optional<Checkpoint::Source> describe_source(const std::filesystem::path& file, std::uint64_t cursor);

// The journal of files created by the run that the checkpoint belongs to.
std::filesystem::path created_journal_path(const std::filesystem::path& checkpoint);

// What a checkpoint belongs to: one input into one format and folder, of every item or of one.
struct RunKey {
    std::string input;  // platform::checkpoint_input_key of the input
    std::string format;
    std::string output_directory;
    std::string message_id;
    bool owns(const Checkpoint& c) const {
        return c.input == input && c.format == format && c.output_directory == output_directory && c.message_id == message_id;
    }
};

// The checkpoint a stopped run left, if any: the file at `run_file`, or one that an older version
// kept per input (platform::input_checkpoint_file, legacy_checkpoint_file) when it was written for
// this very run. `from` is set to the file it came from.
// A checkpoint at `run_file` that is not whole sets `damaged`.
std::optional<Checkpoint> find_checkpoint(const std::filesystem::path& run_file, const std::string& input, const RunKey& key,
                                          std::filesystem::path& from, std::string* damaged = nullptr);

// The checkpoint is sealed with a digest of its own text: one edited or damaged by hand does not
// load.
tessaline::Result<void> save_checkpoint(const std::filesystem::path& path, const Checkpoint& checkpoint);
// Nothing when there is no checkpoint at `path` or it is not whole (`damaged` then tells why).
std::optional<Checkpoint> load_checkpoint(const std::filesystem::path& path, std::string* damaged = nullptr);
void remove_checkpoint(const std::filesystem::path& path);

}  // namespace vanta
