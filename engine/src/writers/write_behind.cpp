#include "writers/write_behind.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "run/item_pipeline.hpp"

namespace vanta {
namespace {

// Buffers waiting beside the one being written: enough to ride out a slow write, few enough that
// memory stays small.
constexpr std::size_t kMaxQueued = 2;

}  // namespace

bool WriteBehind::wanted() { return work_threads() > 1; }

WriteBehind::~WriteBehind() {
    (void)detach();
    {
        std::lock_guard guard(lock_);
        quit_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void WriteBehind::attach(int fd, const std::filesystem::path& path, bool behind, std::uint64_t write_back, bool bounded) {
    (void)detach();
    std::lock_guard guard(lock_);
    fd_ = fd;
    path_ = path;
    behind_ = behind;
    write_back_ = write_back;
    bounded_ = bounded;
    since_write_back_ = 0;
    write_back_from_ = 0;
    started_from_ = started_to_ = 0;
    failure_.clear();
}

bool WriteBehind::put(std::string_view data, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::string text = "Cannot write " + path_.string() + ": " + std::strerror(n < 0 ? errno : ENOSPC);
            std::lock_guard guard(lock_);
            if (failure_.empty()) failure_ = std::move(text);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (write_back_ > 0) {
        // Start putting the data on disk now, so the sync at a checkpoint or at the end finds
        // little left to wait for; a file system without it just syncs later.
        if (since_write_back_ == 0) write_back_from_ = offset;
        since_write_back_ += data.size();
        const std::uint64_t end = offset + data.size();
        if (since_write_back_ >= write_back_ && end > write_back_from_) {
            if (bounded_ && behind_ && started_to_ > started_from_) {
                // On its own thread the writer also waits for the range started before, so no
                // more than two ranges are ever on their way: a checkpoint's sync then holds the
                // committing thread for those alone, the rest of the wait for the disk is here.
                ::sync_file_range(fd_, static_cast<off_t>(started_from_), static_cast<off_t>(started_to_ - started_from_),
                                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            }
            ::sync_file_range(fd_, static_cast<off_t>(write_back_from_), static_cast<off_t>(end - write_back_from_), SYNC_FILE_RANGE_WRITE);
            started_from_ = write_back_from_;
            started_to_ = end;
            since_write_back_ = 0;
        }
    }
    return true;
}

void WriteBehind::run() {
    std::unique_lock guard(lock_);
    for (;;) {
        changed_.wait(guard, [&] { return quit_ || !queue_.empty(); });
        if (queue_.empty()) return;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        // After a failure nothing more goes to the file: its length is unknown already.
        const bool skip = !failure_.empty();
        guard.unlock();
        if (!skip) put(job.data, job.offset);
        job.data.clear();
        guard.lock();
        busy_ = false;
        if (spare_.size() < kMaxQueued + 1) spare_.push_back(std::move(job.data));
        changed_.notify_all();
    }
}

tessaline::Result<void> WriteBehind::failure_locked() const {
    if (!failure_.empty()) return tessaline::fail(failure_);
    return {};
}

tessaline::Result<void> WriteBehind::write(std::string& buffer, std::uint64_t offset) {
    if (!behind_) {
        {
            std::lock_guard guard(lock_);
            if (auto failed = failure_locked(); !failed) return failed;
        }
        const bool written = put(buffer, offset);
        buffer.clear();
        if (written) return {};
        std::lock_guard guard(lock_);
        return failure_locked();
    }
    std::unique_lock guard(lock_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    changed_.wait(guard, [&] { return queue_.size() < kMaxQueued || !failure_.empty(); });
    if (auto failed = failure_locked(); !failed) return failed;
    queue_.push_back({std::move(buffer), offset});
    buffer.clear();
    if (!spare_.empty()) {
        buffer = std::move(spare_.back());
        spare_.pop_back();
    }
    changed_.notify_all();
    return {};
}

tessaline::Result<void> WriteBehind::write_now(std::string_view data, std::uint64_t offset) {
    if (auto waited = wait(); !waited) return waited;
    if (put(data, offset)) return {};
    std::lock_guard guard(lock_);
    return failure_locked();
}

tessaline::Result<void> WriteBehind::wait() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return queue_.empty() && !busy_; });
    return failure_locked();
}

tessaline::Result<void> WriteBehind::detach() {
    auto waited = wait();
    std::lock_guard guard(lock_);
    fd_ = -1;
    return waited;
}

}  // namespace vanta
