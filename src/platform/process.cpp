#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

extern char** environ;

namespace tessaline::platform {
namespace asio = boost::asio;
using boost::system::error_code;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() { reset(); }

int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

std::string describe(int error) { return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"; }

int pidfd_open_raw(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal_raw(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

std::atomic<bool> g_pidfd_enabled{true};

constexpr const char* kRunning = "child has not exited";

// How often a child without a pidfd is looked at while something waits for its end.
constexpr auto kExitPoll = std::chrono::milliseconds(10);

Result<int> reap_now(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) return decode_status(status);
        if (got == 0) return fail(kRunning);
        if (errno == EINTR) continue;
        return fail(describe(errno));
    }
}

// An ended child not yet reaped is a zombie: a signal to it is delivered and ends nothing.
bool has_ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Both ends close-on-exec: the child gets only what dup2 places on 0, 1 and 2.
Result<std::array<UniqueFd, 2>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(describe(errno));
    return std::array<UniqueFd, 2>{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Waits for the child's end without holding a thread: the pidfd becomes readable, or (without
// one) a short timer looks again. Then reaps it.
runtime::Task<Result<int>> wait_and_reap(const ProcessHandle& handle) {
    auto executor = co_await asio::this_coro::executor;
    if (handle.pidfd() >= 0) {
        // The stream closes the descriptor it holds, and the handle keeps its own for the kill.
        int copy = ::fcntl(handle.pidfd(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) co_return fail(describe(errno));
        asio::posix::stream_descriptor readable(executor, copy);
        error_code error;
        co_await readable.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return fail(error.message());
        co_return handle.reap(false);
    }
    asio::steady_timer timer(executor);
    for (;;) {
        auto code = handle.reap(false);
        if (code || code.error() != kRunning) co_return code;
        timer.expires_after(kExitPoll);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// A child whose handle was dropped unwaited is still reaped, so it leaves no zombie behind.
runtime::Task<void> reap_later(ProcessHandlePtr handle) { (void)co_await wait_and_reap(*handle); }

}  // namespace

void set_pidfd_enabled(bool enabled) { g_pidfd_enabled.store(enabled); }

Result<bool> ProcessHandle::force_kill() const {
    std::lock_guard lock(mutex_);
    if (reaped_ || has_ended(pid_)) return false;
    if (pidfd_.valid()) return pidfd_send_signal_raw(pidfd_.get(), SIGKILL) == 0;
    // Unreaped, the pid is still our child's: nobody else can have it.
    return ::kill(pid_, SIGKILL) == 0;
}

Result<int> ProcessHandle::reap(bool block) const {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (reaped_) return fail("child already reaped");
            auto code = reap_now(pid_);
            if (code || code.error() != kRunning) {
                reaped_ = true;
                return code;
            }
            if (!block) return code;
        }
        std::this_thread::sleep_for(kExitPoll);
    }
}

ChildProcess::ChildProcess(ProcessHandlePtr handle, UniqueFd in, UniqueFd out, UniqueFd err)
    : handle_(std::move(handle)), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}

ChildProcess::~ChildProcess() {
    if (handle_ && !reaped_) runtime::spawn(reap_later(handle_));
}

Result<int> ChildProcess::wait() {
    reaped_ = true;
    return handle_->reap(true);
}

runtime::Task<Result<int>> ChildProcess::async_wait() {
    reaped_ = true;
    co_return co_await wait_and_reap(*handle_);
}

Result<ChildProcess> spawn_process(const SpawnOptions& options) {
    // A write to a child that has gone must come back as EPIPE, not end the host.
    static const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;
    UniqueFd parent_in, parent_out, parent_err, child_in, child_out, child_err;
    auto piped = [](Stdio mode, UniqueFd& parent_end, UniqueFd& child_end, bool child_reads) -> Result<void> {
        if (mode != Stdio::Pipe) return {};
        auto ends = make_pipe();
        if (!ends) return fail(ends.error());
        parent_end = std::move((*ends)[child_reads ? 1 : 0]);
        child_end = std::move((*ends)[child_reads ? 0 : 1]);
        return {};
    };
    if (auto r = piped(options.in, parent_in, child_in, true); !r) return fail(r.error());
    if (auto r = piped(options.out, parent_out, child_out, false); !r) return fail(r.error());
    if (auto r = piped(options.err, parent_err, child_err, false); !r) return fail(r.error());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto place = [&](Stdio mode, const UniqueFd& child_end, int target, int null_flags) {
        if (mode == Stdio::Pipe) posix_spawn_file_actions_adddup2(&actions, child_end.get(), target);
        if (mode == Stdio::Null) posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
    };
    place(options.in, child_in, 0, O_RDONLY);
    place(options.out, child_out, 1, O_WRONLY);
    place(options.err, child_err, 2, O_WRONLY);
    // Descriptors that a library of the host opened without close-on-exec stay out of the child too.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // The host ignores SIGPIPE; an ignored signal survives exec, so the child gets it back.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::string program = options.program.string();
    std::vector<char*> argv;
    argv.reserve(options.args.size() + 2);
    argv.push_back(program.data());
    std::vector<std::string> args = options.args;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return fail(describe(error));

    // Nobody reaps the child before us, so this pidfd names exactly our child.
    UniqueFd pidfd(g_pidfd_enabled.load() ? pidfd_open_raw(pid) : -1);
    if (pidfd.valid()) ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
    auto handle = std::make_shared<const ProcessHandle>(pid, std::move(pidfd));
    return ChildProcess(std::move(handle), std::move(parent_in), std::move(parent_out), std::move(parent_err));
}

asio::posix::stream_descriptor make_stream(const asio::any_io_executor& executor, UniqueFd fd) {
    return asio::posix::stream_descriptor(executor, fd.release());
}

runtime::Task<Result<std::string>> read_to_end(asio::posix::stream_descriptor& stream) {
    std::string all;
    std::array<char, 65536> chunk;
    for (;;) {
        error_code error;
        std::size_t n = co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
        all.append(chunk.data(), n);
        if (error == asio::error::eof) co_return all;
        if (error) co_return fail(error.message());
    }
}

runtime::Task<Result<void>> write_all_and_close(asio::posix::stream_descriptor& stream, std::string bytes) {
    error_code error;
    co_await asio::async_write(stream, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, error));
    error_code ignored;
    stream.close(ignored);
    if (error) co_return fail(error.message());
    co_return Result<void>{};
}

LineReader::LineReader(asio::posix::stream_descriptor stream, std::size_t capacity) : stream_(std::move(stream)), capacity_(capacity) {}

void LineReader::close() {
    error_code ignored;
    stream_.close(ignored);
}

std::optional<std::string_view> LineReader::buffered_line() {
    std::size_t lf = buffer_.find('\n', scanned_);
    if (lf != std::string::npos) {
        std::size_t end = (lf > start_ && buffer_[lf - 1] == '\r') ? lf - 1 : lf;
        std::string_view line(buffer_.data() + start_, end - start_);
        start_ = scanned_ = lf + 1;
        return line;
    }
    scanned_ = buffer_.size();
    if (ended_ && start_ < buffer_.size()) {
        std::string_view last(buffer_.data() + start_, buffer_.size() - start_);
        start_ = scanned_ = buffer_.size();
        return last;
    }
    return std::nullopt;
}

runtime::Task<Result<bool>> LineReader::fill() {
    if (ended_) co_return start_ < buffer_.size();
    // Lines already given are dropped once per read, not once per line.
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    std::size_t old = buffer_.size();
    buffer_.resize(old + capacity_);
    error_code error;
    std::size_t n = co_await stream_.async_read_some(asio::buffer(buffer_.data() + old, capacity_),
                                                     asio::redirect_error(asio::use_awaitable, error));
    buffer_.resize(old + n);
    if (error == asio::error::eof) {
        ended_ = true;
        co_return start_ < buffer_.size();
    }
    if (error) co_return fail(error.message());
    co_return true;
}

runtime::Task<Result<std::optional<std::string>>> LineReader::next_line() {
    for (;;) {
        if (auto line = buffered_line()) co_return std::optional<std::string>(std::string(*line));
        auto more = co_await fill();
        if (!more) co_return fail(more.error());
        if (!*more) co_return std::optional<std::string>();
    }
}

runtime::Task<Result<Collected>> collect(ChildProcess child, std::optional<std::string> stdin_bytes) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    UniqueFd in_fd = child.take_stdin();
    UniqueFd out_fd = child.take_stdout();
    UniqueFd err_fd = child.take_stderr();

