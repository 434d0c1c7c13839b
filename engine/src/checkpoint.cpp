/*
 * Saves, finds, loads and removes a run's resume checkpoint: a version-1 JSON object recording
 * where a run stopped (folder index, cursor, counts, writer state). save_checkpoint writes it
 * through write_file_atomically. load_checkpoint reads it back and yields nothing for any file it
 * cannot use. find_checkpoint tries the run's own file before the input's other checkpoint
 * locations.
 */
#include "checkpoint.hpp"

#include <fstream>
#include <iterator>

#include "common/atomic_file.hpp"
#include "common/data_folder.hpp"
#include "common/json.hpp"
#include "common/json_parse.hpp"
#include "output.hpp"
#include "run_log.hpp"

namespace vanta {
namespace fs = std::filesystem;

// The journal path is the checkpoint path with ".created" added, so run.json becomes
// run.json.created.
fs::path created_journal_path(const fs::path& checkpoint) {
    fs::path journal = checkpoint;
    journal += ".created";
    return journal;
}

// The run's own file is taken as it is. The input's checkpoint and the legacy one are taken only
// when key.owns accepts them. from is left naming the file used, or run_file when none is found.
std::optional<Checkpoint> find_checkpoint(const fs::path& run_file, const std::string& input, const RunKey& key, fs::path& from) {
    from = run_file;
    if (auto saved = load_checkpoint(from)) return saved;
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

tessaline::Result<void> save_checkpoint(const fs::path& path, const Checkpoint& c) {
    Json record{{"version", 1},
                {"input", c.input},
                {"format", c.format},
                {"output_directory", c.output_directory},
                {"message_id", c.message_id},
                {"output_root", c.output_root},
                {"attachments_root", c.attachments_root},
                {"folder_index", c.folder_index},
                {"cursor", c.cursor},
                {"folder_written", c.folder_written},
                {"total_written", c.total_written},
                {"processed", c.processed},
                {"writer_state", c.writer_state}};
    // created_size is written only when set, and load reads it only when present.
    if (c.created_size) record["created_size"] = *c.created_size;
    // A trailing newline ends the text. A failed write comes back with its reason behind a fixed
    // prefix.
    if (auto written = tessaline::write_file_atomically(path, dump(record) + "\n"); !written) {
        return tessaline::fail("The checkpoint was not saved: " + written.error());
    }
    return {};
}

std::optional<Checkpoint> load_checkpoint(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Text that does not parse gives a discarded value, which is not an object and so returns
    // nullopt below.
    Json record = tessaline::parse_json_or_discarded(text);
    if (!record.is_object() || record.value("version", 0) != 1) return std::nullopt;
    // Every field but created_size is required: a missing key or a wrong type makes at() or get()
    // throw, and the catch below turns that into nullopt.
    try {
        Checkpoint c;
        c.input = record.at("input").get<std::string>();
        c.format = record.at("format").get<std::string>();
        c.output_directory = record.at("output_directory").get<std::string>();
        c.message_id = record.at("message_id").get<std::string>();
        c.output_root = record.at("output_root").get<std::string>();
        c.attachments_root = record.at("attachments_root").get<std::string>();
        c.folder_index = record.at("folder_index").get<std::size_t>();
        c.cursor = record.at("cursor").get<std::uint64_t>();
        c.folder_written = record.at("folder_written").get<std::size_t>();
        c.total_written = record.at("total_written").get<std::size_t>();
        c.processed = record.at("processed").get<long long>();
        c.writer_state = record.at("writer_state").get<std::string>();
        if (record.contains("created_size")) c.created_size = record.at("created_size").get<std::uint64_t>();
        return c;
    } catch (const Json::exception&) {
        return std::nullopt;  // a checkpoint from another version: start afresh
    }
}

void remove_checkpoint(const fs::path& path) {
    std::error_code ec;
    // The error code is dropped, so removing a file that is not there is not an error.
    fs::remove(path, ec);
}

}  // namespace vanta
