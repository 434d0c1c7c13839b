#pragma once
// Child processes: started by one long-lived thread with every host descriptor closed in the
// child and the child bound to end with the host (SIGKILL when the host dies, however it dies),
// piped standard streams read and written as asio stream descriptors, a pidfd for signals and
// for an asynchronous wait. Nothing here ends a child because a handle is dropped.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/result.hpp"
#include "runtime/task.hpp"

namespace tessaline::platform {

// An owned file descriptor; closed when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset();

private:
    int fd_ = -1;
};

enum class Stdio {
    Inherit,  // the host's own stream
    Null,     // /dev/null
    Pipe,     // a pipe to the host
};

struct SpawnOptions {
    std::filesystem::path program;
    std::vector<std::string> args;  // after argv[0], each one argument
    Stdio in = Stdio::Inherit;
    Stdio out = Stdio::Pipe;
    Stdio err = Stdio::Pipe;
    bool no_window = true;  // CREATE_NO_WINDOW on a Windows backend; nothing to do here
};

// The identity of a started child, shareable with whoever may kill it (the run registry).
class ProcessHandle {
public:
    ProcessHandle(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_.get(); }

    // A signal through the pidfd, so a recycled pid is never hit; without a pidfd (older kernels,
    // some sandboxes) by pid, which is safe while the child is unreaped. true: delivered; false:
    // the process has ended (reaped or not) or refused the signal.
    Result<bool> send_signal(int signal) const;
    // SIGKILL, as send_signal.
    Result<bool> force_kill() const;
    // Whether the process has ended: reaped, or a zombie waiting to be.
    bool ended() const;
    bool reaped() const;

    // Reaps the child: its exit code (128 + signal for a signalled one). With `block` it waits for
    // the end; otherwise an error while the child still runs. Once reaped, no signal goes to its pid.
    Result<int> reap(bool block) const;

private:
    pid_t pid_;
    UniqueFd pidfd_;
    mutable std::mutex mutex_;  // a reap and a kill never cross: the pid stays ours until reaped
    mutable bool reaped_ = false;
};

using ProcessHandlePtr = std::shared_ptr<const ProcessHandle>;

// A started child. Its pipes can be taken out one by one (a relay takes stderr, the wait takes
// stdout). Dropping it neither kills nor reaps the child; call wait or async_wait once.
class ChildProcess {
public:
    ChildProcess(ProcessHandlePtr handle, UniqueFd in, UniqueFd out, UniqueFd err);
    ChildProcess(ChildProcess&&) = default;
    ChildProcess& operator=(ChildProcess&&) = default;
    ~ChildProcess();

    pid_t pid() const { return handle_->pid(); }
    const ProcessHandlePtr& handle() const { return handle_; }

    // The host's ends of the piped streams (invalid when the stream was not piped or was taken).
    UniqueFd take_stdin() { return std::move(in_); }
    UniqueFd take_stdout() { return std::move(out_); }
    UniqueFd take_stderr() { return std::move(err_); }

    // Waits for the exit, without holding a thread (the pidfd becomes readable). The exit code;
    // a child ended by a signal gives 128 + the signal number.
    runtime::Task<Result<int>> async_wait();
    // The same, blocking the calling thread.
    Result<int> wait();

private:
    ProcessHandlePtr handle_;
    UniqueFd in_, out_, err_;
    bool reaped_ = false;
};

// Starts the program. The error text is the system's description of the cause (strerror), or
// "the application is closing" once refuse_new_children was called.
Result<ChildProcess> spawn_process(const SpawnOptions& options);

// Every child started and not yet reaped.
std::vector<ProcessHandlePtr> live_children();

// While refused, spawn_process starts nothing: the host is about to end.
void refuse_new_children(bool refused = true);

