#pragma once
// Runs the real engine binary for the tests: whole runs with collected output, and runs that the
// test watches line by line and may kill.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "temp_folder.hpp"

namespace vanta::test {

namespace fs = std::filesystem;
using tessaline::Json;

fs::path fixture(const std::string& name);

// A fresh folder per test, removed at the end; also the APPDATA of the engines it starts.
using TempDir = tessaline::testing::TempFolder;

struct EngineRun {
    int exit_code = -1;
    std::string out;
    std::string err;
    long max_rss_kib = 0;  // the engine's peak resident memory
    // The reply: the whole of standard output as one JSON value (null when it is none).
    Json reply() const;
    std::vector<std::string> err_lines() const;
};

// Runs vantaEngine with `args` and APPDATA set to `appdata`, feeding `input` on standard input.
// `env` is added to the engine's environment.
EngineRun run_engine(const std::vector<std::string>& args, const fs::path& appdata, const std::string& input = "",
                     const std::map<std::string, std::string>& env = {});

// run_engine with no file of the engine's allowed past `bytes`: a write beyond fails (EFBIG), as on
// a full disk, on whichever thread writes. With `signal_left` the engine starts with SIGXFSZ as
// the system leaves it (ending the process), which it must set aside itself.
EngineRun run_engine_with_file_limit(const std::vector<std::string>& args, const fs::path& appdata, std::uint64_t bytes,
                                     const std::map<std::string, std::string>& env = {}, bool signal_left = false);

// run_engine for a test of the engine's peak memory (max_rss_kib). A child shares our memory until
// it runs the engine and its peak starts from ours: what we hold is given back and our peak reset
// first, so the peak is the engine's own.
EngineRun run_engine_for_peak(const std::vector<std::string>& args, const fs::path& appdata);

// An engine run the test follows while it works.
class EngineProcess {
public:
    EngineProcess(const std::vector<std::string>& args, const fs::path& appdata);
    ~EngineProcess();
    // The next standard-error line, or nothing when none comes within `timeout`.
    std::optional<std::string> next_err_line(std::chrono::milliseconds timeout);
    // Waits for a standard-error line that starts with `prefix` and ends with `suffix`; a paused
    // run reports the items counted so far, which a count still running leaves open.
    bool wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout, const std::string& suffix = "");
    void kill_now();
    pid_t pid() const { return pid_; }
    // Waits for the end; returns the exit status (128 + signal when killed) and collects stdout.
    int wait();
    const std::string& out() const { return out_; }

private:
    void pump(int timeout_ms);
    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_buffer_;
    bool err_closed_ = false;
};

// Where an engine run with APPDATA at `data` keeps the checkpoint of `input` into `format` in
// `out`: the host's path (platform::checkpoint_file) under that data folder.
fs::path checkpoint_of(const TempDir& data, const fs::path& input, const std::string& format, const fs::path& out,
                       const std::string& message_id = "all");

// Runs the engine with `args` (a conversion whose --pause-file is `pause`) with the marker in
// place, so that it stops at its first checkpoint, kills it there and takes the marker away.
// False when it never reported the pause.
bool stop_at_first_checkpoint(const std::vector<std::string>& args, const fs::path& pause, const fs::path& appdata);

// Writes a simple mbox of `count` messages and returns its bytes.
std::string write_generated_mbox(const fs::path& path, int count, int body_lines = 20);

// What a shell command writes on standard output; `status` gets pclose's status (-1 when it
// could not start).
std::string command_output(const std::string& command, int* status = nullptr);

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& bytes);

}  // namespace vanta::test
