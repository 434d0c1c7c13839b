// An engine that holds a secret is not dumpable. The kernel gives the /proc files of such a
// process to root; run as another user, so that the owner tells.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "engine_runner.hpp"

using namespace net_test;

TEST(EngineProcess, TheServiceIsNotDumpable) {
    TempDir dir;
    chmod(dir.path().c_str(), 0777);
    uid_t user = getuid();
    if (user == 0) {
        passwd* nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr) << "no user nobody to run the engine as";
        user = nobody->pw_uid;
    }
    int to_engine[2], from_engine[2];
    ASSERT_EQ(pipe2(to_engine, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from_engine, O_CLOEXEC), 0);
    std::string appdata = "APPDATA=" + (dir.path() / "data").string();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(to_engine[0], 0);
        dup2(from_engine[1], 1);
        if (getuid() == 0 && (setgid(user) != 0 || setuid(user) != 0)) _exit(126);
        putenv(appdata.data());
        execl(VANTA_ENGINE_PATH, VANTA_ENGINE_PATH, "--service", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(to_engine[0]);
    close(from_engine[1]);
    // The banner says the engine is past its start.
    std::string banner;
    char c = 0;
    while (banner.find('\n') == std::string::npos && read(from_engine[0], &c, 1) == 1) banner += c;
    struct stat info {};
    std::string proc = "/proc/" + std::to_string(pid) + "/environ";
    int statted = stat(proc.c_str(), &info);
    (void)!write(to_engine[1], "{\"id\":\"x\",\"command\":\"exit\"}\n", 29);
    close(to_engine[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    close(from_engine[0]);
    ASSERT_NE(banner.find("service ready"), std::string::npos) << banner;
    ASSERT_EQ(statted, 0);
    EXPECT_EQ(info.st_uid, 0u) << "the engine's environment belongs to its user: it is dumpable";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
