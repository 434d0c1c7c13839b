#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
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

// How often end_children looks whether its children have ended, and how long a killed child may
// take to be gone.
constexpr auto kEndPoll = std::chrono::milliseconds(20);
constexpr auto kKilledGrace = std::chrono::seconds(5);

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

Result<bool> ProcessHandle::send_signal(int signal) const {
    std::lock_guard lock(mutex_);
    if (reaped_ || has_ended(pid_)) return false;
    if (pidfd_.valid()) return pidfd_send_signal_raw(pidfd_.get(), signal) == 0;
    // Unreaped, the pid is still our child's: nobody else can have it.
    return ::kill(pid_, signal) == 0;
}

Result<bool> ProcessHandle::force_kill() const { return send_signal(SIGKILL); }

bool ProcessHandle::ended() const {
    std::lock_guard lock(mutex_);
    return reaped_ || has_ended(pid_);
}

bool ProcessHandle::reaped() const {
    std::lock_guard lock(mutex_);
    return reaped_;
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

namespace {

// What the child of a spawn reads between clone and exec. It shares the host's memory until the
// exec, so it only reads this and calls async-signal-safe functions; it writes only `error`.
struct ChildSetup {
    const char* program;
    char* const* argv;
    char* const* envp;
    int source[3];  // what goes on 0, 1 and 2: a pipe end, or -1
    bool null[3];   // /dev/null goes there
    pid_t host;
    int max_fd;     // for closing without close_range
    int error = 0;  // the errno of the step that failed
};

[[noreturn]] void child_fails(ChildSetup& setup) {
    setup.error = errno != 0 ? errno : EINVAL;
    ::_exit(127);
}

int child_main(void* arg) {
    auto& setup = *static_cast<ChildSetup*>(arg);
    // The engine ends with its host, also when the host is killed: the kernel sends SIGKILL when
    // the spawning thread ends, and that thread lives as long as the host (spawner_thread). A host
    // that died before this line has already handed us to another parent.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fails(setup);
    if (::getppid() != setup.host) ::_exit(127);

    // A handler of the host must never run here, in the host's memory: every caught signal goes
    // back to its default before the mask is lifted. SIGPIPE, which the host ignores, too.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction now {};
        if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &now) != 0) continue;
        if (now.sa_handler == SIG_DFL || (now.sa_handler == SIG_IGN && sig != SIGPIPE)) continue;
        (void)::sigaction(sig, &plain, nullptr);
    }

    // Sources below 3 move up first, so that placing one stream never overwrites another's source.
    for (int& fd : setup.source) {
        if (fd >= 0 && fd < 3 && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) child_fails(setup);
    }
    for (int target = 0; target < 3; ++target) {
        int fd = setup.source[target];
        if (setup.null[target] && (fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY)) < 0) child_fails(setup);
        if (fd < 0) continue;
        if (fd == target) {
            if (::fcntl(fd, F_SETFD, 0) != 0) child_fails(setup);
        } else if (::dup2(fd, target) < 0) {
            child_fails(setup);
        }
        if (setup.null[target] && fd != target) ::close(fd);
    }
    // Descriptors that a library of the host opened without close-on-exec stay out of the child.
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        for (int fd = 3; fd < setup.max_fd; ++fd) ::close(fd);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(setup.program, setup.argv, setup.envp);
    child_fails(setup);
}

constexpr std::size_t kChildStack = 256 * 1024;

// Starts one child, as a vfork does: the child runs on its own stack in the host's memory until
// its exec, and this thread waits meanwhile. Signals stay blocked across the clone, so that no
// handler of the host runs in the child before it has reset them.
Result<pid_t> clone_child(ChildSetup& setup) {
    static void* stack = [] {
        void* mapped = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        return mapped == MAP_FAILED ? nullptr : mapped;
    }();
    if (stack == nullptr) return fail(describe(ENOMEM));
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
    int cause = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return fail(describe(cause));
    if (setup.error != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(describe(setup.error));
    }
    return pid;
}

