#pragma once
// The pause marker: while the file exists the run holds between items.
#include <filesystem>
#include <functional>

namespace vanta {

class PauseWatch {
public:
    explicit PauseWatch(std::filesystem::path marker) : marker_(std::move(marker)) {}
    bool paused() const;
    // Returns at once when there is no marker; otherwise calls on_pause once, then polls every
    // 100 ms (sleeping, not spinning) until the marker is gone.
    void hold(const std::function<void()>& on_pause = {}) const;

private:
    std::filesystem::path marker_;
};

}  // namespace vanta
