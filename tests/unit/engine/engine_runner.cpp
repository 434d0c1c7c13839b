/*
 * Starts the engine binary as a child process for the tests and collects what it writes. Whole
 * runs go through run_argv, which passes argv, environment and standard input to run_child and
 * copies its result into an EngineRun. The file-limit and peak-memory variants only reshape argv
 * or reset this process's memory counters before that. EngineProcess keeps the child's pipes open
 * so a test can read standard error line by line (pump, next_err_line, wait_for_line) and kill the
 * child. wait must come last, since it drains both pipes, closes them and reaps the child.
 */
#include "engine_runner.hpp"

#include "child_run.hpp"
#include "common/data_folder.hpp"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vanta::test {

// fixture("") yields the fixture folder itself, which the fixture-walking test relies on.
fs::path fixture(const std::string& name) { return fs::path(VANTA_FIXTURES) / name; }

fs::path checkpoint_of(const TempDir& data, const fs::path& input, const std::string& format, const fs::path& out, const std::string& message_id) {
    // Only the file name of the platform's checkpoint path is kept, re-rooted under
    // Quillane/checkpoints inside the test's own data folder.
    return data / "Quillane" / "checkpoints" /
           tessaline::platform::checkpoint_file(input.string(), format, out.string(), message_id).filename();
}

Json EngineRun::reply() const {
    // Parsing with exceptions off turns malformed or empty output into a discarded value instead
    // of throwing, and that is returned as null JSON.
    Json value = Json::parse(out, nullptr, false);
    return value.is_discarded() ? Json() : value;
}

std::vector<std::string> EngineRun::err_lines() const {
    std::vector<std::string> lines;
    std::size_t at = 0;
    // Splits on '\n' without keeping the ends. A trailing newline adds no empty last line, so
    // "a\nb\n" gives "a","b", while "a\n\nb" keeps the empty middle line. Empty err gives no
    // lines.
    while (at < err.size()) {
        std::size_t stop = err.find('\n', at);
        lines.push_back(err.substr(at, stop == std::string::npos ? std::string::npos : stop - at));
        at = stop == std::string::npos ? err.size() : stop + 1;
    }
    return lines;
}

namespace {

EngineRun run_argv(const std::vector<std::string>& argv, const fs::path& appdata, const std::string& input,
                   const std::map<std::string, std::string>& env) {
    tessaline::testing::ChildOptions options;
    options.env = env;
    // Set after copying env, so it overrides any APPDATA the caller passed.
    options.env["APPDATA"] = appdata.string();
    options.input = input;
    options.limit = std::chrono::minutes(10);  // the test's own time limit catches a hang first
    auto child = tessaline::testing::run_child(argv, options);
    // A -1 exit with no output at all is treated as a failed start. A run that printed something
    // is returned as is.
    if (child.exit_code == -1 && child.out.empty() && child.err.empty()) throw std::runtime_error("engine did not start");
    EngineRun run;
    run.exit_code = child.exit_code;
    run.out = std::move(child.out);
    run.err = std::move(child.err);
    run.max_rss_kib = child.max_rss_kib;
    return run;
}

}  // namespace

EngineRun run_engine(const std::vector<std::string>& args, const fs::path& appdata, const std::string& input,
                     const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv = {VANTA_ENGINE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_argv(argv, appdata, input, env);
}

EngineRun run_engine_with_file_limit(const std::vector<std::string>& args, const fs::path& appdata, std::uint64_t bytes,
                                     const std::map<std::string, std::string>& env, bool signal_left) {
    // The shell sets SIGXFSZ to ignored ('') or default (-) and execs prlimit, which sets the
    // limit and execs the engine. "$0" is VANTA_ENGINE, the word after the -c script, and "$@" is
    // the appended args. An ignored signal stays ignored across exec, so the engine sees EFBIG on
    // writes.
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     std::string(signal_left ? "trap - XFSZ; " : "trap '' XFSZ; ") + "exec prlimit --fsize=" +
                                         std::to_string(bytes) + " \"$0\" \"$@\"",
                                     VANTA_ENGINE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_argv(argv, appdata, "", env);
}

EngineRun run_engine_for_peak(const std::vector<std::string>& args, const fs::path& appdata) {
    // Writing 5 to clear_refs resets this process's peak resident size. malloc_trim first hands
    // freed heap back, so the reset starts from a lower mark.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return run_engine(args, appdata);
}

EngineProcess::EngineProcess(const std::vector<std::string>& args, const fs::path& appdata) {
    std::vector<std::string> argv = {VANTA_ENGINE};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = tessaline::testing::start_child(argv, {{"APPDATA", appdata.string()}});
    if (child.pid < 0) throw std::runtime_error("engine did not start");
    // Standard input is closed at once, so the engine sees end of input right away.
    close(child.in);
    pid_ = child.pid;
    out_fd_ = child.out;
    err_fd_ = child.err;
}

// Kills and reaps a child the test left running. After wait, pid_ is -1 and this does nothing.
EngineProcess::~EngineProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        wait();
    }
}

