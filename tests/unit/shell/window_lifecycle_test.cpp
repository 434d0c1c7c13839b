/*
 * Tests the window lifecycle around closing. The first close request of the main window is refused
 * and announces show-close-confirmation, cancel_close_app re-arms that, and confirming hides and
 * destroys the window, stops engine runs and exits with 0. The tests also cover the splashscreen
 * handover and a second instance's forwarded links. CLOSE_CONFIRMATION_PENDING is a process-wide
 * flag, so it is reset before and after each test and before each case. Starting a close also
 * turns on platform::refuse_new_children, so tests that close turn it off again before asserting.
 * FakeApp::exit throws ExitCalled, so an exit ends only the code that called it.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "command_calls.hpp"
#include "engine_runs/convert_run.hpp"
#include "engine_runs/send_run.hpp"
#include "platform/process.hpp"
#include "scripted_engine.hpp"
#include "fake_app.hpp"
#include "framework/main_thread.hpp"
#include "runtime/task.hpp"
#include "shell/window_lifecycle.hpp"

namespace tessaline::shell {
namespace {

using framework::WindowEvent;
using testing::FakeApp;

class WindowLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        // The flag outlives any one app, so a previous test could leave a close pending.
        CLOSE_CONFIRMATION_PENDING().store(false);
        splash = app.add_window("splashscreen");
        main = app.add_window("main");
    }
    void TearDown() override { CLOSE_CONFIRMATION_PENDING().store(false); }

    // A close request as the framework delivers it; true when it was let through.
    bool request_close(const framework::WindowPtr& window) {
        WindowEvent event{WindowEvent::Kind::CloseRequested, window};
        handle_window_event(app, event);
        // handle_window_event sets close_prevented when it holds the close back.
        return !event.close_prevented;
    }

    FakeApp app;
    std::shared_ptr<testing::FakeWindow> splash, main;
};

// What the user and the page do, and what must follow.
enum class Step { CloseMain, CloseSplash, Cancel, OtherEventOfMain };
struct CloseCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<bool> let_through;  // per close request, in order
    std::size_t announcements;      // show-close-confirmation events in all
};

// The splash closes pass untouched and do not consume the confirmation, so the later main close is
// still the refused first one. A Focused event leaves the flag unset, so one main close gives just
// one refusal.
const CloseCase kCloseCases[] = {
    {"first close refused, second goes through", {Step::CloseMain, Step::CloseMain}, {false, true}, 1},
    {"cancel re-arms the confirmation", {Step::CloseMain, Step::Cancel, Step::CloseMain, Step::CloseMain}, {false, false, true}, 2},
    {"the splash is never held back", {Step::CloseSplash, Step::CloseSplash, Step::CloseMain}, {true, true, false}, 1},
    {"other events of main are left alone", {Step::OtherEventOfMain, Step::CloseMain}, {false}, 1},
};

TEST_F(WindowLifecycle, CloseConfirmationSequences) {
    for (const auto& c : kCloseCases) {
        SCOPED_TRACE(c.name);
        // The fresh FakeApp does not reset the global flag, so each case clears it.
        CLOSE_CONFIRMATION_PENDING().store(false);
        FakeApp fresh;
        auto fresh_main = fresh.add_window("main");
        auto fresh_splash = fresh.add_window("splashscreen");
        std::vector<bool> through;
        for (Step step : c.steps) {
            switch (step) {
                case Step::CloseMain:
                case Step::CloseSplash: {
                    WindowEvent event{WindowEvent::Kind::CloseRequested, step == Step::CloseMain ? fresh_main : fresh_splash};
                    handle_window_event(fresh, event);
                    through.push_back(!event.close_prevented);
                    break;
                }
                case Step::Cancel: {
                    auto outcome = testing::call_command(fresh, "cancel_close_app");
                    ASSERT_TRUE(outcome.settled);
                    EXPECT_TRUE(outcome.ok);
                    EXPECT_EQ(outcome.text, "null");
                    break;
                }
                case Step::OtherEventOfMain: {
                    WindowEvent event{WindowEvent::Kind::Focused, fresh_main};
                    handle_window_event(fresh, event);
                    EXPECT_FALSE(event.close_prevented);
                    break;
                }
            }
        }
        EXPECT_EQ(through, c.let_through);
        auto shown = fresh.events_named("show-close-confirmation");
        EXPECT_EQ(shown.size(), c.announcements);
        // The announcement carries an empty object.
        for (const auto& e : shown) EXPECT_EQ(e.payload.dump(), "{}");
    }
}

TEST_F(WindowLifecycle, FailedAnnouncementKeepsTheCloseRefused) {
    // Makes emitting the event fail.
    app.emit_error = "no page";
    EXPECT_FALSE(request_close(main));
    // The flag is set even though the page was never told, so the next request goes through.
    EXPECT_TRUE(CLOSE_CONFIRMATION_PENDING().load());
    EXPECT_TRUE(request_close(main));
}

// The close as confirm_close_app runs it; the exit code it ended with (FakeApp::exit throws).
std::optional<int> close_and_exit(FakeApp& app, framework::WindowPtr window, std::chrono::milliseconds grace = kCloseGrace) {
    // Runs close_app on the runtime executor; get rethrows the ExitCalled that FakeApp::exit
    // throws, giving its code.
    auto closing = boost::asio::co_spawn(runtime::executor(), close_app(app, std::move(window), grace), boost::asio::use_future);
    try {
        closing.get();
    } catch (const testing::ExitCalled& exit) {
        return exit.code;
    }
    // nullopt means the close finished without calling exit.
    return std::nullopt;
}

TEST_F(WindowLifecycle, ConfirmHidesThenDestroysTheCallerAndEndsWithZero) {
    EXPECT_FALSE(request_close(main));
    EXPECT_EQ(close_and_exit(app, main), 0);
    // Undoes the refusal to start child processes that the close turned on, so later tests can
    // spawn.
    platform::refuse_new_children(false);
    EXPECT_FALSE(CLOSE_CONFIRMATION_PENDING().load());
    // The window is hidden before it is destroyed.
    EXPECT_EQ(main->calls(), (std::vector<std::string>{"hide", "destroy"}));
}

TEST_F(WindowLifecycle, ConfirmEndsTheProcessEvenWhenDestroyFails) {
    main->fail_call("destroy");
    // The destroy failure does not stop the exit with code 0.
    EXPECT_EQ(close_and_exit(app, main), 0);
    platform::refuse_new_children(false);
    EXPECT_EQ(app.exit_code(), 0);
}

TEST_F(WindowLifecycle, ConfirmCommandNeverAnswers) {
    CLOSE_CONFIRMATION_PENDING().store(true);
    // On the real main thread the exit ends the process; here it ends only the posted job.
    framework::set_main_poster(+[](std::function<void()> fn) {
        try {
            fn();
        } catch (const testing::ExitCalled&) {
        }
    });
    ::testing::internal::CaptureStderr();
    // A 500 ms wait stands in for "never": the job exits instead of settling.
    auto outcome = testing::call_command(app, "confirm_close_app", Json::object(), main, std::chrono::milliseconds(500));
    (void)::testing::internal::GetCapturedStderr();
    framework::set_main_poster(nullptr);
    platform::refuse_new_children(false);
    EXPECT_FALSE(outcome.settled) << outcome.text;
    EXPECT_EQ(app.exit_code(), 0);
    EXPECT_TRUE(main->destroyed);
    EXPECT_FALSE(CLOSE_CONFIRMATION_PENDING().load());
}

// A confirmed close ends every engine run the app started before the host ends: a conversion
// that stops when asked answers at once, a send that does not is killed after the grace, and no
// engine starts once the close has begun.
TEST_F(WindowLifecycle, ConfirmEndsEveryEngineRunBeforeTheHostEnds) {
    testing::ScriptedEngine engine;
    // The scripted conversion stops when asked and answers {"Stopped":true}; the scripted send
    // ignores the stop request and keeps sleeping.
    engine.script(
        "when convert trap_term\nwhen --json ignore_term\nerr PROGRESS:1:2:Working\\n\n"
        "when convert wait_term 20000\nwhen convert out {\"Stopped\":true}\nwhen --json sleep 20000\n");
    ::testing::internal::CaptureStderr();
    auto conversion = boost::asio::co_spawn(
        runtime::executor(), engine_runs::run_convert({"/mail/a.mbox", "PDF", "/out", "all", std::nullopt}, &app), boost::asio::use_future);
    engine_runs::SendArguments send;
    send.pst_file_path = "/mail/a.mbox";
    send.account.email_service = "imap";
    auto sending = boost::asio::co_spawn(runtime::executor(), engine_runs::run_send(send, &app), boost::asio::use_future);
    // Both runs have reported progress, so both engines are running before the close starts.
    ASSERT_TRUE(app.wait_for_count("convert-progress", 1));
    ASSERT_TRUE(app.wait_for_count("send-progress", 1));

    const auto grace = std::chrono::milliseconds(800);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(close_and_exit(app, main, grace), 0);
    auto took = std::chrono::steady_clock::now() - started;
    // Tried while the close's refusal is still on, so it must fail.
    auto refused = platform::spawn_process({engine.engine_path(), {}, platform::Stdio::Null});
    platform::refuse_new_children(false);
    ::testing::internal::GetCapturedStderr();

    // The send ignores the stop request, so the close waits the full grace before killing it; 3
    // seconds of slack bound the rest.
    EXPECT_GE(took, grace);
    EXPECT_LT(took, grace + std::chrono::seconds(3));
    EXPECT_EQ(main->calls(), (std::vector<std::string>{"hide", "destroy"}));
    // No child process is left after the close.
    EXPECT_TRUE(platform::live_children().empty());
    ASSERT_EQ(conversion.wait_for(std::chrono::seconds(1)), std::future_status::ready) << "the conversion had not answered";
    EXPECT_EQ(conversion.get()->text, R"({"Stopped":true})");
    ASSERT_EQ(sending.wait_for(std::chrono::seconds(1)), std::future_status::ready) << "the send had not answered";
    // A child killed by a signal is reported as 128 plus the signal number, here 128 + SIGKILL.
    EXPECT_EQ(Json::parse(sending.get()->text)["exit_code"], 128 + SIGKILL);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the application is closing");
}

struct SplashCase {
    const char* name;
    bool with_splash;
    bool with_main;
    const char* failing;  // a window call that fails, or nullptr
    bool ok;
    const char* answer;
    std::vector<std::string> main_calls;
};

// Steps run in order: close the splash, show main, focus main. A failure answers with that step's
// message, and the later steps are not run. A missing window counts as nothing to do and answers
// null.
const SplashCase kSplashCases[] = {
    {"both windows", true, true, nullptr, true, "null", {"show", "set_focus"}},
    {"splash already gone", false, true, nullptr, true, "null", {"show", "set_focus"}},
    {"no main", true, false, nullptr, true, "null", {}},
    {"splash close fails", true, true, "splash close", false, "Failed to close splashscreen: fake failure: close", {}},
    {"show fails", true, true, "main show", false, "Failed to show main window: fake failure: show", {"show"}},
    {"focus fails", true, true, "main set_focus", false, "Failed to focus main window: fake failure: set_focus", {"show", "set_focus"}},
};

TEST(CloseSplashscreen, StopsAtTheFirstFailingStep) {
    for (const auto& c : kSplashCases) {
        SCOPED_TRACE(c.name);
        FakeApp app;
        std::shared_ptr<testing::FakeWindow> splash, main;
        if (c.with_splash) splash = app.add_window("splashscreen");
        if (c.with_main) main = app.add_window("main");
        if (c.failing) {
            std::string f = c.failing;
            // A "splash " prefix picks the splash window; the word after the space is the call
            // that fails.
            auto target = f.rfind("splash", 0) == 0 ? splash : main;
            target->fail_call(f.substr(f.find(' ') + 1));
        }
        ::testing::internal::CaptureStderr();
        auto outcome = testing::call_command(app, "close_splashscreen");
        // Failures are answered to the caller, not written to stderr.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(outcome.settled);
        EXPECT_EQ(outcome.ok, c.ok);
        EXPECT_EQ(outcome.text, c.answer);
        if (main) {
            EXPECT_EQ(main->calls(), c.main_calls);
        }
        if (splash) {
            EXPECT_EQ(splash->calls(), std::vector<std::string>{"close"});
        }
    }
}

TEST(SplashHandover, ClosesShowsAndFocusesIgnoringErrors) {
    FakeApp app;
    auto splash = app.add_window("splashscreen");
    auto main = app.add_window("main");
    // Both failures are ignored: the handover still focuses main.
    splash->fail_call("close");
    main->fail_call("show");
    runtime::spawn(splash_handover_task(&app, splash, main, 10));
    // Polls for up to 5 seconds until main has had two calls, since the handover runs as a spawned
    // task.
    for (int i = 0; i < 500 && main->calls().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(splash->calls(), std::vector<std::string>{"close"});
    EXPECT_EQ(main->calls(), (std::vector<std::string>{"show", "set_focus"}));
}

TEST(SecondInstance, FocusesMainAndHandsOverEachLinkInOrder) {
    FakeApp app;
    auto main = app.add_window("main");
    main->fail_call("set_focus");  // ignored
    handle_second_instance(app,
                           {"/usr/bin/tessaline", "tessaline://cb?app=tessaline&code=1", "--flag", "Tessaline://cb?app=tessaline&code=2",
                            " tessaline://cb?app=tessaline&code=3", "tessaline://cb?app=tessaline&code=4"},
                           "/tmp");
    // Focus is attempted once, and its failure is ignored.
    EXPECT_EQ(main->calls(), std::vector<std::string>{"set_focus"});
    auto events = app.events_named("oauth-callback");
    ASSERT_EQ(events.size(), 2u);
    // The links go out in argument order, codes 1 then 4.
    EXPECT_EQ(events[0].payload["code"], "1");
    EXPECT_EQ(events[1].payload["code"], "4");
}

TEST(SecondInstance, WithoutArgumentsOnlyFocuses) {
    FakeApp app;
    auto main = app.add_window("main");
    handle_second_instance(app, {"/usr/bin/tessaline"}, "/");
    EXPECT_EQ(main->calls(), std::vector<std::string>{"set_focus"});
    EXPECT_TRUE(app.events().empty());

    FakeApp no_main;
    // Links are still forwarded when there is no main window to focus.
    handle_second_instance(no_main, {"tessaline", "tessaline://cb?app=tessaline&code=x"}, "/");
    EXPECT_EQ(no_main.events_named("oauth-callback").size(), 1u);
}

}  // namespace
}  // namespace tessaline::shell
