#include "platform/paths.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

static fs::path xdg_data_home() {
    if (auto data = env("XDG_DATA_HOME"); data && !data->empty() && fs::path(*data).is_absolute()) {
        return fs::path(*data);
    }
    return home_dir().value_or(fs::path("/")) / ".local" / "share";
}

fs::path app_data_dir() {
    if (auto appdata = env("APPDATA"); appdata && !appdata->empty()) return fs::path(*appdata) / "Quillane";
    return xdg_data_home() / "Quillane";
}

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
    return app_data_dir() / "checkpoints" / (file_stem(input).value_or("unknown") + "_" + digits + "_checkpoint.json");
}

fs::path legacy_checkpoint_file(std::string_view input) {
    return app_data_dir() / "checkpoints" / (file_stem(input).value_or("unknown") + "_checkpoint.json");
}

fs::path web_data_dir() { return xdg_data_home() / "tessaline"; }

Result<fs::path> private_temp_dir() {
    fs::path dir;
    if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && fs::path(*runtime).is_absolute()) {
        dir = fs::path(*runtime) / "tessaline";
    } else {
        auto tmp = env("TMPDIR");
        fs::path base = (tmp && !tmp->empty()) ? fs::path(*tmp) : fs::path("/tmp");
        dir = base / ("tessaline-" + std::to_string(getuid()));
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("cannot create " + dir.string() + ": " + std::strerror(errno));
    }
    struct stat info {};
    if (lstat(dir.c_str(), &info) != 0) return fail("cannot inspect " + dir.string() + ": " + std::strerror(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != getuid()) {
        return fail(dir.string() + " is not a private folder of this user");
    }
    if ((info.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
        return fail("cannot restrict " + dir.string() + ": " + std::strerror(errno));
    }
    return dir;
}

Result<fs::path> current_exe() {
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return fail(error.message());
    return exe;
}

const char* engine_file_name() {
#ifdef _WIN32
    return "vantaEngine.exe";
#else
    return "vantaEngine";
#endif
}

std::optional<fs::path> user_dir(const std::string& xdg_name, const std::string& fallback) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    auto config = env("XDG_CONFIG_HOME");
    fs::path dirs_file = (config && !config->empty() ? fs::path(*config) : *home / ".config") / "user-dirs.dirs";
    std::ifstream in(dirs_file);
    std::string line;
    const std::string key = "XDG_" + xdg_name + "_DIR=";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) return fs::path(home->string() + value.substr(5));
        if (!value.empty() && value.front() == '/') return fs::path(value);
    }
    return *home / fallback;
}

}  // namespace tessaline::platform
