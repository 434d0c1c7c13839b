#include "engine_runs/checkpoint_queries.hpp"

#include <sys/stat.h>

#include <optional>

#include "common/atomic_file.hpp"
#include "common/json_parse.hpp"
#include "common/utf8.hpp"
#include "engine_runs/convert_run.hpp"
#include "engine_runs/output_parsing.hpp"
#include "platform/paths.hpp"

namespace tessaline::engine_runs {
namespace fs = std::filesystem;

namespace {

bool something_at(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// A checkpoint from before they were keyed by the whole path counts only when it was written for
// this very input: another input of the same stem may have left it.
// Only a regular file is read, without blocking: a FIFO or a folder there is no checkpoint.
bool legacy_checkpoint_is_for(const fs::path& path, std::string_view input) {
    auto text = read_regular_file(path);
    if (!text || !*text) return false;
    Json saved = parse_json_or_discarded(**text);
    return saved.is_object() && saved.value("input", std::string()) == platform::checkpoint_input_key(input);
}

}  // namespace

Result<Json> resume_available(std::string_view pst_file_path) {
    auto stem = platform::file_stem(pst_file_path);
    if (!stem || !is_valid_utf8(*stem)) return fail("Invalid PST file path");
    for (const fs::path& path : platform::checkpoints_of(pst_file_path)) {
        if (something_at(path)) return Json(path.string());
    }
    // Kept per input by an older version.
    if (fs::path path = platform::input_checkpoint_file(pst_file_path); something_at(path)) return Json(path.string());
    fs::path legacy = platform::legacy_checkpoint_file(pst_file_path);
    if (something_at(legacy) && legacy_checkpoint_is_for(legacy, pst_file_path)) return Json(legacy.string());
    return Json(nullptr);
}

std::vector<std::string> split_log_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        std::size_t end = (lf > start && text[lf - 1] == '\r') ? lf - 1 : lf;
        lines.emplace_back(text.substr(start, end - start));
        start = lf + 1;
    }
    return lines;
}

Result<std::vector<std::string>> read_newest_log(const fs::path& logs) {
    std::error_code error;
    auto status = fs::status(logs, error);
    if (error || !fs::exists(status)) return std::vector<std::string>();
    fs::directory_iterator it(logs, error);
    if (error) return fail(error.message());
    std::optional<fs::path> newest;
    fs::file_time_type newest_time{};
    for (fs::directory_iterator end; it != end; it.increment(error)) {
        std::error_code entry_error;
        if (!fs::is_regular_file(it->path(), entry_error)) continue;
        auto written = fs::last_write_time(it->path(), entry_error);
        if (entry_error) continue;
        // On equal times the file listed first stays the newest.
        if (!newest || written > newest_time) {
            newest = it->path();
            newest_time = written;
        }
    }
    if (error) return fail(error.message());
    if (!newest) return std::vector<std::string>();

    // Put in its place since it was listed, a FIFO would hold this thread for good.
    auto text = read_regular_file(*newest);
    if (!text) return fail(text.error());
    if (!*text) return fail("cannot open " + newest->string());
    if (!is_valid_utf8(**text)) return fail("stream did not contain valid UTF-8");
    return split_log_lines(**text);
}

Result<commands::Reply> pst_resume_available(const commands::Invocation& invocation) {
    auto reply = resume_available(invocation.text("pstFilePath"));
    if (!reply) return fail(reply.error());
    return commands::Reply(*reply);
}

Result<commands::Reply> pst_read_logs(const commands::Invocation&) {
    auto lines = read_newest_log(platform::logs_dir());
    if (!lines) return fail(lines.error());
    return commands::Reply(Json(*lines));
}

}  // namespace tessaline::engine_runs
