#include "engine_runs/operation_registry.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "platform/paths.hpp"

namespace tessaline::engine_runs {

namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, platform::ProcessHandlePtr> entries;
};

Registry& RUNNING_OPERATIONS() {
    static auto* registry = new Registry;
    return *registry;
}

std::string describe(int error) { return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"; }

// An identifier is one file-name component's tail: no separator, no NUL.
bool names_a_marker(std::string_view id) {
    return id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

const char* kInvalidId = "Invalid operation ID: it must not contain a path separator";

}  // namespace

void RunningOperations::insert(const std::string& id, platform::ProcessHandlePtr process) {
    std::lock_guard lock(RUNNING_OPERATIONS().mutex);
    RUNNING_OPERATIONS().entries[id] = std::move(process);
}

void RunningOperations::remove(const std::string& id) {
    std::lock_guard lock(RUNNING_OPERATIONS().mutex);
    RUNNING_OPERATIONS().entries.erase(id);
}

platform::ProcessHandlePtr RunningOperations::take(const std::string& id) {
    std::lock_guard lock(RUNNING_OPERATIONS().mutex);
    auto& entries = RUNNING_OPERATIONS().entries;
    auto it = entries.find(id);
    if (it == entries.end()) return nullptr;
    auto process = std::move(it->second);
    entries.erase(it);
    return process;
}

bool RunningOperations::contains(const std::string& id) {
    std::lock_guard lock(RUNNING_OPERATIONS().mutex);
    return RUNNING_OPERATIONS().entries.count(id) > 0;
}

Result<std::string> pause_marker_path(std::string_view id) {
    auto folder = platform::private_temp_dir();
    if (!folder) return fail(folder.error());
    return (*folder / ("pst_pause_" + std::string(id))).string();
}

Result<commands::Reply> pause_operation(const std::string& id) {
    if (!names_a_marker(id)) return fail(kInvalidId);
    auto path = pause_marker_path(id);
    if (!path) return fail("Failed to create pause file: " + path.error());
    // Never through a link: the marker is ours, in our private folder.
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return commands::Reply(Json("Conversion paused"));
    }
    int cause = errno;
    struct stat info {};
    if (::lstat(path->c_str(), &info) == 0) return commands::Reply(Json("Conversion already paused"));
    return fail("Failed to create pause file: " + describe(cause));
}

Result<commands::Reply> resume_operation(const std::string& id) {
    if (!names_a_marker(id)) return fail(kInvalidId);
    auto path = pause_marker_path(id);
    if (!path) return fail("Failed to remove pause file: " + path.error());
    struct stat info {};
    if (::lstat(path->c_str(), &info) != 0) return commands::Reply(Json("Conversion was not paused"));
    if (::unlink(path->c_str()) != 0) return fail("Failed to remove pause file: " + describe(errno));
    return commands::Reply(Json("Conversion resumed"));
}

Result<commands::Reply> cancel_operation(const std::string& id) {
    auto process = RunningOperations::take(id);
    if (!process) return fail("No active operation found for the given ID");
    // The forced end through the pidfd stands where the system's kill tool would be run.
    auto killed = process->force_kill();
    if (!killed) return fail("Failed to execute taskkill: " + killed.error());
    if (!*killed) return fail("Failed to cancel operation: taskkill unsuccessful");
    return commands::Reply(Json("Operation cancelled"));
}

runtime::Task<Result<commands::Reply>> pst_pause(commands::Invocation invocation) {
    co_return pause_operation(invocation.text("conversionId"));
}

runtime::Task<Result<commands::Reply>> pst_resume(commands::Invocation invocation) {
    co_return resume_operation(invocation.text("conversionId"));
}

runtime::Task<Result<commands::Reply>> pst_cancel(commands::Invocation invocation) {
    co_return cancel_operation(invocation.text("conversionId"));
}

}  // namespace tessaline::engine_runs
