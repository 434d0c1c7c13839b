#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Outcome {
    int exit_code;
    std::string stderr_text;
    int signal = 0;
};

Outcome run_probe(const std::string& program = PROBE, const std::string& env = "") {
    // No display at all: a probe that reached the window toolkit would fail differently.
    std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY " + env + " " + program + " 2>&1 >/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::string text;
    std::array<char, 512> buffer{};
    while (pipe && fgets(buffer.data(), buffer.size(), pipe)) text += buffer.data();
    int status = pipe ? pclose(pipe) : -1;
    // The shell reports a child ended by a signal as 128 + the signal, or ends by it itself.
    if (WIFSIGNALED(status)) return {-1, text, WTERMSIG(status)};
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return {code, text, code > 128 ? code - 128 : 0};
}

TEST(StartUp, AFaultWhileBuildingTheContextEndsWith101AndNoWindow) {
    Outcome outcome = run_probe();
    EXPECT_EQ(outcome.exit_code, 101);
    EXPECT_NE(outcome.stderr_text.find("injected fault"), std::string::npos) << outcome.stderr_text;
    EXPECT_NE(outcome.stderr_text.find("called `Result::unwrap()` on an `Err` value: injected fault\n"), std::string::npos);
    EXPECT_NE(outcome.stderr_text.find("creating the generated application context failed"), std::string::npos);
    EXPECT_EQ(outcome.stderr_text.find("Gtk"), std::string::npos) << outcome.stderr_text;
}

// An allocation that fails while the context is built aborts at once, with the size asked for,
// instead of unwinding into the 101 of a fault.
TEST(StartUp, AFailedAllocationWhileBuildingTheContextAborts) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer answers a failed allocation itself";
#endif
    Outcome outcome = run_probe(PROBE, "TESSALINE_PROBE_FAULT=alloc");
    EXPECT_EQ(outcome.signal, SIGABRT) << outcome.exit_code << " " << outcome.stderr_text;
    EXPECT_NE(outcome.stderr_text.find("memory allocation of 1152921504606846976 bytes failed\n"), std::string::npos)
        << outcome.stderr_text;
    EXPECT_EQ(outcome.stderr_text.find("injected fault"), std::string::npos);
}

// The host holds saved passwords and tokens: it is not dumpable from the start, before any
// context or window exists.
TEST(StartUp, TheHostMarksItselfNotDumpableFirst) {
    Outcome outcome = run_probe(DUMPABLE_PROBE);
    EXPECT_EQ(outcome.exit_code, 101);
    EXPECT_NE(outcome.stderr_text.find("dumpable=0"), std::string::npos) << outcome.stderr_text;
}

std::string read_all(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    std::string text;
    std::array<char, 512> buffer{};
    while (pipe && fgets(buffer.data(), buffer.size(), pipe)) text += buffer.data();
    if (pipe) pclose(pipe);
    return text;
}

// A session bus that refuses the application its name: registration fails, and that is a start-up
// failure like any other (without a bus at all, the application runs on, as a single instance).
TEST(StartUp, WhenTheApplicationCannotRegisterTheHostEndsWith101AndItsReport) {
    char home[] = "/tmp/tessaline-startup-XXXXXX";
    ASSERT_NE(mkdtemp(home), nullptr);
    std::string h = home;
    {
        std::ofstream config(h + "/deny.conf");
        config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>session</type><listen>unix:path="
               << h
               << "/bus</listen><auth>EXTERNAL</auth>"
                  "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                  "<allow eavesdrop=\"true\"/><deny own=\"*\"/></policy></busconfig>\n";
    }
    std::string pid = read_all("dbus-daemon --config-file=" + h + "/deny.conf --fork --print-pid");
    ASSERT_FALSE(pid.empty()) << "dbus-daemon did not start";
    Outcome outcome = run_probe(HOST, "HOME=" + h + " XDG_RUNTIME_DIR=" + h + " XDG_DATA_HOME=" + h +
                                          " DBUS_SESSION_BUS_ADDRESS=unix:path=" + h + "/bus");
    // The bus removes its socket as it ends: the folder goes only after the bus has.
    const pid_t bus = std::stoi(pid);
    ::kill(bus, SIGTERM);
    for (int i = 0; i < 500 && ::kill(bus, 0) == 0; ++i) ::usleep(10000);
    std::error_code ignored;
    std::filesystem::remove_all(h, ignored);
    EXPECT_EQ(outcome.exit_code, 101) << outcome.stderr_text;
    EXPECT_NE(outcome.stderr_text.find("fatal: error while running the application: unable to register the application"), std::string::npos)
        << outcome.stderr_text;
}

}  // namespace
