#pragma once
// One log file per engine run in the data folder's logs (platform::logs_dir), read back by the
// host's log query. Lines say what the run did; never a password, token or message content.
#include <filesystem>
#include <string>
#include <string_view>

namespace vanta {

class RunLog {
public:
    // Opens <logs>/vantaEngine_<UTC time>_<pid>.log and keeps the newest kKeep files. A log that
    // cannot be opened costs the run nothing: its lines are dropped.
    void open(const std::filesystem::path& logs_dir, std::string_view command);
    void line(std::string_view text);
    void close();
    const std::filesystem::path& path() const { return path_; }

    static constexpr int kKeep = 30;

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

// The process's log (opened by main for every run).
RunLog& run_log();

}  // namespace vanta
