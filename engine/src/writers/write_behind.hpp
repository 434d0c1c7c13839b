#pragma once
// Buffers written to a file on a thread of their own, in the order they were handed over, so the
// thread that fills them goes on while the kernel copies the last one into the page cache. A
// bounded number wait: a writer faster than the disk is held back, memory stays a few buffers.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.hpp"

namespace vanta {

class WriteBehind {
public:
    WriteBehind() = default;
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Whether writes go to a thread: only when the process may run on more than one CPU (and
    // VANTA_ENGINE_THREADS is not 1), else they are written at once, as on one thread.
    static bool wanted();

    // Writes from here on go to `fd` (which stays the caller's); with `behind` false, each write
    // is done before write() returns. After each `write_back` bytes the data is also started on
    // its way to disk (0: never), so a sync finds little left; `bounded`, the thread also waits
    // for the range started before, so that a sync waits for two ranges at most.
    void attach(int fd, const std::filesystem::path& path, bool behind, std::uint64_t write_back = 0, bool bounded = false);
    // Writes `buffer` at `offset`; takes the buffer and gives back an empty one with room (a
    // buffer written before). The error is the first of any write so far: after it the file's
    // length is not known.
    tessaline::Result<void> write(std::string& buffer, std::uint64_t offset);
    // Writes `data` at `offset` on the calling thread, after what was handed over before (a large
    // piece that is not worth copying).
    tessaline::Result<void> write_now(std::string_view data, std::uint64_t offset);
    // Waits until every buffer handed over is in the file; the first failure if one failed.
    tessaline::Result<void> wait();
    // wait(), then no more writes to this descriptor.
    tessaline::Result<void> detach();

private:
    struct Job {
        std::string data;
        std::uint64_t offset = 0;
    };
    void run();
    // Writes `data` at `offset`; false (and the failure noted) when it could not.
    bool put(std::string_view data, std::uint64_t offset);
    tessaline::Result<void> failure_locked() const;

    int fd_ = -1;
    std::filesystem::path path_;
    bool behind_ = false;
    std::uint64_t write_back_ = 0;
    bool bounded_ = false;
    std::uint64_t since_write_back_ = 0;
    std::uint64_t write_back_from_ = 0;
    std::uint64_t started_from_ = 0, started_to_ = 0;  // the range last started on its way to disk
    std::thread thread_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Job> queue_;
    std::vector<std::string> spare_;
    bool busy_ = false;  // the thread is writing a job taken from the queue
    bool quit_ = false;
    std::string failure_;
};

}  // namespace vanta
