#include "engine_runner.hpp"

#include "platform/paths.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vanta::test {

fs::path fixture(const std::string& name) { return fs::path(VANTA_FIXTURES) / name; }

fs::path checkpoint_of(const TempDir& data, const fs::path& input) {
    return data / "Quillane" / "checkpoints" / tessaline::platform::checkpoint_file(input.string()).filename();
}

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() / ("vanta-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

Json EngineRun::reply() const {
    Json value = Json::parse(out, nullptr, false);
    return value.is_discarded() ? Json() : value;
}

std::vector<std::string> EngineRun::err_lines() const {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < err.size()) {
        std::size_t stop = err.find('\n', at);
        lines.push_back(err.substr(at, stop == std::string::npos ? std::string::npos : stop - at));
        at = stop == std::string::npos ? err.size() : stop + 1;
    }
    return lines;
}

namespace {

pid_t spawn(const std::vector<std::string>& args, const fs::path& appdata, int& in_fd, int& out_fd, int& err_fd) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argv_text = {VANTA_ENGINE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string appdata_text = appdata.string();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        setenv("APPDATA", appdata_text.c_str(), 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    in_fd = in_pipe[1];
    out_fd = out_pipe[0];
    err_fd = err_pipe[0];
    return pid;
}

int exit_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

EngineRun run_engine(const std::vector<std::string>& args, const fs::path& appdata, const std::string& input) {
    int in_fd, out_fd, err_fd;
    pid_t pid = spawn(args, appdata, in_fd, out_fd, err_fd);
    signal(SIGPIPE, SIG_IGN);
    std::size_t written = 0;
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    EngineRun run;
    bool out_open = true, err_open = true;
    char buffer[65536];
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out_fd, POLLIN, 0};
        if (err_open) fds[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        if (poll(fds, static_cast<nfds_t>(n), 60000) <= 0) break;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in_fd) {
                ssize_t put = write(in_fd, input.data() + written, input.size() - written);
                if (put > 0) written += static_cast<std::size_t>(put);
                if (put <= 0 || written == input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                if (fds[i].fd == out_fd) out_open = false;
                else err_open = false;
                continue;
            }
            (fds[i].fd == out_fd ? run.out : run.err).append(buffer, static_cast<std::size_t>(got));
        }
    }
    if (in_fd >= 0) close(in_fd);
    close(out_fd);
    close(err_fd);
    int status = 0;
    waitpid(pid, &status, 0);
    run.exit_code = exit_status(status);
    return run;
}

EngineProcess::EngineProcess(const std::vector<std::string>& args, const fs::path& appdata) {
    int in_fd;
    pid_ = spawn(args, appdata, in_fd, out_fd_, err_fd_);
    close(in_fd);
}

EngineProcess::~EngineProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        wait();
    }
}

void EngineProcess::pump(int timeout_ms) {
    if (out_fd_ < 0) return;
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int n = err_closed_ ? 1 : 2;
    if (poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0) return;
    char buffer[65536];
    if (fds[0].revents != 0) {
        ssize_t got = read(out_fd_, buffer, sizeof buffer);
        if (got > 0) out_.append(buffer, static_cast<std::size_t>(got));
    }
    if (n == 2 && fds[1].revents != 0) {
        ssize_t got = read(err_fd_, buffer, sizeof buffer);
        if (got > 0) err_buffer_.append(buffer, static_cast<std::size_t>(got));
        else err_closed_ = true;
    }
}

std::optional<std::string> EngineProcess::next_err_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::size_t stop = err_buffer_.find('\n');
        if (stop != std::string::npos) {
            std::string line = err_buffer_.substr(0, stop);
            err_buffer_.erase(0, stop + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || err_closed_) return std::nullopt;
        pump(static_cast<int>(left));
    }
}

bool EngineProcess::wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout,
                                  const std::string& suffix) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto line = next_err_line(left);
        if (!line) return false;
        if (line->rfind(prefix, 0) == 0 && line->size() >= prefix.size() + suffix.size() &&
            line->compare(line->size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    }
    return false;
}

void EngineProcess::kill_now() {
    if (pid_ > 0) kill(pid_, SIGKILL);
}

int EngineProcess::wait() {
    if (pid_ <= 0) return -1;
    while (!err_closed_) {
        pump(1000);
        err_buffer_.clear();
    }
    char buffer[65536];
    for (;;) {
        ssize_t got = read(out_fd_, buffer, sizeof buffer);
        if (got <= 0) break;
        out_.append(buffer, static_cast<std::size_t>(got));
    }
    close(out_fd_);
    close(err_fd_);
    out_fd_ = err_fd_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return exit_status(status);
}

std::string write_generated_mbox(const fs::path& path, int count, int body_lines) {
    std::string bytes;
    for (int n = 0; n < count; ++n) {
        bytes += "From gen" + std::to_string(n) + "@example.com Mon Jan  1 10:00:00 2024\n";
        bytes += "From: Gen <gen" + std::to_string(n) + "@example.com>\nTo: x@example.org\n";
        bytes += "Subject: Generated message " + std::to_string(n) + "\n";
        bytes += "Date: Mon, 1 Jan 2024 10:00:00 +0000\nMessage-ID: <gen-" + std::to_string(n) + "@example.com>\n\n";
        for (int l = 0; l < body_lines; ++l) {
            bytes += l == 3 ? ">From a quoted line " + std::to_string(l) + "\n" : "Line " + std::to_string(l) + " of message " + std::to_string(n) + "\n";
        }
        bytes += "\n";
    }
    write_file(path, bytes);
    return bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vanta::test