    auto feed = [](asio::any_io_executor ex, UniqueFd fd, std::optional<std::string> bytes) -> runtime::Task<Result<void>> {
        if (!fd.valid()) co_return Result<void>{};
        auto stream = make_stream(ex, std::move(fd));
        // A child that never reads its input must not hold the wait: its early exit is no failure.
        auto written = co_await write_all_and_close(stream, bytes.value_or(std::string()));
        (void)written;
        co_return Result<void>{};
    };
    auto drain = [](asio::any_io_executor ex, UniqueFd fd) -> runtime::Task<Result<std::string>> {
        if (!fd.valid()) co_return std::string();
        auto stream = make_stream(ex, std::move(fd));
        co_return co_await read_to_end(stream);
    };

    auto [fed, out, err, code] = co_await (feed(executor, std::move(in_fd), std::move(stdin_bytes)) && drain(executor, std::move(out_fd)) &&
                                           drain(executor, std::move(err_fd)) && child.async_wait());
    (void)fed;
    if (!code) co_return fail(code.error());
    if (!out) co_return fail(out.error());
    if (!err) co_return fail(err.error());
    co_return Collected{*code, std::move(out).value(), std::move(err).value()};
}

Result<Collected> collect_blocking(ChildProcess child, std::optional<std::string> stdin_bytes,
                                   std::optional<std::chrono::milliseconds> time_limit) {
    asio::io_context context;
    std::optional<Result<Collected>> outcome;
    ProcessHandlePtr handle = child.handle();
    bool timed_out = false;
    asio::steady_timer limit(context);
    if (time_limit) {
        limit.expires_after(*time_limit);
        // The kill closes the child's pipes, so the collection below ends by itself.
        limit.async_wait([&](error_code error) {
            if (error) return;
            timed_out = true;
            (void)handle->force_kill();
        });
    }
    asio::co_spawn(context, collect(std::move(child), std::move(stdin_bytes)), [&](std::exception_ptr error, Result<Collected> result) {
        limit.cancel();
        if (error) {
            outcome.emplace(fail("the wait for the child failed"));
        } else {
            outcome.emplace(std::move(result));
        }
    });
    context.run();
    if (!outcome) return fail("the wait for the child failed");
    if (*outcome && timed_out) (*outcome)->timed_out = true;
    return std::move(*outcome);
}

}  // namespace tessaline::platform
