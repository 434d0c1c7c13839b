#include "engine_runs/run_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "common/data_folder.hpp"
#include "engine_runs/operation_registry.hpp"
#include "platform/paths.hpp"

namespace tessaline::engine_runs {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = "pst_pause_";
constexpr std::string_view kLease = "pst_run_";
constexpr std::string_view kLeaseEnd = ".lock";
constexpr std::string_view kSendLogTemp = ".pst_send_log_";
constexpr std::string_view kSendLogTempEnd = ".json.";
constexpr std::string_view kCheckpointEnd = "_checkpoint.json";
constexpr std::string_view kJournalEnd = ".created";
// The random part that the atomic writer gives a temporary file: six letters or digits.
constexpr std::size_t kTempRandom = 6;

bool digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// An operation identifier as this host makes them.
bool is_run_id(std::string_view id) {
    for (std::string_view prefix : {"conv_", "send_", "extract_"}) {
        if (id.starts_with(prefix)) return digits(id.substr(prefix.size()));
    }
    return false;
}

bool random_tail(std::string_view tail) {
    if (tail.size() != kTempRandom) return false;
    for (char c : tail) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

// The run a file of the private folder belongs to: its marker, its lease or a half-written send
// log. Nothing for any other name.
std::optional<std::string> run_of(std::string_view name) {
    std::string_view id;
    if (name.starts_with(kMarker)) {
        id = name.substr(kMarker.size());
    } else if (name.starts_with(kLease) && name.ends_with(kLeaseEnd)) {
        id = name.substr(kLease.size(), name.size() - kLease.size() - kLeaseEnd.size());
    } else if (name.starts_with(kSendLogTemp) && name.size() > kSendLogTemp.size() + kSendLogTempEnd.size() + kTempRandom) {
        std::string_view rest = name.substr(kSendLogTemp.size());
        std::size_t end = rest.size() - kTempRandom - kSendLogTempEnd.size();
        if (rest.substr(end, kSendLogTempEnd.size()) != kSendLogTempEnd || !random_tail(rest.substr(end + kSendLogTempEnd.size()))) {
            return std::nullopt;
        }
        id = rest.substr(0, end);
    }
    if (!is_run_id(id)) return std::nullopt;
    return std::string(id);
}

// The checkpoint a hidden temporary file of the checkpoints folder was to become, by name.
std::optional<std::string> checkpoint_of_temp(std::string_view name) {
    if (!name.starts_with('.') || name.size() < 1 + kCheckpointEnd.size() + 1 + kTempRandom) return std::nullopt;
    std::string_view target = name.substr(1, name.size() - 1 - 1 - kTempRandom);
    if (name[name.size() - kTempRandom - 1] != '.' || !random_tail(name.substr(name.size() - kTempRandom))) return std::nullopt;
    if (!target.ends_with(kCheckpointEnd) || target.size() == kCheckpointEnd.size()) return std::nullopt;
    return std::string(target);
}

// Removes a regular file of this user; a link, a folder or another user's file stays.
void remove_own_file(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) return;
    (void)::unlink(path.c_str());
}

fs::path lease_path(const fs::path& folder, const std::string& id) { return folder / (std::string(kLease) + id + std::string(kLeaseEnd)); }

fs::path journal_of(const fs::path& checkpoint) {
    fs::path journal = checkpoint;
    journal += std::string(kJournalEnd);
    return journal;
}

// The hidden temporary files of `checkpoint_name` in `folder` (all of them when empty) whose
// run's journal no process holds.
void remove_checkpoint_temps(const fs::path& folder, const std::string& checkpoint_name) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        auto target = checkpoint_of_temp(name);
        if (!target || (!checkpoint_name.empty() && *target != checkpoint_name)) continue;
        if (lock_held(journal_of(folder / *target))) continue;
        remove_own_file(it->path());
    }
}

}  // namespace

bool lock_held(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno != ENOENT;
    platform::UniqueFd file(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return true;
    (void)::flock(fd, LOCK_UN);
    return false;
}

platform::UniqueFd take_run_lease(const std::string& id) {
    auto folder = platform::private_temp_dir();
    if (!folder) return {};
    const fs::path path = lease_path(*folder, id);
    // A sweep may take the lease between its creation and our lock and remove it: then the lock
    // is on a file that no longer has the name, and a new one is made.
    for (int attempt = 0; attempt < 5; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return {};
        platform::UniqueFd lease(fd);
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            struct stat held {}, named {};
            if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
                return lease;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
}

void clean_up_after_run(const std::string& id, platform::UniqueFd lease, const fs::path& checkpoint) {
    if (auto marker = pause_marker_path(id)) remove_own_file(*marker);
    if (!checkpoint.empty()) remove_checkpoint_temps(checkpoint.parent_path(), checkpoint.filename().string());
    // The lease goes last, and by name while it is still locked: until then a sweep keeps the rest.
    if (lease.valid()) {
        if (auto folder = platform::private_temp_dir()) remove_own_file(lease_path(*folder, id));
    }
}

void sweep_stale_run_files() {
    if (auto folder = platform::private_temp_dir()) {
        // The send logs' folder holds only logs; of them, a half-written one whose run is gone.
        for (const fs::path& swept : {*folder, platform::send_logs_dir()}) {
            std::error_code error;
            for (fs::directory_iterator it(swept, error), end; !error && it != end; it.increment(error)) {
                auto id = run_of(it->path().filename().string());
                if (!id || lock_held(lease_path(*folder, *id))) continue;
                remove_own_file(it->path());
            }
        }
    }
    remove_checkpoint_temps(platform::checkpoints_dir(), "");
}

}  // namespace tessaline::engine_runs
