/*
 * Checks for the pause marker with lstat, so even a dangling symlink counts as paused, and an
 * empty marker path never pauses.
 */
#include "pause.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace vanta {

bool PauseWatch::paused() const {
    if (marker_.empty()) return false;
    struct stat info {};
    return ::lstat(marker_.c_str(), &info) == 0;
}

void PauseWatch::hold(const std::function<void()>& on_pause) const {
    if (!paused()) return;
    if (on_pause) on_pause();
    while (paused()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace vanta
