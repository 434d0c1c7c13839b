/*
 * Starts a child process with posix_spawnp, its three standard streams on pipes and its
 * environment merged from ours and the caller's overrides. run_child then writes the child's input
 * and drains both outputs in one poll loop until each output closes, splitting standard error into
 * lines as they arrive. Only after both outputs close does it reap the child with wait4, taking
 * the exit code and peak memory. A deadline sends SIGKILL to a child that runs too long.
 */
#include "child_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tessaline::testing {

namespace {

// Collects environ into a map so that each key appears once and entries of `extra` replace ours;
// entries with no '=' are dropped, and the result comes out as KEY=VALUE strings sorted by key.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : extra) all[key] = value;
    std::vector<std::string> out;
    for (const auto& [key, value] : all) out.push_back(key + "=" + value);
    return out;
}

// The null-terminated array that posix_spawnp takes; each pointer points into `texts`, which must
// stay alive and unchanged until the spawn returns.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

// For example, a child killed by SIGKILL (9) gives 137; a status that is neither an exit nor a
// signal gives -1.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Every pipe is close-on-exec, so only the copies that dup2 places on 0, 1 and 2 survive in the
// child; each failure closes the pipes already opened and returns a ChildPipes with pid -1.
ChildPipes start_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    ChildPipes child;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) return child;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return child;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Copied because pointers() needs writable strings; args.at(0) throws std::out_of_range when
    // argv is empty.
    std::vector<std::string> args = argv;
    std::vector<std::string> environment = merged_environment(env);
    auto arg_pointers = pointers(args);
    auto env_pointers = pointers(environment);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, args.at(0).c_str(), &actions, nullptr, arg_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends at once, so end of file on out and err comes as soon as
    // the child, and anything that inherited those ends, closes them.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return child;
    }
    return ChildPipes{pid, in[1], out[0], err[0]};
}

// A child that cannot start leaves the returned run at its defaults, with exit_code -1.
ChildRun run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
    ChildRun run;
    ChildPipes child = start_child(argv, options.env);
    if (child.pid < 0) return run;
    // A write to a child that has closed its input then fails with an error instead of ending this
    // process; this setting is process-wide and stays after the call returns.
    signal(SIGPIPE, SIG_IGN);
    std::size_t written = 0;
    // With no input, standard input closes right away so that a child reading it sees end of file;
    // the -1 makes poll skip that slot.
    if (options.input.empty()) {
        close(child.in);
        child.in = -1;
    }
    std::string pending;
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    bool out_open = true, err_open = true;
    char buffer[65536];
    while (out_open || err_open) {
        // poll ignores negative descriptors, so closed streams stay in the array without being
        // watched.
        pollfd fds[3] = {{out_open ? child.out : -1, POLLIN, 0}, {err_open ? child.err : -1, POLLIN, 0}, {child.in, POLLOUT, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Past the deadline, SIGKILL is sent again on every pass and poll waits up to a second for
        // the pipes to close.
        if (left.count() <= 0) {
            kill(child.pid, SIGKILL);
            left = std::chrono::milliseconds(1000);
        }
        // A timeout or an interrupted poll just loops, so the deadline is checked again.
        if (poll(fds, 3, static_cast<int>(left.count())) <= 0) continue;
        if (child.in >= 0 && fds[2].revents != 0) {
            // Writes only what the pipe takes now; a partial write advances `written`, and an
            // error or the last byte closes the input.
            ssize_t put = write(child.in, options.input.data() + written, options.input.size() - written);
            if (put > 0) written += static_cast<std::size_t>(put);
            if (put <= 0 || written == options.input.size()) {
                close(child.in);
                child.in = -1;
            }
        }
        if (out_open && fds[0].revents != 0) {
            // revents also reports hang-ups; read then returns 0 and that stream counts as closed.
            ssize_t got = read(child.out, buffer, sizeof buffer);
            if (got <= 0) out_open = false;
            else run.out.append(buffer, static_cast<std::size_t>(got));
        }
        if (err_open && fds[1].revents != 0) {
            ssize_t got = read(child.err, buffer, sizeof buffer);
            if (got <= 0) {
                err_open = false;
                continue;
            }
            run.err.append(buffer, static_cast<std::size_t>(got));
            pending.append(buffer, static_cast<std::size_t>(got));
            // Only whole lines are handed on: chunks "a\nb" then "c\n" give the lines "a" and
            // "bc", and text after the last newline stays in `err` but never reaches err_lines.
            for (std::size_t stop; (stop = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, stop);
                pending.erase(0, stop + 1);
                run.err_lines.push_back(line);
                // The callback runs on this thread inside the loop, so a slow callback delays the
                // draining of both pipes.
                if (options.on_err_line) options.on_err_line(line, child.pid);
            }
        }
    }
    if (child.in >= 0) close(child.in);
    close(child.out);
    close(child.err);
    int status = 0;
    struct rusage usage {};
    // Blocks until the child has ended; the pipes closing does not by itself mean it has exited.
    wait4(child.pid, &status, 0, &usage);
    run.exit_code = exit_code_of(status);
    run.max_rss_kib = usage.ru_maxrss;
    return run;
}

}  // namespace tessaline::testing