// One poll round reads at most one buffer from each ready pipe. A timeout or poll error returns
// with nothing read. A zero read on stdout is ignored, but a zero or failed read on stderr marks
// it closed, after which only stdout is polled.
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

// Whole lines already buffered are returned first. A final fragment without '\n' is never
// returned, so once stderr closes the result is nullopt even with time left.
std::optional<std::string> EngineProcess::next_err_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::size_t stop = err_buffer_.find('\n');
        if (stop != std::string::npos) {
            std::string line = err_buffer_.substr(0, stop);
            err_buffer_.erase(0, stop + 1);
            return line;
        }
        // The remaining time is recomputed each pass, so repeated pumps stay within the one
        // deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || err_closed_) return std::nullopt;
        pump(static_cast<int>(left));
    }
}

bool EngineProcess::wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout, const std::string& suffix) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto line = next_err_line(left);
        if (!line) return false;
        // rfind at 0 tests "starts with". The size check keeps prefix and suffix from overlapping:
        // "PROGRESS:" and ":Paused" match "PROGRESS:3:Paused" but not "PROGRESS:Paused" (15 < 9 +
        // 7). Lines that don't match are consumed and lost.
        if (line->rfind(prefix, 0) == 0 && line->size() >= prefix.size() + suffix.size() &&
            line->compare(line->size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    }
    return false;
}

void EngineProcess::kill_now() {
    if (pid_ > 0) kill(pid_, SIGKILL);
}

// Calling this a second time returns -1.
int EngineProcess::wait() {
    if (pid_ <= 0) return -1;
    // Stderr is drained to its end and its lines thrown away, then stdout is read with blocking
    // reads until end of file, and only then is the child reaped.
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
    return tessaline::testing::exit_code_of(status);
}

bool stop_at_first_checkpoint(const std::vector<std::string>& args, const fs::path& pause, const fs::path& appdata) {
    // The pause marker exists before the engine starts, so the engine pauses at its first
    // checkpoint. It is removed only after the block has killed and reaped the engine.
    write_file(pause, "");
    bool paused = false;
    {
        EngineProcess engine(args, appdata);
        paused = engine.wait_for_line("PROGRESS:", std::chrono::seconds(20), ":Paused");
        engine.kill_now();
        engine.wait();
    }
    fs::remove(pause);
    return paused;
}

std::string write_generated_mbox(const fs::path& path, int count, int body_lines) {
    std::string bytes;
    for (int n = 0; n < count; ++n) {
        // Each message opens with an envelope line. Its address and Message-ID carry n, so every
        // message is distinct.
        bytes += "From gen" + std::to_string(n) + "@example.com Mon Jan  1 10:00:00 2024\n";
        bytes += "From: Gen <gen" + std::to_string(n) + "@example.com>\nTo: x@example.org\n";
        bytes += "Subject: Generated message " + std::to_string(n) + "\n";
        bytes += "Date: Mon, 1 Jan 2024 10:00:00 +0000\nMessage-ID: <gen-" + std::to_string(n) + "@example.com>\n\n";
        for (int l = 0; l < body_lines; ++l) {
            bytes += l == 3 ? ">From a quoted line " + std::to_string(l) + "\n"
                            : "Line " + std::to_string(l) + " of message " + std::to_string(n) + "\n";
        }
        bytes += "\n";
    }
    write_file(path, bytes);
    return bytes;
}

std::string command_output(const std::string& command, int* status) {
    std::string out;
    // -1 stays only if popen fails; otherwise the caller gets pclose's raw wait status, not the
    // exit code.
    if (status != nullptr) *status = -1;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    int closed = ::pclose(pipe);
    if (status != nullptr) *status = closed;
    return out;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Binary mode avoids any newline translation; a file that can't be opened reads as empty.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& bytes) {
    // Parent folders are created first; an existing file is truncated.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vanta::test
