#include "engine_service/service_process.hpp"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_service/engine_locator.hpp"
#include "engine_service/service_commands.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "service_test_support.hpp"

namespace tessaline::engine_service {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CapturedLines;
using testing::eventually;
using ::testing::HasSubstr;

template <class T>
std::future<T> start(runtime::Task<T> task) {
    return asio::co_spawn(runtime::executor(), std::move(task), asio::use_future);
}

// A folder with the fake engine beside a stand-in host, and a hand-driven clock for the service.
class ServiceProcess : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "service-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        fs::copy_file(FAKE_SERVICE_ENGINE, engine_path());
        set_exe_path_for_tests(folder_ / "tessaline");
        runtime::set_default_clock(&clock_);
    }
    void TearDown() override {
        drive(start(stop_engine_service()));
        runtime::set_default_clock(nullptr);
        set_exe_path_for_tests({});
        fs::remove_all(folder_);
    }

    fs::path engine_path() const { return folder_ / platform::engine_file_name(); }
    void mode(const std::string& word) { std::ofstream(folder_ / "vantaEngine.mode") << word; }
    std::vector<std::string> engine_stdin() {
        std::ifstream in(folder_ / "vantaEngine.stdin");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Moves the service's clock on in 10 ms steps until the task is done (at most `steps` of them).
    template <class T>
    T drive(std::future<T> done, int steps = 1000) {
        for (int step = 0; step < steps; ++step) {
            if (done.wait_for(1ms) == std::future_status::ready) break;
            clock_.advance(10ms);
        }
        return done.get();
    }
    // Moves the clock on in 10 ms steps until the condition holds (at most 10 s of it).
    bool advancing_until(const std::function<bool()>& condition) {
        for (int step = 0; step < 1000; ++step) {
            if (condition()) return true;
            clock_.advance(10ms);
            std::this_thread::sleep_for(1ms);
        }
        return condition();
    }
    void run_for(std::chrono::milliseconds span) {
        for (auto passed = 0ms; passed < span; passed += 10ms) {
            clock_.advance(10ms);
            std::this_thread::sleep_for(1ms);
        }
    }

    // Never destroyed: the retired tasks of earlier tests may still sleep on it. Kept in a list
    // so that the leak checker sees it is held on purpose.
    static runtime::ManualClock& retained_clock() {
        static auto* clocks = new std::vector<runtime::ManualClock*>;
        return *clocks->emplace_back(new runtime::ManualClock);
    }

    CapturedLines lines_;
    runtime::ManualClock& clock_ = retained_clock();
    fs::path folder_;
};

TEST_F(ServiceProcess, HealthBeforeAnyStartSaysNotRunning) {
    auto health = start(get_service_health()).get();
    ASSERT_FALSE(health.ok());
    EXPECT_EQ(health.error(), "Backend service not running");
}

TEST_F(ServiceProcess, StartingTwiceStartsOneProcessThatReportsHealthy) {
    mode("answer");
    ASSERT_TRUE(start(start_engine_service()).get().ok());
    ASSERT_TRUE(start(start_engine_service()).get().ok());
    EXPECT_EQ(lines_.count("Enhanced backend service initialized successfully"), 1u);
    ASSERT_TRUE(eventually([&] { return lines_.count("Backend service started: Fake engine service") == 1; }));

    auto health = start(get_service_health()).get();
    ASSERT_TRUE(health.ok());
    EXPECT_EQ((*health)["healthy"], true);
    EXPECT_EQ((*health)["last_heartbeat_secs"], 0);
    Json stats = (*health)["stats"];
    stats.erase("restarts");
    EXPECT_EQ(stats.dump(), R"({"avg_response_time_ms":0,"failed_requests":0,"successful_requests":0,"total_requests":0})");

    // The first ping goes out at once; its answer is echoed.
    ASSERT_TRUE(advancing_until([&] { return lines_.count("Backend response: {\"id\":\"ping_") == 1; }));
    auto sent = engine_stdin();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_THAT(sent[0], ::testing::MatchesRegex(R"(\{"id":"ping_[0-9]+","command":"ping","params":\{\},"priority":10\})"));
}

