#include "runtime/task.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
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
    static auto* instance = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
    return *instance;
}

asio::any_io_executor executor() { return pool().get_executor(); }

void spawn(Task<void> task) { spawn(executor(), std::move(task)); }

void spawn(const asio::any_io_executor& on, Task<void> task) {
    // a detached task has no one to hand its failure to: it is reported, never lost
    asio::co_spawn(on, std::move(task), [](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "task failed\n");
        }
    });
}

namespace {
struct CommandThread {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::thread thread{[this] { context.run(); }};
};
}  // namespace

void run_ordered(std::function<void()> job) {
    static auto* worker = [] {
        auto* created = new CommandThread;
        created->thread.detach();
        return created;
    }();
    asio::post(worker->context, std::move(job));
}

Task<void> sleep_ms(long long ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tessaline::runtime
