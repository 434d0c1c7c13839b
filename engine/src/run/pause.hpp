#pragma once
// The pause marker: while the file exists the run holds between items.
#include <chrono>
#include <filesystem>
#include <functional>

namespace vanta {

class PauseWatch {
public:
    explicit PauseWatch(std::filesystem::path marker) : marker_(std::move(marker)) {}
    bool paused() const;
    // Returns at once when there is no marker; otherwise calls on_pause once, then polls every
    // 100 ms (sleeping, not spinning) until the marker is gone. The marker is looked for at most
    // every few milliseconds: a look per item would be a system call per message.
    void hold(const std::function<void()>& on_pause = {}) const;

private:
    std::filesystem::path marker_;
    mutable std::chrono::steady_clock::time_point next_look_{};
};

}  // namespace vanta
