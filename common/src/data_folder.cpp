#include "common/data_folder.hpp"

#include <pwd.h>
#include <unistd.h>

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
    if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home);
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return fs::path(entry->pw_dir);
    }
    return std::nullopt;
}

fs::path xdg_data_home() {
    if (auto data = env("XDG_DATA_HOME"); data && !data->empty() && fs::path(*data).is_absolute()) {
        return fs::path(*data);
    }
    return home_dir().value_or(fs::path("/")) / ".local" / "share";
}

fs::path app_data_dir() {
    if (auto appdata = env("APPDATA"); appdata && !appdata->empty()) return fs::path(*appdata) / "Quillane";
    return xdg_data_home() / "Quillane";
}

fs::path checkpoints_dir() { return app_data_dir() / "checkpoints"; }

fs::path logs_dir() { return app_data_dir() / "logs"; }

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

fs::path checkpoint_file(std::string_view input) {
    // FNV-1a: stable across builds and platforms, which std::hash is not.
    std::uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : checkpoint_input_key(input)) hash = (hash ^ c) * 1099511628211ULL;
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return checkpoints_dir() / (file_stem(input).value_or("unknown") + "_" + digits + "_checkpoint.json");
}

fs::path legacy_checkpoint_file(std::string_view input) {
    return checkpoints_dir() / (file_stem(input).value_or("unknown") + "_checkpoint.json");
}

}  // namespace tessaline::platform