TEST_F(ServiceProcess, StopAsksTheEngineToExitAndEmptiesTheRecord) {
    mode("answer");
    ASSERT_TRUE(start(start_engine_service()).get().ok());
    drive(start(stop_engine_service()));
    EXPECT_EQ(lines_.count("Backend service stopped gracefully"), 1u);
    EXPECT_EQ(lines_.count("Backend service did not stop in time"), 0u);
    EXPECT_TRUE(eventually([&] { return lines_.count("Backend response: {\"id\":\"exit\"") == 1; }));
    auto sent = engine_stdin();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), R"({"id":"exit","command":"exit","params":{},"priority":255})");
    EXPECT_EQ(start(get_service_health()).get().error(), "Backend service not running");
    // A stop with nothing recorded returns at once and says nothing.
    lines_.clear();
    start(stop_engine_service()).get();
    EXPECT_TRUE(lines_.lines().empty());
}

TEST_F(ServiceProcess, AnEngineThatIgnoresExitIsKilledAfterFiveSeconds) {
    mode("ignore_exit");
    ASSERT_TRUE(start(start_engine_service()).get().ok());
    auto stopped = start(stop_engine_service());
    run_for(4900ms);
    const std::string exit_line = R"({"id":"exit","command":"exit","params":{},"priority":255})";
    ASSERT_TRUE(eventually([&] {  // the exit line went out
        auto sent = engine_stdin();
        return std::find(sent.begin(), sent.end(), exit_line) != sent.end();
    }));
    EXPECT_NE(stopped.wait_for(50ms), std::future_status::ready);
    EXPECT_EQ(lines_.count("Backend service did not stop in time, killing..."), 0u);
    drive(std::move(stopped));
    EXPECT_EQ(lines_.count("Backend service did not stop in time, killing..."), 1u);
    EXPECT_EQ(lines_.count("Backend service stopped gracefully"), 0u);
}

// Without a pidfd (older kernels, some sandboxes) the kill goes by pid: the stop still ends the
// engine and lets the service go, instead of waiting for it forever.
TEST_F(ServiceProcess, WithoutAPidfdAnEngineThatIgnoresExitIsStillKilled) {
    mode("ignore_exit");
    platform::set_pidfd_enabled(false);
    auto started = start(start_engine_service()).get();
    platform::set_pidfd_enabled(true);
    ASSERT_TRUE(started.ok());
    // Past every grace of the stop, so that a kill that missed shows as its line, not as a hang.
    drive(start(stop_engine_service()), 2000);
    EXPECT_EQ(lines_.count("Backend service did not stop in time, killing..."), 1u);
    EXPECT_EQ(lines_.count("Backend service did not end after the kill"), 0u);
}

// Once the stop has begun no ping follows the exit: an exiting engine can only fail it.
TEST_F(ServiceProcess, NoPingFollowsTheExitDuringASlowStop) {
    mode("ignore_exit");
    ASSERT_TRUE(start(start_engine_service()).get().ok());
    ASSERT_TRUE(advancing_until([&] { return engine_stdin().size() == 1; }));  // the first ping
    run_for(9500ms);
    auto stopped = start(stop_engine_service());
    run_for(4900ms);  // past the next ping's moment, while the engine ignores the exit
    drive(std::move(stopped));
    auto sent = engine_stdin();
    auto exit_line = std::find(sent.begin(), sent.end(), R"({"id":"exit","command":"exit","params":{},"priority":255})");
    ASSERT_NE(exit_line, sent.end()) << ::testing::PrintToString(sent);
    EXPECT_EQ(exit_line + 1, sent.end()) << ::testing::PrintToString(sent);
}

