#include "engine_runs/engine_start.hpp"

#include <fcntl.h>

#include <atomic>
#include <cstdio>

#include "engine_runs/operation_registry.hpp"
#include "engine_runs/run_files.hpp"

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessaline::engine_runs {

namespace {

// Generous: a large mailbox's folder tree takes seconds, a slow mail server's sign-in check a minute.
std::atomic<long long> g_query_time_limit_ms{5 * 60 * 1000};

std::string describe_limit(long long ms) {
    if (ms >= 60000 && ms % 60000 == 0) {
        long long minutes = ms / 60000;
        return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
    }
    char text[32];
    std::snprintf(text, sizeof text, "%g seconds", static_cast<double>(ms) / 1000.0);
    return text;
}

}  // namespace

std::string output_too_large() {
    return "The engine wrote more than " + std::to_string(platform::kMostCollected >> 20) + " MiB to its standard output; its answer was not read";
}

void set_query_time_limit(std::chrono::milliseconds limit) { g_query_time_limit_ms.store(limit.count()); }

Result<platform::ChildProcess> start_engine(const std::filesystem::path& engine, const std::vector<std::string>& args, platform::Stdio in) {
    platform::SpawnOptions options;
    options.program = engine;
    options.args = args;
    options.in = in;
    auto child = platform::spawn_process(options);
    if (!child) return fail("Failed to execute backend: " + child.error());
    return child;
}

Result<platform::Collected> run_collected_blocking(const std::filesystem::path& engine, const std::vector<std::string>& args,
                                                   std::optional<std::string> request) {
    auto child = start_engine(engine, args, request ? platform::Stdio::Pipe : platform::Stdio::Null);
    if (!child) return fail(child.error());
    long long limit = g_query_time_limit_ms.load();
    auto collected = platform::collect_blocking(std::move(child).value(), std::move(request), std::chrono::milliseconds(limit));
    if (!collected) return fail("Failed to execute backend: " + collected.error());
    if (collected->timed_out) {
        return fail("The engine did not answer within " + describe_limit(limit) + "; the query was stopped");
    }
    if (collected->cut) return fail(output_too_large());
    return collected;
}

runtime::Task<Result<platform::Collected>> run_collected(const std::filesystem::path& engine, std::vector<std::string> args) {
    auto child = start_engine(engine, args, platform::Stdio::Inherit);
    if (!child) co_return fail(child.error());
    auto collected = co_await platform::collect(std::move(child).value());
    if (!collected) co_return fail("Failed to execute backend: " + collected.error());
    if (collected->cut) co_return fail(output_too_large());
    co_return collected;
}

namespace {

runtime::Task<Result<void>> stream_output(boost::asio::posix::stream_descriptor& stream, const std::function<void(std::string_view)>& sink) {
    std::array<char, 65536> chunk;
    for (;;) {
        boost::system::error_code error;
        std::size_t n = co_await stream.async_read_some(boost::asio::buffer(chunk),
                                                        boost::asio::redirect_error(boost::asio::use_awaitable, error));
        if (n > 0) sink(std::string_view(chunk.data(), n));
        if (error == boost::asio::error::eof) co_return Result<void>{};
        if (error) co_return fail(error.message());
    }
}

// The engine writes its lines a MiB at a time: a pipe that holds as much takes each write at once,
// so the engine reads on while the relay handles the last one (with the default 64 KiB pipe it
// waited for every line to be handled, and a large folder took twice the engine's own time).
constexpr int kRelayPipeSize = 1 << 20;
constexpr std::size_t kRelayReadSize = 1 << 18;

// After the relay has caught up, how long (ms) its end is still waited for.
constexpr int kRelayEndGrace = 100;

bool relay_ended(RelayWatch& watch) {
    std::lock_guard lock(watch.mutex);
    return watch.ended;
}

platform::UniqueFd widened(platform::UniqueFd pipe) {
    if (pipe.valid()) (void)::fcntl(pipe.get(), F_SETPIPE_SZ, kRelayPipeSize);  // a smaller pipe still works
    return pipe;
}

}  // namespace

runtime::Task<Result<platform::Collected>> run_relayed(RelayedRun run) {
    platform::UniqueFd lease = take_run_lease(run.id);
    auto child = start_engine(run.engine, run.args, run.request ? platform::Stdio::Pipe : platform::Stdio::Inherit);
    if (!child) {
        clean_up_after_run(run.id, std::move(lease), {});
        co_return fail(child.error());
    }
    if (child->pid() <= 0) {
        clean_up_after_run(run.id, std::move(lease), {});
        co_return fail("Failed to get process ID");
    }

    RunningOperations::insert(run.id, child->handle(), run.stop);
    if (run.announce) run.announce();

    auto executor = co_await boost::asio::this_coro::executor;
    platform::LineReader reader(platform::make_stream(executor, widened(child->take_stderr())), kRelayReadSize);
    // The answer waits for the exit and the end of standard output, and for the relay to have handed
    // on every line the engine wrote, so a page that stops listening at the answer misses no item;
    // not for the end of standard error, which a child of the engine may hold.
    auto watch = std::make_shared<RelayWatch>();
    runtime::spawn(executor, run.relay(std::move(reader), watch));
    using namespace boost::asio::experimental::awaitable_operators;
    Result<platform::Collected> collected = platform::Collected{};
    if (run.output) {
        auto out = platform::make_stream(executor, child->take_stdout());
        auto [streamed, waited] =
            co_await (stream_output(out, run.output) && platform::collect(std::move(child).value(), std::move(run.request)));
        collected = std::move(waited);
        if (collected && !streamed) collected = fail(streamed.error());
    } else {
        collected = co_await platform::collect(std::move(child).value(), std::move(run.request));
    }
    if (collected) {
        co_await relay_caught_up(watch);
        // Most runs' standard error ends with the engine: then the relay's end comes first, as before.
        for (int waited = 0; waited < kRelayEndGrace && !relay_ended(*watch); ++waited) co_await runtime::sleep_ms(1);
    }
    // Nothing of the run outlives it, also when the wait failed: the engine has ended, so its pause
    // marker and any checkpoint it was writing when it was killed are left-overs now.
    clean_up_after_run(run.id, std::move(lease), run.checkpoint);
    RunningOperations::remove(run.id);
    if (!collected) co_return fail("Failed to wait for backend: " + collected.error());
    if (collected->cut) co_return fail(output_too_large());
    co_return collected;
}

}  // namespace tessaline::engine_runs
