/*
 * Keeps one process-wide map from operation id to engine process handle and stop mode, guarded by
 * a single mutex, so a cancel can find and end a run's engine. Pause and resume do not touch the
 * map: they create or remove a marker file per id in the private temporary folder, and the engine
 * watches that file. A cancel takes its entry out before signalling, so a second cancel of the
 * same id finds nothing. Shutdown refuses new children, ends the live ones and then polls briefly
 * until the runs have unregistered.
 */
#include "engine_runs/operation_registry.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <unordered_map>

#include "platform/paths.hpp"

namespace tessaline::engine_runs {

namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, RunningOperation> entries;
};

Registry& RUNNING_OPERATIONS() {
    // Allocated on first use and never deleted, so the registry is still there for any call made
    // while the program exits.
    static auto* registry = new Registry;
    return *registry;
}

std::string describe(int error) { return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"; }

// An identifier is one file-name component's tail: no separator, no NUL.
bool names_a_marker(std::string_view id) {
    // With both separators and NUL refused, the id stays within one file-name component after the
    // "pst_pause_" prefix.
    return id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

const char* kInvalidId = "Invalid operation ID: it must not contain a path separator";

// Atomic so that set_send_stop_grace and cancel_operation can store and load it without the
// registry lock.
std::atomic<long long> g_send_stop_grace_ms{30 * 1000};

}  // namespace

void RunningOperations::insert(const std::string& id, platform::ProcessHandlePtr process, Stop stop) {
    std::lock_guard lock(RUNNING_OPERATIONS().mutex);
    RUNNING_OPERATIONS().entries[id] = RunningOperation{std::move(process), stop};
}

void RunningOperations::remove(const std::string& id) {
    std::lock_guard lock(RUNNING_OPERATIONS().mutex);
    RUNNING_OPERATIONS().entries.erase(id);
}

RunningOperation RunningOperations::take(const std::string& id) {
    std::lock_guard lock(RUNNING_OPERATIONS().mutex);
    auto& entries = RUNNING_OPERATIONS().entries;
    auto it = entries.find(id);
    if (it == entries.end()) return {};
    // Moving the entry out before erasing it leaves the caller holding the registry's handle.
    RunningOperation operation = std::move(it->second);
    entries.erase(it);
    return operation;
}

bool RunningOperations::contains(const std::string& id) {
    std::lock_guard lock(RUNNING_OPERATIONS().mutex);
    return RUNNING_OPERATIONS().entries.count(id) > 0;
}

bool RunningOperations::empty() {
    std::lock_guard lock(RUNNING_OPERATIONS().mutex);
    return RUNNING_OPERATIONS().entries.empty();
}

void set_send_stop_grace(std::chrono::milliseconds grace) { g_send_stop_grace_ms.store(grace.count()); }

runtime::Task<void> end_all_runs(std::chrono::milliseconds grace) {
    platform::refuse_new_children();
    co_await platform::end_children(platform::live_children(), grace);
    // The engines have gone; their runs unregister once they have answered and cleaned up.
    for (int i = 0; i < 50 && !RunningOperations::empty(); ++i) co_await runtime::sleep_ms(20);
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
    // errno is saved here because lstat may overwrite it.
    int cause = errno;
    struct stat info {};
    // Without O_EXCL an existing plain marker is reopened and truncated, and the pause reports
    // "Conversion paused" again. This branch is reached only when open fails yet something exists
    // at the path, such as a link refused by O_NOFOLLOW.
    if (::lstat(path->c_str(), &info) == 0) return commands::Reply(Json("Conversion already paused"));
    return fail("Failed to create pause file: " + describe(cause));
}

Result<commands::Reply> resume_operation(const std::string& id) {
    if (!names_a_marker(id)) return fail(kInvalidId);
    auto path = pause_marker_path(id);
    if (!path) return fail("Failed to remove pause file: " + path.error());
    struct stat info {};
    // lstat rather than stat, so a link at the marker path counts as present, and unlink removes
    // the link itself rather than its target.
    if (::lstat(path->c_str(), &info) != 0) return commands::Reply(Json("Conversion was not paused"));
    if (::unlink(path->c_str()) != 0) return fail("Failed to remove pause file: " + describe(errno));
    return commands::Reply(Json("Conversion resumed"));
}

Result<commands::Reply> cancel_operation(const std::string& id) {
    // The id is not checked with names_a_marker here because a cancel touches no file, only the
    // map.
    auto operation = RunningOperations::take(id);
    if (!operation.process) return fail("No active operation found for the given ID");
    // The signal through the pidfd stands where the system's kill tool would be run. A send is
    // asked to stop: it ends after the message in flight, with a reply saying what the server
    // holds, which the pending send call answers with; it is killed only if it takes too long.
    const bool graceful = operation.stop == Stop::Graceful;
    // The error branch and the false branch both return after the entry has already been taken out
    // of the registry.
    auto ended = operation.process->send_signal(graceful ? SIGTERM : SIGKILL);
    if (!ended) return fail("Failed to execute taskkill: " + ended.error());
    if (!*ended) return fail("Failed to cancel operation: taskkill unsuccessful");
    if (graceful) {
        // The kill is spawned and not awaited, so the reply returns at once while the grace runs;
        // the grace used is the value at the moment of the cancel.
        runtime::spawn(platform::kill_after_grace({operation.process}, std::chrono::milliseconds(g_send_stop_grace_ms.load())));
    }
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
