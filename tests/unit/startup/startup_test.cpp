/*
 * Runs the probe binary named by PROBE with no display variables set and collects its stderr. It
 * then checks that the probe exits with 101, reports both the injected fault and the failed
 * context creation, and never mentions Gtk.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct Outcome {
    int exit_code;
    std::string stderr_text;
};

Outcome run_probe() {
    // No display at all: a probe that reached the window toolkit would fail differently.
    std::string command = std::string("env -u DISPLAY -u WAYLAND_DISPLAY ") + PROBE + " 2>&1 >/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::string text;
    std::array<char, 512> buffer{};
    while (pipe && fgets(buffer.data(), buffer.size(), pipe)) text += buffer.data();
    int status = pipe ? pclose(pipe) : -1;
    // A failed popen, or a probe killed by a signal, gives -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(StartUp, AFaultWhileBuildingTheContextEndsWith101AndNoWindow) {
    Outcome outcome = run_probe();
    EXPECT_EQ(outcome.exit_code, 101);
    EXPECT_NE(outcome.stderr_text.find("injected fault"), std::string::npos) << outcome.stderr_text;
    EXPECT_NE(outcome.stderr_text.find("creating the generated application context failed"), std::string::npos);
    EXPECT_EQ(outcome.stderr_text.find("Gtk"), std::string::npos) << outcome.stderr_text;
}

}  // namespace
