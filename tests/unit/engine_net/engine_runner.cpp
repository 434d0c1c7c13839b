/*
 * Helpers that the engine's network tests share. run_engine feeds one JSON request to the engine
 * binary through the shared child runner, then keeps the last stdout line that starts with '{' as
 * the parsed reply. ScriptServer spawns a Python helper with its stdout on a pipe, reads the first
 * line for "PORT <n>", and at destruction stops the helper with SIGTERM and reaps it. Its port
 * means something only when ok() is true. The other functions read logs and files, search a
 * finished run and its data folder for a secret, and ask the kernel for a loopback port.
 */
#include "engine_runner.hpp"

#include "child_run.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// posix_spawnp is given this process's environment, so the helper inherits every variable the test
// has.
extern char** environ;

namespace net_test {
namespace fs = std::filesystem;

namespace {

// Builds the NULL-terminated argv that posix_spawnp needs. The pointers point into `texts`, so
// that vector must stay alive and unresized while the result is in use.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::string python() {
    // The system's own interpreter: wrappers earlier on PATH cost a second per start.
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// The whole request goes in as one dump on standard input, with the engine run as "--json -". The
// env, the stderr line callback and the timeout of `options` pass straight to the child runner.
EngineRun run_engine(const Json& request, const RunOptions& options) {
    tessaline::testing::ChildOptions child_options;
    child_options.env = options.env;
    child_options.input = request.dump();
    child_options.on_err_line = options.on_line;
    child_options.limit = std::chrono::seconds(options.timeout_seconds);
    auto child = tessaline::testing::run_child({VANTA_ENGINE_PATH, "--json", "-"}, child_options);
    EngineRun run;
    run.exit_code = child.exit_code;
    run.out = std::move(child.out);
    run.err = std::move(child.err);
    run.err_lines = std::move(child.err_lines);
    std::istringstream lines(run.out);
    std::string line;
    // Each line starting with '{' is parsed without throwing and overwrites the reply, so the last
    // such line wins. One that fails to parse sets the reply to null, even after an earlier good
    // line. Lines of other text are ignored.
    while (std::getline(lines, line)) {
        if (!line.empty() && line.front() == '{') {
            run.reply = Json::parse(line, nullptr, false);
            if (run.reply.is_discarded()) run.reply = nullptr;
        }
    }
    return run;
}

// Skipping the 9 characters of "PROGRESS:" leaves atoll to read digits up to the next colon, so
// "PROGRESS:4:6" gives 4. A later line replaces an earlier one.
long long last_progress(const std::vector<std::string>& lines) {
    long long current = -1;
    for (const std::string& line : lines) {
        if (line.rfind("PROGRESS:", 0) == 0) current = std::atoll(line.c_str() + 9);
    }
    return current;
}

// "-u" keeps the helper's output unbuffered, so its PORT line reaches the pipe at once. If the
// pipe or the spawn fails, port_ stays 0 and ok() is false.
ScriptServer::ScriptServer(const std::string& script, const std::vector<std::string>& args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv_text = {python(), "-u", std::string(NET_TEST_SCRIPTS) + "/" + script};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    auto argv = pointers(argv_text);
    int spawned = posix_spawnp(&pid_, argv_text[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        pid_ = -1;
        close(out[0]);
        return;
    }
    std::string first;
    pollfd wait{out[0], POLLIN, 0};
    // Generous: the helper's first line may be slow on a loaded machine, and arrives well before.
    while (first.find('\n') == std::string::npos && poll(&wait, 1, 60000) > 0) {
        char c[256];
        ssize_t n = read(out[0], c, sizeof c);
        // Reading stops at the first newline, at EOF or an error, or after 60 seconds with nothing
        // to read. Anything after the newline in that read is dropped with the pipe.
        if (n <= 0) break;
        first.append(c, static_cast<std::size_t>(n));
    }
    close(out[0]);
    // Only a first line beginning "PORT " sets the port; "PORT 5123\n" gives 5123.
    if (first.rfind("PORT ", 0) == 0) port_ = std::atoi(first.c_str() + 5);
}

ScriptServer::~ScriptServer() {
    // The blocking wait reaps the helper before the test's temporary folder, which holds its state
    // file, is removed.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

std::vector<Json> read_json_lines(const fs::path& path) {
    std::vector<Json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) out.push_back(Json::parse(line));
    return out;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Searches stderr and stdout first, then reads each regular file under data_dir whole. A missing
// folder only sets ec and yields no entries.
bool appears_anywhere(const std::string& secret, const fs::path& data_dir, const EngineRun& run) {
    if (run.err.find(secret) != std::string::npos || run.out.find(secret) != std::string::npos) return true;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(data_dir, ec)) {
        if (entry.is_regular_file() && read_file(entry.path()).find(secret) != std::string::npos) return true;
    }
    return false;
}

// Binding loopback to port 0 lets the kernel pick a free port, which getsockname reads back. The
// socket is closed before returning, so another process may take the port first. The result is 0
// when bind fails.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        socklen_t size = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

}  // namespace net_test
