/*
 * Derives every location host and engine share from the environment: the data folder from APPDATA,
 * XDG_DATA_HOME or the home folder, and checkpoint names from the input's stem plus FNV-1a hashes
 * of the normalised input path and of the run's settings. checkpoint_file builds and
 * checkpoints_of matches the same "<stem>_<hash>_<hash>_checkpoint.json" layout through
 * input_prefix, so a change to one must be made to the other. The single-hash and stem-only names
 * are still produced so that older checkpoints can be found. Nothing here creates folders or
 * files, and only checkpoints_of reads the disk.
 */
#include "common/data_folder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tessaline::platform {
namespace fs = std::filesystem;

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<fs::path> home_dir() {
    // An empty HOME counts as unset, and the password entry of the real user id is used instead.
    if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home);
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return fs::path(entry->pw_dir);
    }
    return std::nullopt;
}

fs::path xdg_data_home() {
    // A relative XDG_DATA_HOME is ignored as the XDG base directory rules require. With no home
    // known at all, "/.local/share" results.
    if (auto data = env("XDG_DATA_HOME"); data && !data->empty() && fs::path(*data).is_absolute()) {
        return fs::path(*data);
    }
    return home_dir().value_or(fs::path("/")) / ".local" / "share";
}

fs::path app_data_dir() {
    // APPDATA wins whenever it is set and non-empty, even on this POSIX build.
    if (auto appdata = env("APPDATA"); appdata && !appdata->empty()) return fs::path(*appdata) / "Quillane";
    return xdg_data_home() / "Quillane";
}

fs::path checkpoints_dir() { return app_data_dir() / "checkpoints"; }

fs::path logs_dir() { return app_data_dir() / "logs"; }

fs::path send_logs_dir() { return app_data_dir() / "send_logs"; }

// When the working folder cannot be read, the path stays relative. Trailing separators are dropped
// but a lone "/" is kept: "a/b/" in "/w" gives "/w/a/b".
std::string checkpoint_input_key(std::string_view input) {
    fs::path path(input);
    std::error_code error;
    if (path.is_relative()) {
        fs::path here = fs::current_path(error);
        if (!error) path = here / path;
    }
    std::string key = path.lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

// Examples: "dir/mail.mbox/" gives "mail", "a/." gives "a", ".bashrc" keeps its leading dot,
// "x.tar.gz" gives "x.tar", and "", "/" or ".." give nothing.
std::optional<std::string> file_stem(std::string_view path) {
    std::string_view rest = path;
    for (;;) {
        while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        std::size_t slash = rest.rfind('/');
        std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        if (name == ".") {
            rest.remove_suffix(1);
            continue;
        }
        if (name.empty() || name == "..") return std::nullopt;
        std::size_t dot = name.rfind('.');
        if (dot == std::string_view::npos || dot == 0) return std::string(name);
        return std::string(name.substr(0, dot));
    }
}

namespace {

// FNV-1a in 16 hex digits: stable across builds and platforms, which std::hash is not.
std::string hash_digits(std::string_view key) {
    // The standard 64-bit FNV-1a offset basis and prime.
    std::uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ULL;
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return digits;
}

// Gives "<stem>_<16 hex>_". The trailing "_" lets checkpoint_file append the run hash directly,
// and input_checkpoint_file drops it.
std::string input_prefix(std::string_view input) {
    return file_stem(input).value_or("unknown") + "_" + hash_digits(checkpoint_input_key(input)) + "_";
}

constexpr std::string_view kCheckpointSuffix = "_checkpoint.json";

}  // namespace

// The format is upper-cased in ASCII, so "eml" and "EML" share one checkpoint. NUL separators keep
// the fields apart, so an empty message_id (every item) never hashes like a real id.
fs::path checkpoint_file(std::string_view input, std::string_view format, std::string_view output_directory, std::string_view message_id) {
    std::string run(format);
    for (char& c : run) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    run.push_back('\0');
    run += checkpoint_input_key(output_directory);
    run.push_back('\0');
    run += message_id;
    return checkpoints_dir() / (input_prefix(input) + hash_digits(run) + std::string(kCheckpointSuffix));
}

// A missing folder gives no entries. A name matches only when it has exactly the prefix, 16
// lower-case hex digits and the suffix; the hex check stops at the suffix's leading '_'.
// Single-hash and legacy names have other lengths and are skipped.
std::vector<fs::path> checkpoints_of(std::string_view input) {
    const std::string prefix = input_prefix(input);
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(checkpoints_dir(), error)) {
        std::string name = entry.path().filename().string();
        if (name.size() != prefix.size() + 16 + kCheckpointSuffix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        if (name.compare(prefix.size() + 16, std::string::npos, kCheckpointSuffix) != 0) continue;
        if (name.find_first_not_of("0123456789abcdef", prefix.size()) != prefix.size() + 16) continue;
        std::error_code ignored;
        // When the time cannot be read, the library returns file_time_type::min(), so such a file
        // sorts last.
        found.emplace_back(fs::last_write_time(entry.path(), ignored), entry.path());
    }
    // The sort is not stable, so files with equal times come in no set order.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> paths;
    for (auto& [time, path] : found) paths.push_back(std::move(path));
    return paths;
}

fs::path input_checkpoint_file(std::string_view input) {
    std::string name = input_prefix(input);
    name.pop_back();
    return checkpoints_dir() / (name + std::string(kCheckpointSuffix));
}

fs::path legacy_checkpoint_file(std::string_view input) {
    return checkpoints_dir() / (file_stem(input).value_or("unknown") + "_checkpoint.json");
}

}  // namespace tessaline::platform
