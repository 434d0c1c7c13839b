#include "app/run.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "app/hooks.hpp"
#include "config/app_context.hpp"
#include "framework/builder.hpp"
#include "framework/gtk/backend.hpp"
#include "framework/gtk/secret_service.hpp"
#include "shell/dispatcher.hpp"
#include "shell/window_lifecycle.hpp"
#include "platform/diagnostics.hpp"

namespace {

// On the thread that builds the application context an allocation that fails ends the process at
// once, saying how much was asked for: a half-built context is never unwound into a window.
thread_local bool t_abort_on_failed_allocation = false;

#ifndef __SANITIZE_ADDRESS__
[[noreturn]] void allocation_failed(std::size_t size) {
    char line[96];
    int n = std::snprintf(line, sizeof line, "memory allocation of %zu bytes failed\n", size);
    if (n > 0) (void)!::write(STDERR_FILENO, line, static_cast<std::size_t>(n));
    std::abort();
}
#endif

}  // namespace

// The replaceable allocation function, as the standard library's own but for the thread above
// (a sanitizer build keeps the sanitizer's own).
#ifndef __SANITIZE_ADDRESS__
void* operator new(std::size_t size) {
    if (size == 0) size = 1;
    for (;;) {
        if (void* p = std::malloc(size)) return p;
        if (t_abort_on_failed_allocation) allocation_failed(size);
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}
#endif

namespace tessaline::app {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
    ContextBuilder build;
    std::optional<framework::ApplicationContext> context;
    std::string fault;
};

void* build_context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    pthread_setname_np(pthread_self(), "gen-app-context");
    t_abort_on_failed_allocation = true;
    try {
        job->context = job->build();
    } catch (const std::exception& e) {
        job->fault = e.what();
    } catch (...) {
        job->fault = "unknown fault";
    }
    return nullptr;
}

}  // namespace

Result<void> setup_app(framework::AppHandle& app) {
    sweep_stale_run_files();
    start_engine_service();
    auto splash = app.get_window("splashscreen");
    auto main = app.get_window("main");
    if (splash) {
        (void)splash->set_decorations(false);
        (void)splash->set_shadow(false);
    }
    if (splash && main) runtime::spawn(shell::splash_handover_task(&app, splash, main));
    return {};
}

// GCC 12 warns falsely about the plugin variant's std::function member when it is moved.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
int run(int argc, char** argv, ContextBuilder build_context, framework::CommandHandler commands, bool dumpable) {
    // A write to an engine that has ended must fail with EPIPE, not end the host.
    std::signal(SIGPIPE, SIG_IGN);
    // The host holds saved passwords, client secrets and tokens: no core dump may hold them, and
    // no other process of the user may read our memory (ptrace, /proc/<pid>/mem).
    if (!dumpable) prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    framework::AppBuilder builder;
    builder.plugin(framework::SingleInstancePlugin{handle_second_instance})
        .plugin(framework::UrlOpenerPlugin{true})
        .plugin(framework::DialogPlugin{})
        .plugin(framework::FsPlugin{})
        .plugin(framework::DeepLinkPlugin{})
        .setup_hook(setup_app)
        .invoke_handler(std::move(commands))
        .on_window_event(handle_window_event);

    ContextJob job{std::move(build_context), std::nullopt, {}};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextStack);
    pthread_t thread;
    int created = pthread_create(&thread, &attributes, build_context_thread, &job);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        platform::diagnostic(std::string("fatal: unable to create thread with 8MiB stack: ") + std::strerror(created));
        return 101;
    }
    pthread_join(thread, nullptr);
    if (!job.context) {
        platform::diagnostic("called `Result::unwrap()` on an `Err` value: " + job.fault);
        platform::diagnostic("creating the generated application context failed");
        return 101;
    }

    // Saved sign-ins live in the desktop's Secret Service, keyed by this application.
    framework::gtk::install_secret_service(job.context->configuration.identifier, job.context->configuration.product_name);
    auto status = framework::gtk::run_application(std::move(builder), std::move(*job.context), argc, argv);
    if (!status) {
        platform::diagnostic("fatal: error while running the application: " + status.error());
        return 101;
    }
    return *status;
}
#pragma GCC diagnostic pop

int run(int argc, char** argv, ContextBuilder build_context) { return run(argc, argv, std::move(build_context), shell::dispatch_command); }

int run(int argc, char** argv) { return run(argc, argv, config::build_app_context); }

}  // namespace tessaline::app