// Asks each child to end (SIGTERM), gives them `grace` to do so, then kills (SIGKILL) those still
// running and waits, a few seconds at most, until they have gone. It reaps nothing: each child's
// own waiter still gets its exit code.
runtime::Task<void> end_children(std::vector<ProcessHandlePtr> children, std::chrono::milliseconds grace);

// The second half of end_children, for children already asked to end: waits up to `grace`, then
// kills those still running.
runtime::Task<void> kill_after_grace(std::vector<ProcessHandlePtr> children, std::chrono::milliseconds grace);

// Whether children get a pidfd (on by default; tests turn it off to run the fallback by pid).
void set_pidfd_enabled(bool enabled);

// An owned descriptor as an asio stream on the given executor (the descriptor moves into it).
boost::asio::posix::stream_descriptor make_stream(const boost::asio::any_io_executor& executor, UniqueFd fd);

// Reads a whole stream to its end. Past `most` bytes the rest is still read, so the writer is
// never stalled, but dropped, and `cut` is set.
runtime::Task<Result<std::string>> read_to_end(boost::asio::posix::stream_descriptor& stream, std::size_t most = SIZE_MAX,
                                               bool* cut = nullptr);

// The most a collection keeps of one child's standard output, and of its standard error: a child
// that floods one must not take the host's memory with it.
inline constexpr std::size_t kMostCollected = std::size_t(256) << 20;

// Writes all bytes, then closes the stream (the child sees end of input). EPIPE is an error text.
runtime::Task<Result<void>> write_all_and_close(boost::asio::posix::stream_descriptor& stream, std::string bytes);

// Lines of a stream, each without its line feed and without one carriage return just before it.
// A last line without a line feed is still given; an empty line is a line.
class LineReader {
public:
    explicit LineReader(boost::asio::posix::stream_descriptor stream, std::size_t capacity = 8192);
    // The next line; nothing at the end of the stream; an error text when the read failed.
    runtime::Task<Result<std::optional<std::string>>> next_line();
    // For fast readers: a line already buffered, taken without waiting (valid until the next call
    // on this reader); then fill() to read more, which gives false once nothing is left.
    std::optional<std::string_view> buffered_line();
    runtime::Task<Result<bool>> fill();
    // fill() in two steps: reads what the pipe holds now without waiting (as fill(), or nothing
    // when the pipe holds nothing yet), and waits until it holds something.
    Result<std::optional<bool>> fill_now();
    runtime::Task<Result<void>> readable();
    // Bytes in the pipe not yet read (0 once closed).
    std::size_t unread_in_pipe();
    // Closes the host's end of the pipe.
    void close();

private:
    std::size_t make_room();  // the buffer's size before the room made for one read
    Result<bool> took(std::size_t old, std::size_t n, const boost::system::error_code& error);

    boost::asio::posix::stream_descriptor stream_;
    std::string buffer_;
    std::size_t capacity_;
    std::size_t start_ = 0;    // first byte not yet given as a line
    std::size_t scanned_ = 0;  // no line feed before this
    bool ended_ = false;
};

// What a collected run gives: exit code and both outputs, whole up to kMostCollected each.
struct Collected {
    int exit_code = 0;
    std::string out;
    std::string err;
    bool timed_out = false;  // the time limit ended the child
    bool cut = false;        // standard output passed kMostCollected: `out` is only its start
};

// Waits for the child while draining its piped stdout and stderr side by side (a full pipe never
// stalls it) and, when stdin_bytes is given and stdin is piped, writing them to its stdin and
// closing it. Unpiped outputs come back empty.
runtime::Task<Result<Collected>> collect(ChildProcess child, std::optional<std::string> stdin_bytes = std::nullopt);

// The same on the calling thread (a private event loop), for the blocking commands. With a time
// limit, a child still running when it passes is killed and the outcome says `timed_out`.
Result<Collected> collect_blocking(ChildProcess child, std::optional<std::string> stdin_bytes = std::nullopt,
                                   std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

}  // namespace tessaline::platform
