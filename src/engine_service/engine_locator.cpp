/*
 * Finds the engine beside the host executable: resolve_engine_path takes the test override when
 * one is set, else the platform's current executable, and engine_path_beside checks that the
 * engine file name exists in that executable's folder.
 */
#include "engine_service/engine_locator.hpp"

#include <sys/stat.h>

#include <mutex>

#include "platform/paths.hpp"

namespace tessaline::engine_service {
namespace fs = std::filesystem;

Result<fs::path> engine_path_beside(const Result<fs::path>& exe) {
    if (!exe) return fail("failed to get current exe path: " + exe.error());
    fs::path folder = exe->parent_path();
    // A bare file name has an empty parent; for example "host" gives "".
    if (folder.empty()) return fail("failed to get exe directory");
    fs::path engine = folder / platform::engine_file_name();
    // Only existence counts (links followed): a folder of that name is found, and its start fails later.
    struct stat info {};
    if (::stat(engine.c_str(), &info) != 0) return fail("VantaEngine not found at " + engine.string());
    return engine;
}

namespace {
struct ExeOverride {
    std::mutex mutex;
    fs::path exe;
};
ExeOverride& exe_override() {
    static auto* instance = new ExeOverride;
    return *instance;
}
}  // namespace

void set_exe_path_for_tests(fs::path exe) {
    std::lock_guard lock(exe_override().mutex);
    exe_override().exe = std::move(exe);
}

Result<fs::path> resolve_engine_path() {
    fs::path overridden;
    {
        std::lock_guard lock(exe_override().mutex);
        // The path is copied under the lock and the lock is released before the lookup, so the
        // stat never runs while holding it.
        overridden = exe_override().exe;
    }
    if (!overridden.empty()) return engine_path_beside(overridden);
    return engine_path_beside(platform::current_exe());
}

}  // namespace tessaline::engine_service
