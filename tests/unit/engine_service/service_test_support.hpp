#pragma once
// Helpers of the service tests: captured diagnostics, a pipe, and running tasks by hand.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/diagnostics.hpp"

namespace tessaline::engine_service::testing {

// Collects the diagnostic lines for the life of the object.
class CapturedLines {
public:
    CapturedLines() {
        platform::set_diagnostic_sink([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~CapturedLines() { platform::set_diagnostic_sink({}); }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t count(const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& line : lines()) n += line.rfind(prefix, 0) == 0;
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Both ends of a pipe; the far end is read or written by the test directly.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void close_write() {
        if (write >= 0) ::close(write);
        write = -1;
    }
    // Hands one end over (the test stops owning it).
    int take_write() { return std::exchange(write, -1); }
    int take_read() { return std::exchange(read, -1); }
    // What is readable now, without waiting.
    std::string drain() {
        std::string all;
        ::fcntl(read, F_SETFL, ::fcntl(read, F_GETFL) | O_NONBLOCK);
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(read, chunk, sizeof chunk);
            if (n <= 0) break;
            all.append(chunk, static_cast<std::size_t>(n));
        }
        return all;
    }
    void put(const std::string& bytes) { (void)!::write(write, bytes.data(), bytes.size()); }
};

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Polls until the condition holds or a few seconds of real time have passed.
inline bool eventually(const std::function<bool()>& condition) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace tessaline::engine_service::testing
