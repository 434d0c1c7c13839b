/*
 * Holds a run between items while a marker file exists, looking for it at most every 10 ms.
 */
#include "run/pause.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace vanta {

bool PauseWatch::paused() const {
    if (marker_.empty()) return false;
    struct stat info {};
    // lstat does not follow links, so even a dangling symlink counts as the marker.
    return ::lstat(marker_.c_str(), &info) == 0;
}

void PauseWatch::hold(const std::function<void()>& on_pause) const {
    auto now = std::chrono::steady_clock::now();
    if (now < next_look_) return;
    next_look_ = now + std::chrono::milliseconds(10);
    if (!paused()) return;
    if (on_pause) on_pause();
    while (paused()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace vanta