// The one thread that starts children. The kernel's "parent died" signal follows the thread
// that started a child, not the process: children started from a worker or a test thread that
// ends would die with it. This thread lives as long as the host.
class Spawner {
public:
    Result<pid_t> start(ChildSetup& setup) {
        std::packaged_task<Result<pid_t>()> job([&setup] { return clone_child(setup); });
        auto outcome = job.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
        return outcome.get();
    }

private:
    void run() {
        for (;;) {
            std::packaged_task<Result<pid_t>()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::packaged_task<Result<pid_t>()>> jobs_;
    std::thread thread_{[this] { run(); }};
};

Spawner& spawner_thread() {
    static auto* spawner = new Spawner;
    return *spawner;
}

struct Children {
    std::mutex mutex;
    std::vector<std::weak_ptr<const ProcessHandle>> live;
    bool refused = false;
};

// Every child started and not yet known to be reaped, for the end of the host.
Children& children() {
    static auto* all = new Children;
    return *all;
}

int descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

}  // namespace

Result<ChildProcess> spawn_process(const SpawnOptions& options) {
    // A write to a child that has gone must come back as EPIPE, not end the host.
    static const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;
    {
        std::lock_guard lock(children().mutex);
        if (children().refused) return fail("the application is closing");
    }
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

    std::string program = options.program.string();
    std::vector<char*> argv;
    argv.reserve(options.args.size() + 2);
    argv.push_back(program.data());
    std::vector<std::string> args = options.args;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    ChildSetup setup{program.c_str(),
                     argv.data(),
                     environ,
                     {child_in.get(), child_out.get(), child_err.get()},
                     {options.in == Stdio::Null, options.out == Stdio::Null, options.err == Stdio::Null},
                     ::getpid(),
                     descriptor_limit()};
    auto pid = spawner_thread().start(setup);
    if (!pid) return fail(pid.error());

    // Nobody reaps the child before us, so this pidfd names exactly our child.
    UniqueFd pidfd(g_pidfd_enabled.load() ? pidfd_open_raw(*pid) : -1);
    if (pidfd.valid()) ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
    auto handle = std::make_shared<const ProcessHandle>(*pid, std::move(pidfd));
    {
        std::lock_guard lock(children().mutex);
        auto& live = children().live;
        std::erase_if(live, [](const auto& weak) {
            auto child = weak.lock();
            return !child || child->reaped();
        });
        live.push_back(handle);
    }
    return ChildProcess(std::move(handle), std::move(parent_in), std::move(parent_out), std::move(parent_err));
}

std::vector<ProcessHandlePtr> live_children() {
    std::lock_guard lock(children().mutex);
    std::vector<ProcessHandlePtr> out;
    for (const auto& weak : children().live) {
        if (auto child = weak.lock(); child && !child->reaped()) out.push_back(std::move(child));
    }
    return out;
}

void refuse_new_children(bool refused) {
    std::lock_guard lock(children().mutex);
    children().refused = refused;
}

runtime::Task<void> end_children(std::vector<ProcessHandlePtr> children, std::chrono::milliseconds grace) {
    for (const ProcessHandlePtr& child : children) (void)child->send_signal(SIGTERM);
    co_await kill_after_grace(std::move(children), grace);
}

runtime::Task<void> kill_after_grace(std::vector<ProcessHandlePtr> children, std::chrono::milliseconds grace) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto all_ended = [&children] {
        return std::all_of(children.begin(), children.end(), [](const ProcessHandlePtr& child) { return child->ended(); });
    };
    auto wait_until = [&](std::chrono::steady_clock::time_point deadline) -> runtime::Task<void> {
        while (!all_ended() && std::chrono::steady_clock::now() < deadline) {
            timer.expires_after(kEndPoll);
            co_await timer.async_wait(asio::use_awaitable);
        }
    };
    co_await wait_until(std::chrono::steady_clock::now() + grace);
    if (all_ended()) co_return;
    for (const ProcessHandlePtr& child : children) (void)child->force_kill();
    co_await wait_until(std::chrono::steady_clock::now() + kKilledGrace);
}

asio::posix::stream_descriptor make_stream(const asio::any_io_executor& executor, UniqueFd fd) {
    return asio::posix::stream_descriptor(executor, fd.release());
}

runtime::Task<Result<std::string>> read_to_end(asio::posix::stream_descriptor& stream, std::size_t most, bool* cut) {
    std::string all;
    std::array<char, 65536> chunk;
    for (;;) {
        error_code error;
        std::size_t n = co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
        if (n > most - all.size()) {
            if (cut != nullptr) *cut = true;
            n = most - all.size();
        }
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

std::size_t LineReader::make_room() {
    // Lines already given are dropped once per read, not once per line.
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    std::size_t old = buffer_.size();
    buffer_.resize(old + capacity_);
    return old;
}

Result<bool> LineReader::took(std::size_t old, std::size_t n, const error_code& error) {
    buffer_.resize(old + n);
    if (error == asio::error::eof) {
        ended_ = true;
        return start_ < buffer_.size();
    }
    if (error) return fail(error.message());
    return true;
}

runtime::Task<Result<bool>> LineReader::fill() {
    if (ended_) co_return start_ < buffer_.size();
    std::size_t old = make_room();
    error_code error;
    std::size_t n = co_await stream_.async_read_some(asio::buffer(buffer_.data() + old, capacity_),
                                                     asio::redirect_error(asio::use_awaitable, error));
    co_return took(old, n, error);
}

Result<std::optional<bool>> LineReader::fill_now() {
    if (ended_) return std::optional<bool>(start_ < buffer_.size());
    std::size_t old = make_room();
    error_code error;
    stream_.non_blocking(true, error);
    std::size_t n = error ? 0 : stream_.read_some(asio::buffer(buffer_.data() + old, capacity_), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
        buffer_.resize(old);
        return std::optional<bool>();
    }
    auto more = took(old, n, error);
    if (!more) return fail(more.error());
    return std::optional<bool>(*more);
}

runtime::Task<Result<void>> LineReader::readable() {
    error_code error;
    co_await stream_.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return fail(error.message());
    co_return Result<void>{};
}

std::size_t LineReader::unread_in_pipe() {
    int unread = 0;
    if (!stream_.is_open() || ::ioctl(stream_.native_handle(), FIONREAD, &unread) != 0 || unread < 0) return 0;
    return static_cast<std::size_t>(unread);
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
    bool cut = false;
    auto drain = [](asio::any_io_executor ex, UniqueFd fd, bool* cut) -> runtime::Task<Result<std::string>> {
        if (!fd.valid()) co_return std::string();
        auto stream = make_stream(ex, std::move(fd));
        co_return co_await read_to_end(stream, kMostCollected, cut);
    };

    // Standard error only ever adds to an error text: its start is enough.
    auto [fed, out, err, code] = co_await (feed(executor, std::move(in_fd), std::move(stdin_bytes)) &&
                                           drain(executor, std::move(out_fd), &cut) && drain(executor, std::move(err_fd), nullptr) &&
                                           child.async_wait());
    (void)fed;
    if (!code) co_return fail(code.error());
    if (!out) co_return fail(out.error());
    if (!err) co_return fail(err.error());
    co_return Collected{*code, std::move(out).value(), std::move(err).value(), false, cut};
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
