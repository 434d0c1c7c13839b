#include "checkpoint.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/json.hpp"
#include "output.hpp"
#include "platform/paths.hpp"
#include "run_log.hpp"

namespace vanta {
namespace fs = std::filesystem;

fs::path checkpoint_path(const std::string& input) { return tessaline::platform::checkpoint_file(input); }

fs::path created_journal_path(const fs::path& checkpoint) {
    fs::path journal = checkpoint;
    journal += ".created";
    return journal;
}

std::optional<Checkpoint> find_checkpoint(const std::string& input, fs::path& from) {
    from = checkpoint_path(input);
    if (auto saved = load_checkpoint(from)) return saved;
    from = tessaline::platform::legacy_checkpoint_file(input);
    auto saved = load_checkpoint(from);
    if (saved && saved->input == tessaline::platform::checkpoint_input_key(input)) return saved;
    from = checkpoint_path(input);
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
    if (c.created_size) record["created_size"] = *c.created_size;
    std::string text = dump(record) + "\n";
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    fs::path temp = path;
    // One fixed name: a run killed between write and rename leaves a stale file that the next
    // save simply overwrites.
    temp += ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return tessaline::fail("Cannot write the checkpoint " + temp.string() + ": " + std::strerror(errno));
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int error = errno;
            ::close(fd);
            fs::remove(temp, ec);
            return tessaline::fail("Cannot write the checkpoint: " + std::string(std::strerror(error)));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Data first, then the name: after a crash the new name never points at missing data.
    ::fsync(fd);
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int error = errno;
        fs::remove(temp, ec);
        return tessaline::fail("Cannot write the checkpoint: " + std::string(std::strerror(error)));
    }
    int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

std::optional<Checkpoint> load_checkpoint(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json record = Json::parse(text, nullptr, false);
    if (!record.is_object() || record.value("version", 0) != 1) return std::nullopt;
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
    fs::remove(path, ec);
}

}  // namespace vanta
