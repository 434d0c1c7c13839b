/*
 * Finds and prepares the host's folders by the XDG conventions. The temporary and send-log folders
 * share one routine, which makes the folder or accepts an existing one only when it is a real
 * directory of this user, then removes group and other access.
 */
#include "platform/paths.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaline::platform {
namespace fs = std::filesystem;

fs::path web_data_dir() { return xdg_data_home() / "tessaline"; }

namespace {

// Makes `dir` (its parent must exist) or takes it as it is, when it is a folder of this user and
// no link; narrows it to this user.
Result<fs::path> own_private_folder(const fs::path& dir) {
    // EEXIST is tolerated so that an existing folder is checked below instead of failing here.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("cannot create " + dir.string() + ": " + std::strerror(errno));
    }
    struct stat info {};
    // lstat does not follow links, so a symbolic link at the path fails the directory test instead
    // of being followed.
    if (lstat(dir.c_str(), &info) != 0) return fail("cannot inspect " + dir.string() + ": " + std::strerror(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != getuid()) {
        return fail(dir.string() + " is not a private folder of this user");
    }
    // chmod runs only when a group or other bit is set; mode 0755 becomes 0700.
    if ((info.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
        return fail("cannot restrict " + dir.string() + ": " + std::strerror(errno));
    }
    return dir;
}

}  // namespace

Result<fs::path> private_temp_dir() {
    fs::path dir;
    // The runtime folder is used only when it is set, non-empty and absolute; otherwise a per-user
    // name under TMPDIR or /tmp is built, such as /tmp/tessaline-1000 for uid 1000.
    if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && fs::path(*runtime).is_absolute()) {
        dir = fs::path(*runtime) / "tessaline";
    } else {
        auto tmp = env("TMPDIR");
        fs::path base = (tmp && !tmp->empty()) ? fs::path(*tmp) : fs::path("/tmp");
        dir = base / ("tessaline-" + std::to_string(getuid()));
    }
    return own_private_folder(dir);
}

Result<fs::path> send_log_dir() {
    const fs::path dir = send_logs_dir();
    std::error_code error;
    fs::create_directories(dir.parent_path(), error);
    if (error) return fail("cannot create " + dir.parent_path().string() + ": " + error.message());
    return own_private_folder(dir);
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
        // A leading $HOME is replaced by the home path, so "$HOME/Dl" becomes that home followed
        // by "/Dl".
        if (value.rfind("$HOME", 0) == 0) return fs::path(home->string() + value.substr(5));
        if (!value.empty() && value.front() == '/') return fs::path(value);
    }
    // Reached also when the file is missing or holds no usable line for the key.
    return *home / fallback;
}

}  // namespace tessaline::platform
