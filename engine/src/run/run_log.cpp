/*
 * Keeps one log file per run. open() prunes old logs, creates a file named by UTC time and process
 * id, and writes the command. line() stamps each record and writes it in one call. Failures are
 * silent and leave fd_ at -1, so later lines are dropped.
 */
#include "run/run_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>
#include <vector>


namespace vanta {
namespace fs = std::filesystem;

namespace {

std::string utc_stamp(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[64];
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

void prune(const fs::path& dir, int keep) {
    std::error_code ec;
    std::vector<std::pair<fs::file_time_type, fs::path>> logs;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".log" || !entry.is_regular_file(ec)) continue;
        // Only this engine's own logs are counted and removed, not other files in the folder.
        if (entry.path().filename().string().rfind("vantaEngine_", 0) != 0) continue;
        logs.emplace_back(entry.last_write_time(ec), entry.path());
    }
    if (static_cast<int>(logs.size()) <= keep) return;
    std::sort(logs.begin(), logs.end());
    // Sorted oldest first: with 31 logs and keep 29, the two oldest are removed.
    for (std::size_t i = 0; i + keep < logs.size(); ++i) fs::remove(logs[i].second, ec);
}

}  // namespace

void RunLog::open(const fs::path& dir, std::string_view command) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // One less than kKeep, so that there are kKeep logs once the new file exists.
    prune(dir, kKeep - 1);
    path_ = dir / ("vantaEngine_" + utc_stamp("%Y%m%d-%H%M%S") + "_" + std::to_string(getpid()) + ".log");
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) line("vantaEngine " + std::string(command));
}

void RunLog::line(std::string_view text) {
    if (fd_ < 0) return;
    std::string record = utc_stamp("%Y-%m-%dT%H:%M:%SZ ");
    // Line breaks become spaces, so one record is one line.
    for (char c : text) record.push_back(c == '\n' || c == '\r' ? ' ' : c);
    record.push_back('\n');
    // One write per line, so a line is never split by a crash halfway.
    ssize_t ignored = ::write(fd_, record.data(), record.size());
    (void)ignored;
}

void RunLog::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

RunLog& run_log() {
    // Never deleted, so the log stays usable by code that runs during static destruction at exit.
    static auto* log = new RunLog;
    return *log;
}

}  // namespace vanta
