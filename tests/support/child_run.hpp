#pragma once
// A child process run the way the host runs the engine: its standard input written, both outputs
// collected, standard-error lines handed over as they come. Plain C++, for the engine's tests.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tessaline::testing {

struct ChildRun {
    int exit_code = -1;  // 128 + signal when killed; -1 when it could not start
    std::string out;
    std::string err;
    std::vector<std::string> err_lines;  // the whole lines of `err`
    long max_rss_kib = 0;                // the child's peak resident memory
};

struct ChildOptions {
    std::map<std::string, std::string> env;  // added to (or replacing in) our environment
    std::string input;                       // written to standard input, which then closes
    // Called for each standard-error line; gets the child's pid so that a test can kill it.
    std::function<void(const std::string& line, pid_t pid)> on_err_line;
    std::chrono::seconds limit{60};  // a child that runs longer is killed
};

// Runs argv[0] (looked up on PATH when it has no slash) with `argv` to its end.
ChildRun run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

// A started child and our ends of its three pipes (close-on-exec), for a test that follows a run.
struct ChildPipes {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
};
ChildPipes start_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// The exit code of a waited-for status: 128 + signal when the child was killed.
int exit_code_of(int status);

}  // namespace tessaline::testing