// The outcome is logged after everything the engine wrote, even when its output ends later than
// the process does (a child of the engine holds the pipes for a moment here).
TEST_F(ServiceProcess, StopLogsItsOutcomeAfterTheEnginesLastLines) {
    mode("linger 300");
    ASSERT_TRUE(start(start_engine_service()).get().ok());
    auto stopped = start(stop_engine_service());
    // The clock moves only until the exit line is out (the writer runs on ticks); then it stands
    // still, so no grace runs out and only the ends of the pipes count.
    ASSERT_TRUE(advancing_until([&] {
        auto sent = engine_stdin();
        return !sent.empty() && sent.back().find(R"("id":"exit")") != std::string::npos;
    }));
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
    stopped.get();
    auto all = lines_.lines();
    auto first = [&](const std::string& prefix) {
        auto at = std::find_if(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
        return at - all.begin();
    };
    ASSERT_EQ(lines_.count("Backend service stopped gracefully"), 1u);
    const auto outcome = first("Backend service stopped gracefully");
    for (const char* earlier : {"Backend response: {\"id\":\"exit\"", "Backend response: last words on stdout",
                                "Backend stderr: last words on stderr", "Backend service stdout reader ended"}) {
        EXPECT_LT(first(earlier), outcome) << earlier << "\n" << ::testing::PrintToString(all);
    }
}

// A descendant that keeps the pipes open does not hold the stop up past its grace.
TEST_F(ServiceProcess, OutputHeldOpenAfterTheExitEndsTheStopAfterTheGrace) {
    mode("linger 60000");
    ASSERT_TRUE(start(start_engine_service()).get().ok());
    drive(start(stop_engine_service()));
    EXPECT_EQ(lines_.count("Backend service stopped gracefully"), 1u);
    EXPECT_EQ(lines_.count("Backend response: last words"), 0u);
    pid_t lingering = 0;
    std::ifstream(folder_ / "vantaEngine.linger") >> lingering;
    ASSERT_GT(lingering, 0);
    ::kill(lingering, SIGKILL);
}

TEST_F(ServiceProcess, RestartGivesAFreshServiceAndEndsTheTasksOfTheOldOne) {
    mode("answer");
    ASSERT_TRUE(start(start_engine_service()).get().ok());
    ASSERT_TRUE(eventually([&] { return lines_.count("Backend service started: ") == 1; }));
    std::uint64_t restarts = SERVICE_STATS().restarts.load();

    auto restarted = drive(start(restart_backend()));
    ASSERT_TRUE(restarted.ok());
    EXPECT_EQ(*restarted, "Backend service restarted successfully");
    EXPECT_EQ(SERVICE_STATS().restarts.load(), restarts + 1);
    EXPECT_EQ(lines_.count("Manual restart requested..."), 1u);
    EXPECT_EQ(lines_.count("Enhanced backend service initialized successfully"), 2u);
    ASSERT_TRUE(eventually([&] { return lines_.count("Backend service started: ") == 2; }));
    std::vector<std::string> banners;
    for (const auto& line : lines_.lines()) {
        if (line.rfind("Backend service started: ", 0) == 0) banners.push_back(line);
    }
    EXPECT_NE(banners[0], banners[1]);  // another process

    // Half a minute later: the old pinger no longer feeds a dead pipe, the old monitor is quiet.
    run_for(40s);
    EXPECT_EQ(lines_.count("Failed to write request"), 0u);
    EXPECT_EQ(lines_.count("WARNING: Backend service appears unhealthy"), 0u);
    auto health = start(get_service_health()).get();
    ASSERT_TRUE(health.ok());
    EXPECT_EQ((*health)["healthy"], true);
    EXPECT_EQ((*health)["stats"]["restarts"], restarts + 1);
}

TEST_F(ServiceProcess, AMissingEngineIsReportedAndNothingIsRecorded) {
    fs::remove(engine_path());
    start(engine_service_start_task()).get();
    EXPECT_THAT(lines_.lines(), ::testing::ElementsAre("Failed to start backend service: VantaEngine not found at " + engine_path().string()));
    EXPECT_EQ(start(get_service_health()).get().error(), "Backend service not running");
    auto restarted = drive(start(restart_backend()));
    ASSERT_FALSE(restarted.ok());
    EXPECT_EQ(restarted.error(), "VantaEngine not found at " + engine_path().string());
}

TEST_F(ServiceProcess, AnEngineThatCannotBeRunGivesTheDoubledPrefix) {
    fs::permissions(engine_path(), fs::perms::owner_read | fs::perms::owner_write);
    start(engine_service_start_task()).get();
    auto all = lines_.lines();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_THAT(all[0], ::testing::StartsWith("Failed to start backend service: Failed to start backend service: "));
}

}  // namespace
}  // namespace tessaline::engine_service
