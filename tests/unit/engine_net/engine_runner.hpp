#pragma once
// Runs the real vantaEngine with a --json request on its standard input, the way the host does,
// and hands each standard-error line to a callback while it runs.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "temp_folder.hpp"

namespace net_test {

using tessaline::Json;

struct EngineRun {
    int exit_code = -1;  // 128 + signal when killed
    std::string out;
    std::string err;
    Json reply;  // the stdout line parsed; null when there was none
    std::vector<std::string> err_lines;
};

struct RunOptions {
    std::map<std::string, std::string> env;  // added to (or replacing in) our environment
    // Called for each standard-error line; gets the child's pid so that a test can kill it.
    std::function<void(const std::string& line, pid_t pid)> on_line;
    int timeout_seconds = 60;
};

EngineRun run_engine(const Json& request, const RunOptions& options = {});

// The current of the last PROGRESS line, as the host's send log would hold it; -1 when none.
long long last_progress(const std::vector<std::string>& lines);

// A private folder under the system's temporary folder, removed at destruction.
using TempDir = tessaline::testing::TempFolder;

// A Python helper of this folder started on a free loopback port; it prints "PORT <n>" first.
class ScriptServer {
public:
    ScriptServer(const std::string& script, const std::vector<std::string>& args);
    ~ScriptServer();
    int port() const { return port_; }
    bool ok() const { return port_ > 0; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// The Python interpreter for the helper scripts.
std::string python();

std::string read_file(const std::filesystem::path& path);
// One JSON value per line, as the helper servers log what they were sent.
std::vector<Json> read_json_lines(const std::filesystem::path& path);
// The run's output and every file under the engine's data folder (its logs), searched for a
// secret.
bool appears_anywhere(const std::string& secret, const std::filesystem::path& data_dir, const EngineRun& run);

int free_port();

}  // namespace net_test
