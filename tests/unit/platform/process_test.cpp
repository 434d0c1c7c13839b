/*
 * Tests the platform process layer: spawn_process starts a child with chosen stdio, collect and
 * collect_blocking gather its output and exit code, a child's handle kills it by pidfd or by pid,
 * and end_children, live_children and refuse_new_children act on every child at once. The run
 * helper spawns a task on the runtime executor and blocks on its future, and sh wraps a script in
 * spawn and collect. Tests that switch pidfd use off do so only around spawn_process and switch it
 * back at once, because the choice holds for the child spawned meanwhile, as the later pidfd() < 0
 * check shows.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/process.hpp"
#include "runtime/task.hpp"

namespace tessaline::platform {
namespace {

// Blocks the calling thread on the future, so a test reads as sequential code; an exception thrown
// by the task comes out of get().
template <class T>
T run(runtime::Task<T> task) {
    return boost::asio::co_spawn(runtime::executor(), std::move(task), boost::asio::use_future).get();
}

// A spawn failure comes back as an error Result with its message kept; input is handed to collect,
// which StdinIsWrittenAndClosed pairs with Stdio::Pipe.
Result<Collected> sh(const std::string& script, Stdio in = Stdio::Null, std::optional<std::string> input = {}) {
    SpawnOptions options{"/bin/sh", {"-c", script}, in};
    auto child = spawn_process(options);
    if (!child) return fail(child.error());
    return run(collect(std::move(child).value(), std::move(input)));
}

TEST(Process, CollectsBothStreamsAndTheExitCode) {
    // Exit 3 shows the code passes through unchanged, and the stderr text without a newline shows
    // no byte is added.
    auto result = sh("printf 'out\\n'; printf 'err' >&2; exit 3");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exit_code, 3);
    EXPECT_EQ(result->out, "out\n");
    EXPECT_EQ(result->err, "err");
}

TEST(Process, ArgumentsArriveWholeAndUnchanged) {
    // The first argument after the script becomes $0 and is not printed; the others check a space,
    // an empty argument, quotes with a backslash, and non-ASCII text, each arriving as one
    // argument.
    SpawnOptions options{"/bin/sh", {"-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "x", "a b", "", "\"q\\\"", "ü"}};
    auto child = spawn_process(options);
    ASSERT_TRUE(child) << child.error();
    auto result = run(collect(std::move(child).value()));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "[a b][][\"q\\\"][ü]");
}

TEST(Process, StdinIsWrittenAndClosed) {
    // cat ends only at end of file on its stdin, so the test finishes only if collect closes the
    // pipe after writing.
    auto result = sh("cat", Stdio::Pipe, std::string("secret {\"a\":1}"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "secret {\"a\":1}");
}

TEST(Process, ABigOutputOnBothPipesDoesNotStall) {
    // Three million bytes on each stream exceed a pipe buffer, so reading one stream to its end
    // before the other would leave the child blocked on the other; both must be drained together.
    auto result = sh("head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out.size(), 3000000u);
    EXPECT_EQ(result->err.size(), 3000000u);
}

TEST(Process, AMissingProgramIsAStartFailure) {
    // The error is the system message followed by the errno in brackets; a directory given as the
    // program fails too.
    auto child = spawn_process({"/nonexistent/vantaEngine", {}});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
    auto folder = spawn_process({"/tmp", {}});
    ASSERT_FALSE(folder);
}

TEST(Process, HostDescriptorsDoNotLeakIntoTheChild) {
    // A descriptor opened without close-on-exec, as a careless library might.
    int leaked = ::open("/dev/null", O_RDONLY);
    // A descriptor of 3 or more sits above the standard streams, where a leak would show in the
    // listing.
    ASSERT_GE(leaked, 3);
    // The leaked descriptor must not be open in the shell's child, so the listing holds only the
    // standard streams and the one ls opens.
    auto result = sh("ls /proc/self/fd | sort -n | tr '\\n' ' '");
    ::close(leaked);
    ASSERT_TRUE(result);
    // 0, 1, 2 and the descriptor ls uses to read the folder.
    EXPECT_EQ(result->out, "0 1 2 3 ");
}

TEST(Process, KillEndsTheChildAndTheCodeIs128PlusTheSignal) {
    // Stdout and stderr are piped so collect has streams to read to their end after the kill.
    auto child = spawn_process({"/bin/sleep", {"30"}, Stdio::Null, Stdio::Pipe, Stdio::Pipe});
    ASSERT_TRUE(child);
    auto handle = child->handle();
    // force_kill yields a Result holding whether a signal reached a live process.
    auto killed = handle->force_kill();
    ASSERT_TRUE(killed);
    EXPECT_TRUE(*killed);
    auto result = run(collect(std::move(child).value()));
    ASSERT_TRUE(result);
    // A death by signal is reported as 128 plus the signal, so SIGKILL gives 137.
    EXPECT_EQ(result->exit_code, 128 + 9);
    // The child is reaped: the pidfd no longer reaches anything.
    auto again = handle->force_kill();
    // Once collect has reaped the child, the call still succeeds but reports false: nothing was
    // signalled.
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

TEST(Process, SigpipeIsDefaultInTheChild) {
    // The host ignores SIGPIPE; its children must not inherit that.
    auto status = sh("(yes; echo $? >&2) | head -c 1 >/dev/null");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->err, "141\n");
}

TEST(Process, LineReaderSplitsAtLineFeedsOnly) {
    // The output holds CR LF, a lone CR, an empty line and a last line with no line feed.
    auto child = spawn_process({"/bin/sh", {"-c", "printf 'a\\r\\nb\\rc\\n\\nlast'"}, Stdio::Null});
    ASSERT_TRUE(child);
    auto lines = run([](ChildProcess c) -> runtime::Task<std::vector<std::string>> {
        // Either an empty outer result or an empty inner line ends the loop; the inner value holds
        // the line text.
        LineReader reader(make_stream(co_await boost::asio::this_coro::executor, c.take_stdout()), 2);
        std::vector<std::string> out;
        for (;;) {
            auto line = co_await reader.next_line();
            if (!line || !*line) break;
            out.push_back(**line);
        }
        (void)co_await c.async_wait();
        co_return out;
    }(std::move(child).value()));
    // Only LF splits: the CR before an LF is dropped, a lone CR stays inside its line, and the
    // unterminated tail comes back as a last line.
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b\rc", "", "last"}));
}

TEST(Process, CollectBlockingRunsOnTheCallingThread) {
    auto child = spawn_process({"/bin/sh", {"-c", "cat; echo; echo oops >&2; exit 1"}, Stdio::Pipe});
    ASSERT_TRUE(child);
    // Runs without the executor; cat echoes "in" and the bare echo adds the newline, giving
    // "in\n".
    auto result = collect_blocking(std::move(child).value(), std::string("in"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "in\n");
    EXPECT_EQ(result->err, "oops\n");
    EXPECT_EQ(result->exit_code, 1);
}

// An engine that has ended but is not reaped yet is a zombie: a signal to it would be "delivered".
TEST(Process, KillOfAnEndedButUnreapedChildSaysItIsGone) {
    auto child = spawn_process({"/bin/true", {}, Stdio::Null, Stdio::Null, Stdio::Null});
    ASSERT_TRUE(child);
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child unreaped, so it is a zombie when the kill
    // runs; wait() below then reaps it and yields 0.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT), 0);
    auto killed = child->handle()->force_kill();
    ASSERT_TRUE(killed);
    EXPECT_FALSE(*killed);
    EXPECT_EQ(child->wait().value(), 0);
}

// Older kernels and some sandboxes give no pidfd: the kill goes by pid and no wait holds a thread.
TEST(Process, WithoutAPidfdKillAndWaitStillWork) {
    set_pidfd_enabled(false);
    auto child = spawn_process({"/bin/sleep", {"30"}, Stdio::Null, Stdio::Pipe, Stdio::Pipe});
    set_pidfd_enabled(true);
    ASSERT_TRUE(child);
    auto handle = child->handle();
    // A negative pidfd confirms the child was spawned without one.
    ASSERT_LT(handle->pidfd(), 0);
    auto started = std::chrono::steady_clock::now();
    auto killed = handle->force_kill();
    ASSERT_TRUE(killed) << killed.error();
    EXPECT_TRUE(*killed);
    auto result = run(collect(std::move(child).value()));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exit_code, 128 + 9);
    // Bounds the kill and collection well under the sleep's 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // Reaped: its pid may belong to someone else now, so nothing is sent to it.
    EXPECT_FALSE(*handle->force_kill());
}

TEST(Process, CollectBlockingEndsAChildAtItsTimeLimit) {
    // The same case runs with and without a pidfd; pidfd use is switched back on right after each
    // spawn.
    for (bool pidfd : {true, false}) {
        set_pidfd_enabled(pidfd);
        // exec makes sleep replace the shell, so the killed process is the one holding stdout and
        // the output ends with the kill.
        auto child = spawn_process({"/bin/sh", {"-c", "echo started; exec sleep 30"}, Stdio::Null});
        set_pidfd_enabled(true);
        ASSERT_TRUE(child);
        auto started = std::chrono::steady_clock::now();
        // The 300 ms limit passes first, so the child is killed: timed_out is set, the code is
        // 137, and the line written before the limit is kept.
        auto result = collect_blocking(std::move(child).value(), std::nullopt, std::chrono::milliseconds(300));
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(result->timed_out) << "pidfd " << pidfd;
        EXPECT_EQ(result->exit_code, 128 + 9);
        EXPECT_EQ(result->out, "started\n");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
    // A child ending well inside a long limit returns as soon as it ends, with timed_out false and
    // its own code.
    auto quick = spawn_process({"/bin/sh", {"-c", "exit 2"}, Stdio::Null});
    ASSERT_TRUE(quick);
    auto result = collect_blocking(std::move(quick).value(), std::nullopt, std::chrono::seconds(30));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->timed_out);
    EXPECT_EQ(result->exit_code, 2);
}

// The state letter sits two characters after the last ')', searched from the end because the name
// in parentheses may itself hold ')'; for "123 (sleep) S ..." it is 'S'. A missing file gives
// empty text and counts as not alive.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto after_name = text.rfind(')');
    // a zombie nobody reaps has ended too
    return after_name != std::string::npos && after_name + 2 < text.size() && text[after_name + 2] != 'Z';
}

// Polls every 10 ms until the process is gone or the limit passes, then checks once more.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (alive(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !alive(pid);
}

// Set only while the test below spawns the host, so the disabled helper does its work only in that
// child.
constexpr const char* kHelper = "TESSALINE_TEST_SPAWN_HELPER";

// Run by the test below in a process of its own, as the host: it starts a sleeper from a thread
// that ends at once, says the sleeper's pid and waits to be killed.
TEST(ProcessHelper, DISABLED_HostOfASleeper) {
    // Without the variable, as in any run that merely includes disabled tests, the helper skips.
    if (std::getenv(kHelper) == nullptr) GTEST_SKIP();
    std::optional<ChildProcess> sleeper;
    // join() makes sure the spawning thread has ended before the pid is printed.
    std::thread([&] { sleeper.emplace(spawn_process({"/bin/sleep", {"60"}, Stdio::Null, Stdio::Null, Stdio::Null}).value()); }).join();
    // The parent parses this line; fflush pushes it into the pipe at once.
    std::printf("sleeper %d\n", sleeper->pid());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

// A child never outlives its host, even one killed outright, and it does not die when the thread
// that asked for it ends (the kernel's signal follows the thread that started a child).
TEST(Process, AChildEndsWithItsHostHoweverTheHostEnds) {
    ::setenv(kHelper, "1", 1);
    // Starts this test binary again, filtered to the helper alone; the variable is set only around
    // the spawn so the child inherits it and this process does not keep it.
    auto host = spawn_process({"/proc/self/exe",
                               {"--gtest_filter=ProcessHelper.DISABLED_HostOfASleeper", "--gtest_also_run_disabled_tests"},
                               Stdio::Null,
                               Stdio::Pipe,
                               Stdio::Null});
    ::unsetenv(kHelper);
    ASSERT_TRUE(host) << host.error();
    UniqueFd out = host->take_stdout();
    std::string said;
    pid_t sleeper = 0;
    char chunk[512];
    // Reads until a whole "sleeper <pid>" line has arrived; a read of 0 or less means the host
    // ended without saying it, and the failure shows what it did say.
    while (sleeper == 0) {
        ssize_t n = ::read(out.get(), chunk, sizeof chunk);
        ASSERT_GT(n, 0) << said;
        said.append(chunk, static_cast<std::size_t>(n));
        if (auto at = said.find("sleeper "); at != std::string::npos && said.find('\n', at) != std::string::npos) {
            // 8 is the length of "sleeper ", so stoi starts at the pid.
            sleeper = std::stoi(said.substr(at + 8));
        }
    }
    // Leaves time for the sleeper to die if it were tied to the thread that had ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(alive(sleeper)) << "the sleeper died with the thread that started it";
    // SIGKILL runs none of the host's own cleanup, so only the kernel can end the sleeper.
    ASSERT_TRUE(*host->handle()->force_kill());
    EXPECT_EQ(host->wait().value(), 128 + SIGKILL);
    EXPECT_TRUE(gone_within(sleeper, std::chrono::seconds(5))) << "the sleeper outlived its host";
    // Kills a survivor so a failing run leaves no sleeper behind.
    if (alive(sleeper)) ::kill(sleeper, SIGKILL);
}

// The host blocks every signal for the moment of a start; its children must not inherit that.
TEST(Process, AChildStartsWithNoSignalBlocked) {
    // SIGTERM is blocked in this thread only for the spawn, then the old mask is restored.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &old);
    auto result = sh("grep '^SigBlk' /proc/self/status");
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(result);
    // An all-zero SigBlk line means the child started with nothing blocked.
    EXPECT_EQ(result->out, "SigBlk:\t0000000000000000\n");
}

// end_children: a child that ends on SIGTERM is given the time it needs; one that ignores it is
// killed once the grace has passed; neither is reaped by it.
TEST(Process, EndChildrenAsksFirstAndKillsAfterTheGrace) {
    // polite exits with 7 on TERM; stubborn ignores TERM and prints ready once its trap is set.
    auto polite = spawn_process({"/bin/sh", {"-c", "trap 'exit 7' TERM; while :; do sleep 0.02; done"}, Stdio::Null});
    auto stubborn = spawn_process({"/bin/sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 0.02; done"}, Stdio::Null});
    ASSERT_TRUE(polite && stubborn);
    char ready[6];
    UniqueFd stubborn_out = stubborn->take_stdout();
    // Reading the six bytes of "ready\n" waits until stubborn's trap is in place.
    ASSERT_EQ(::read(stubborn_out.get(), ready, sizeof ready), 6);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the polite shell has set its trap
    auto started = std::chrono::steady_clock::now();
    // Sends SIGTERM to both and kills what remains after 700 ms; it does not reap, so wait() below
    // collects each code.
    run(end_children({polite->handle(), stubborn->handle()}, std::chrono::milliseconds(700)));
    auto took = std::chrono::steady_clock::now() - started;
    // At least the grace, since stubborn holds out to its end, yet well under 4 s, so the kill
    // follows the grace promptly.
    EXPECT_GE(took, std::chrono::milliseconds(700));
    EXPECT_LT(took, std::chrono::seconds(4));
    EXPECT_EQ(polite->wait().value(), 7);
    EXPECT_EQ(stubborn->wait().value(), 128 + SIGKILL);

    auto quick = spawn_process({"/bin/sleep", {"30"}, Stdio::Null, Stdio::Null, Stdio::Null});
    ASSERT_TRUE(quick);
    started = std::chrono::steady_clock::now();
    // A child that dies on TERM ends the call early even with a 30 s grace.
    run(end_children({quick->handle()}, std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "the grace is no fixed wait";
    // sleep has no TERM handler, so it dies of the signal: 128 + 15.
    EXPECT_EQ(quick->wait().value(), 128 + SIGTERM);
}

TEST(Process, LiveChildrenAndAClosedDoor) {
    auto child = spawn_process({"/bin/sleep", {"30"}, Stdio::Null, Stdio::Null, Stdio::Null});
    ASSERT_TRUE(child);
    // The handle of a child not yet reaped is among the live children.
    auto live = live_children();
    EXPECT_NE(std::find(live.begin(), live.end(), child->handle()), live.end());
    // While refused, a spawn fails with a fixed text; spawning is allowed again at once, before
    // anything else can fail.
    refuse_new_children();
    auto refused = spawn_process({"/bin/true", {}, Stdio::Null, Stdio::Null, Stdio::Null});
    refuse_new_children(false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the application is closing");
    ASSERT_TRUE(*child->handle()->force_kill());
    EXPECT_EQ(child->wait().value(), 128 + SIGKILL);
    live = live_children();
    EXPECT_EQ(std::find(live.begin(), live.end(), child->handle()), live.end()) << "a reaped child is no longer live";
}

}  // namespace
}  // namespace tessaline::platform
