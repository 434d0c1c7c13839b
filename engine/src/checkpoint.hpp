#pragma once
// The checkpoint of a conversion: how far it got, so that "--resume true" takes up the work there.
// Written as a whole new file and renamed over the old one, so a run killed at any moment leaves
// either the old checkpoint or the new one, never half of one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace vanta {

struct Checkpoint {
    std::string input;             // the input file, absolute
    std::string format;            // upper case
    std::string output_directory;  // as given
    std::string message_id;        // "all" or one item
    std::string output_root;       // where this run's files go
    std::string attachments_root;  // where attachments saved separately go
    std::size_t folder_index = 0;  // position in the run's folder list
    std::uint64_t cursor = 0;      // where the next item of that folder starts
    std::size_t folder_written = 0;  // items written in that folder
    std::size_t total_written = 0;
    long long processed = 0;       // items looked at, written or not
    std::string writer_state;      // the writer's own JSON
};

// <data>/checkpoints/<stem of input>_checkpoint.json ("unknown" when the path has no stem).
std::filesystem::path checkpoint_path(const std::string& input);

tessaline::Result<void> save_checkpoint(const std::filesystem::path& path, const Checkpoint& checkpoint);
std::optional<Checkpoint> load_checkpoint(const std::filesystem::path& path);
void remove_checkpoint(const std::filesystem::path& path);

}  // namespace vanta
