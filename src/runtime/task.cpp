/*
 * Implements the task runtime: a lazily built Asio thread pool for detached coroutines, failure
 * reporting for those tasks, command threads (one per lane, each with its own io_context) and a
 * timer-based sleep. Lanes are created on first use under a mutex and kept for the rest of the
 * process; run_ordered only posts, so the jobs of one lane run on one thread in the order they
 * were posted.
 */
#include "runtime/task.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessaline::runtime {
namespace asio = boost::asio;

static asio::thread_pool& pool() {
    // std::max also covers a hardware_concurrency of 0. The pool is never deleted, so executors
    // taken from it stay valid during static destruction.
    static auto* instance = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
    return *instance;
}

asio::any_io_executor executor() { return pool().get_executor(); }

void spawn(Task<void> task) { spawn(executor(), std::move(task)); }

void spawn(const asio::any_io_executor& on, Task<void> task) {
    // a detached task has no one to hand its failure to: it is reported, never lost
    asio::co_spawn(on, std::move(task), [](std::exception_ptr error) {
        // The handler receives a null exception_ptr when the task finishes normally, so only
        // failures are printed.
        if (error) std::fprintf(stderr, "task failed: %s\n", describe_exception(error).c_str());
    });
}

std::string describe_exception(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown fault";
    }
}

namespace {

struct CommandThread {
    asio::io_context context;
    // The work guard keeps run() from returning when the queue is empty. It is never reset, so the
    // thread waits for jobs for as long as the process lives.
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    // A job's exception leaves run(); the loop takes up the next job instead of ending the process.
    std::thread thread{[this] {
        for (;;) {
            try {
                // run() returns only if the context is stopped, which ends the thread. After a job
                // throws, run() is called again and takes up the remaining jobs.
                context.run();
                return;
            } catch (...) {
                std::fprintf(stderr, "command thread job failed: %s\n", describe_exception(std::current_exception()).c_str());
            }
        }
    }};
};

CommandThread& lane_thread(std::size_t lane) {
    static auto* mutex = new std::mutex;
    static auto* lanes = new std::map<std::size_t, CommandThread*>;
    std::lock_guard lock(*mutex);
    // operator[] inserts a null entry for a new lane, which the check below then fills.
    CommandThread*& worker = (*lanes)[lane];
    if (worker == nullptr) {
        worker = new CommandThread;
        // The thread is detached and the CommandThread is never deleted, so the context that jobs
        // are posted to outlives any caller.
        worker->thread.detach();
    }
    return *worker;
}

}  // namespace

// post returns at once; the caller never waits for the job.
void run_ordered(std::size_t lane, std::function<void()> job) { asio::post(lane_thread(lane).context, std::move(job)); }

Task<void> sleep_ms(long long ms) {
    // The timer uses the calling task's executor, so the task resumes on it after the wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tessaline::runtime
