// Figures of the engine runs: relay throughput beside a plain read-and-split of the same pipe,
// and the host's cost of one collected run beside a bare posix_spawn and wait.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine_runs/engine_start.hpp"
#include "engine_runs/output_parsing.hpp"
#include "engine_runs/progress_relay.hpp"
#include "platform/process.hpp"
#include "scripted_engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

// Benchmarks the engine runs: relaying a flood of progress lines into a sink that only counts
// events, next to a plain read-and-count of the same pipe, and then several ways of starting and
// collecting a child process. main scripts a ScriptedEngine, interleaves five rounds of the two
// throughput runs and checks that no line was lost. It then rescripts the engine and interleaves a
// thousand rounds of five start variants, printing medians and ratios against the bare posix_spawn
// runs. NullApp is the sink the relay emits into; each helper times its own child from spawn to
// wait unless it says otherwise.
extern char** environ;

namespace {
using namespace tessaline;
using Clock = std::chrono::steady_clock;

// Counts the events, keeps the last one's payload and drops the rest.
class NullApp : public framework::AppHandle {
public:
    framework::WindowPtr get_window(std::string_view) override { return nullptr; }
    // Both emit paths count events. The JSON one also pays for dump() inside the timed region.
    Result<void> emit(const std::string&, const Json& payload) override {
        ++events;
        last = payload.dump();
        return {};
    }
    Result<void> emit_text(const std::string&, std::string payload) override {
        ++events;
        last = std::move(payload);
        return {};
    }
    Result<void> open_url(const std::string&) override { return {}; }
    // Aborting means any dialog or exit request during a run ends the benchmark instead of going
    // unnoticed.
    framework::Dialogs& dialogs() override { std::abort(); }
    [[noreturn]] void exit(int) override { std::abort(); }
    std::size_t events = 0;
    std::string last;
};

// The relay sends one event per progress line, in hand-overs of what the reads held; the last
// event must carry the last line.
double relay_seconds(const std::filesystem::path& engine, long lines, std::size_t& events, bool& last_seen) {
    NullApp app;
    auto start = Clock::now();
    auto child = platform::spawn_process({engine, {}, platform::Stdio::Null});
    // The coroutine runs on the runtime's executor. done.get() blocks until the relay has drained
    // stderr and the child has been reaped, and rethrows anything the coroutine threw.
    auto done = boost::asio::co_spawn(
        runtime::executor(),
        [&]() -> runtime::Task<void> {
            platform::LineReader reader(platform::make_stream(co_await boost::asio::this_coro::executor, child->take_stderr()));
            co_await engine_runs::relay_convert_progress(&app, std::move(reader), "conv_1");
            (void)co_await child->async_wait();
        }(),
        boost::asio::use_future);
    done.get();
    events = app.events;
    std::string last_item = "Item " + std::to_string(lines);
    // The final event must contain "Item N" for the flood's line count N. This shows the relay
    // delivered the last line and did not drop the tail.
    last_seen = app.last.find(last_item) != std::string::npos;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double plain_split_seconds(const std::filesystem::path& engine, std::size_t& lines) {
    auto start = Clock::now();
    auto child = platform::spawn_process({engine, {}, platform::Stdio::Null});
    platform::UniqueFd err = child->take_stderr();
    std::vector<char> buffer(8192);
    lines = 0;
    for (;;) {
        ssize_t n = ::read(err.get(), buffer.data(), buffer.size());
        if (n <= 0) break;
        // Counts newlines in each read with memchr. The search length shrinks as p moves past each
        // match.
        for (const char* p = buffer.data(); (p = static_cast<const char*>(std::memchr(p, '\n', buffer.data() + n - p))); ++p) {
            ++lines;
        }
    }
    (void)child->wait();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // For the five rounds this is index 2; for even counts it is the upper of the two middle
    // values.
    return v[v.size() / 2];
}

// The reference cost: spawn plus wait, with no pipes and no file actions, measured in
// microseconds.
double bare_spawn_true() {
    auto start = Clock::now();
    pid_t pid;
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ);
    int status;
    waitpid(pid, &status, 0);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The start alone (until the child runs its program), as the host made it before its children
// were bound to end with it: posix_spawn with piped output and the host's descriptors closed.
double posix_spawn_piped_start() {
    int out[2], err[2];
    (void)::pipe2(out, O_CLOEXEC);
    (void)::pipe2(err, O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid;
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    // Only the posix_spawn call is timed. Making the pipes, closing them and waiting happen
    // outside the measurement. The dup2 copies drop O_CLOEXEC, so the child keeps its stdout and
    // stderr while closefrom clears descriptors from 3 up.
    auto start = Clock::now();
    posix_spawn(&pid, "/bin/true", &actions, nullptr, argv, environ);
    double took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    int status;
    waitpid(pid, &status, 0);
    return took;
}

// The same start through the host's own (one long-lived thread, the child bound to end with the host).
double host_start() {
    auto start = Clock::now();
    // Only spawn_process is timed; the child is reaped with a plain waitpid on its pid afterwards.
    auto child = platform::spawn_process({"/bin/true", {}, platform::Stdio::Null});
    double took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    int status;
    waitpid(child->pid(), &status, 0);
    return took;
}

double collected_run(const std::filesystem::path& program) {
    auto start = Clock::now();
    // Includes spawning, collecting both outputs and building the reply. With /bin/true the
    // arguments are ignored and the output is empty.
    auto collected = engine_runs::run_collected_blocking(program, {"explore", "/x"});
    Json reply = engine_runs::engine_output_reply(collected->exit_code, collected->out, collected->err);
    (void)reply;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main() {
    testing::ScriptedEngine engine;
    const long kLines = 1000000;
    engine.script("flood " + std::to_string(kLines) + "\n");

    std::vector<double> relay, plain;
    for (int round = 0; round < 5; ++round) {
        std::size_t events = 0, lines = 0;
        bool last_seen = false;
        relay.push_back(relay_seconds(engine.engine_path(), kLines, events, last_seen));
        plain.push_back(plain_split_seconds(engine.engine_path(), lines));
        // events only has to be nonzero, while the plain count must match the line count exactly.
        if (!last_seen || events == 0 || lines != static_cast<std::size_t>(kLines)) {
            std::fprintf(stderr, "lost lines: %zu events without the last line, %zu lines read\n", events, lines);
            return 1;
        }
        if (round == 0) std::printf("relay events for 1,000,000 lines: %zu\n", events);
    }
    double r = median(relay), p = median(plain);
    std::printf("relay, 1,000,000 PROGRESS lines to a null sink: median %.3f s = %.0f lines/s\n", r, kLines / r);
    std::printf("plain read-and-split of the same pipe:           median %.3f s = %.0f lines/s\n", p, kLines / p);
    std::printf("ratio relay / plain: %.2f\n", r / p);

    // The start runs collect the scripted engine's single JSON line instead of the flood.
    engine.script("out {\"Folders\":[]}\n");
    const int kRuns = 1000;
    std::vector<double> bare, piped, host_started, host_true, host_engine;
    for (int i = 0; i < kRuns; ++i) {
        // Each round runs all five measurements back to back, so drift in machine load spreads
        // over every series alike.
        bare.push_back(bare_spawn_true());
        piped.push_back(posix_spawn_piped_start());
        host_started.push_back(host_start());
        host_true.push_back(collected_run("/bin/true"));
        host_engine.push_back(collected_run(engine.engine_path()));
    }
    double b = median(bare), h = median(host_true), e = median(host_engine);
    std::printf("posix_spawn /bin/true + waitpid:                  median %.0f us\n", b);
    double pp = median(piped), hs = median(host_started);
    std::printf("start alone, posix_spawn with pipes:              median %.0f us\n", pp);
    std::printf("start alone, the host's (bound to end with it):   median %.0f us (ratio %.2f)\n", hs, hs / pp);
    std::printf("collected run of /bin/true (pipes, pidfd, parse): median %.0f us (ratio %.2f)\n", h, h / b);
    std::printf("collected run of the scripted engine:             median %.0f us (ratio %.2f)\n", e, e / b);
    return 0;
}
