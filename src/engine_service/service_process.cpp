/*
 * Starts the engine as a child process with piped standard streams and records it in a
 * process-wide slot, spawning stdout and stderr readers, a request writer, a health monitor and a
 * pinger that share the pending map, heartbeat and flags made for that one process. Stopping takes
 * the record out, raises `stopping`, queues "exit", then races the child's exit against a
 * kStopGrace deadline and kills it if the deadline wins. It then waits, under a second grace, for
 * both output readers to end before logging the outcome and raising `retired` to end the writer.
 * Start and stop each hold the slot's write lock to their end, so they never interleave.
 */
#include "engine_service/service_process.hpp"

#include <boost/asio/this_coro.hpp>

#include "platform/diagnostics.hpp"
#include "engine_service/engine_locator.hpp"
#include "engine_service/heartbeat.hpp"
#include "engine_service/output_readers.hpp"
#include "engine_service/request_writer.hpp"

namespace tessaline::engine_service {
namespace asio = boost::asio;

namespace {

// How the wait for a stopped process (or for its output to end) came out.
struct ExitEvent {
    // Exited and WaitFailed come from watch_exit, TimedOut from watch_deadline, OutputEnded from
    // watch_output; `error` is filled only for WaitFailed.
    enum Kind { Exited, WaitFailed, TimedOut, OutputEnded } kind;
    std::string error;
};

runtime::Task<void> watch_exit(std::shared_ptr<platform::ChildProcess> child, runtime::Sender<ExitEvent> events) {
    auto code = co_await child->async_wait();
    // A successful wait counts as an exit whatever the exit code; only a failed wait carries its
    // error text.
    if (code) {
        events.send(ExitEvent{ExitEvent::Exited, {}});
    } else {
        events.send(ExitEvent{ExitEvent::WaitFailed, code.error()});
    }
}

runtime::Task<void> watch_output(OutputOpen output, runtime::Sender<ExitEvent> events) {
    // Nothing is sent: the end comes once both readers have dropped their senders.
    for (;;) {
        auto next = co_await output.receive();
        if (!next) break;
    }
    events.send(ExitEvent{ExitEvent::OutputEnded, {}});
}

// A reader that keeps the output open for as long as it runs.
runtime::Task<void> holding_output_open(runtime::Task<void> reader, [[maybe_unused]] runtime::Sender<std::monostate> open) {
    co_await std::move(reader);
}

runtime::Task<void> watch_deadline(runtime::Clock& clock, runtime::Instant deadline, runtime::Sender<ExitEvent> events) {
    co_await clock.sleep_until(deadline);
    // Sent even when another watcher has already reported; the stop just takes whichever event it
    // receives first.
    events.send(ExitEvent{ExitEvent::TimedOut, {}});
}

}  // namespace

EngineServiceSlot& ENGINE_SERVICE() {
    // Never deleted, so the slot stays usable through program shutdown.
    static auto* slot = new EngineServiceSlot;
    return *slot;
}

runtime::Task<Result<void>> start_engine_service() {
    auto record = co_await ENGINE_SERVICE().write();
    // A start while a process is recorded succeeds without spawning anything.
    if (record->has_value()) co_return Result<void>{};

    auto path = resolve_engine_path();
    if (!path) co_return fail(path.error());

    platform::SpawnOptions options;
    options.program = *path;
    options.args = {"--service"};
    options.in = platform::Stdio::Pipe;
    options.out = platform::Stdio::Pipe;
    options.err = platform::Stdio::Pipe;
    auto spawned = platform::spawn_process(options);
    if (!spawned) co_return fail("Failed to start backend service: " + spawned.error());
    auto child = std::make_shared<platform::ChildProcess>(std::move(spawned).value());

    platform::UniqueFd input = child->take_stdin();
    if (!input.valid()) co_return fail("Failed to get backend service stdin");
    platform::UniqueFd output = child->take_stdout();
    if (!output.valid()) co_return fail("Failed to get backend service stdout");
    // Standard error is optional: without it only the stdout reader holds the output open.
    platform::UniqueFd errors = child->take_stderr();

    runtime::Clock& clock = runtime::default_clock();
    auto [requests, receiver] = runtime::make_channel<QueuedServiceRequest>();
    // Fresh shared state for each process, so tasks of a stopped service never touch the map or
    // flags of the next one.
    auto pending = std::make_shared<PendingRequests>();
    auto last_heartbeat = std::make_shared<Heartbeat>(clock.now());
    auto healthy = std::make_shared<std::atomic<bool>>(true);
    auto retired = std::make_shared<std::atomic<bool>>(false);
    auto stopping = std::make_shared<std::atomic<bool>>(false);

    auto executor = co_await asio::this_coro::executor;
    auto [stdout_open, output_open] = runtime::make_channel<std::monostate>();
    std::optional<runtime::Sender<std::monostate>> stderr_open;
    // A second sender on the same channel, so output_open ends only after both readers have
    // dropped theirs.
    if (errors.valid()) stderr_open.emplace(stdout_open);
    platform::LineReader stdout_lines(platform::make_stream(executor, std::move(output)));
    runtime::spawn(executor,
                   holding_output_open(read_service_stdout(std::move(stdout_lines), last_heartbeat, pending, clock), std::move(stdout_open)));
    if (stderr_open) {
        platform::LineReader stderr_lines(platform::make_stream(executor, std::move(errors)));
        runtime::spawn(executor, holding_output_open(read_service_stderr(std::move(stderr_lines)), std::move(*stderr_open)));
    }
    // The writer watches `retired`, not `stopping`: it has to keep running after the stop begins
    // so the "exit" request still gets written.
    runtime::spawn(executor,
                   write_service_requests(platform::make_stream(executor, std::move(input)), std::move(receiver), pending, clock, retired));
    runtime::spawn(executor, monitor_service_health(last_heartbeat, healthy, clock, stopping));
    runtime::spawn(executor, send_service_pings(requests, clock, stopping));

    // Recorded only once every task is running; any failure above returns with the slot still
    // empty.
    record->emplace(EngineServiceProcess{std::move(child), std::move(requests), std::move(last_heartbeat), std::move(healthy),
                                         std::move(retired), std::move(stopping), &clock, std::move(output_open)});
    platform::diagnostic("Enhanced backend service initialized successfully");
    co_return Result<void>{};
}

runtime::Task<void> stop_engine_service() {
    auto slot = co_await ENGINE_SERVICE().write();
    if (!slot->has_value()) co_return;
    // Taking the record out means that once this stop releases the lock, get_service_health and
    // start_engine_service see no process.
    EngineServiceProcess record = std::move(**slot);
    slot->reset();
    runtime::Clock& clock = *record.clock;

    record.stopping->store(true);
    // The answer is never read; holding the receiver keeps "exit" a registered request.
    auto [responder, answer] = runtime::make_oneshot<ServiceOutcome>();
    (void)record.requests.send(QueuedServiceRequest{exit_request(), clock.now(), std::move(responder), 255});

    auto executor = co_await asio::this_coro::executor;
    auto [events, ending] = runtime::make_channel<ExitEvent>();
    runtime::spawn(executor, watch_exit(record.child, events));
    runtime::spawn(executor, watch_deadline(clock, clock.now() + kStopGrace, events));
    // The first of the child's exit and the kStopGrace deadline decides the outcome.
    auto first = co_await ending.receive();
    std::string outcome;
    if (first && first->kind == ExitEvent::Exited) {
        outcome = "Backend service stopped gracefully";
    } else if (first && first->kind == ExitEvent::WaitFailed) {
        outcome = "Error waiting for backend service: " + first->error;
    } else {
        platform::diagnostic("Backend service did not stop in time, killing...");
        (void)record.child->handle()->force_kill();
        // Until the process is gone, but not forever: the stop holds the service meanwhile.
        runtime::spawn(executor, watch_deadline(clock, clock.now() + kStopGrace, std::move(events)));
        // Either the original watch_exit reports after the kill, or the fresh deadline fires and
        // the stop carries on regardless.
        auto next = co_await ending.receive();
        if (!next || next->kind == ExitEvent::TimedOut) platform::diagnostic("Backend service did not end after the kill");
    }

    // The engine's last lines are still in the pipes when it exits: the outcome comes after them.
    // A descendant that inherited the pipes may hold them open, so this wait has its own grace.
    auto output = runtime::make_channel<ExitEvent>();
    // output.first is copied here and moved into the deadline watcher next, so the receive below
    // returns on the output's end or the deadline, whichever comes first.
    runtime::spawn(executor, watch_output(std::move(record.output_open), output.first));
    runtime::spawn(executor, watch_deadline(clock, clock.now() + kStopGrace, std::move(output.first)));
    (void)co_await output.second.receive();
    // The kill path leaves the outcome empty because it has already logged its own line.
    if (!outcome.empty()) platform::diagnostic(outcome);

    // The old writer ends here instead of running on beside a new service.
    record.retired->store(true);
}

runtime::Task<void> engine_service_start_task() {
    auto started = co_await start_engine_service();
    // The error only goes to diagnostics; the task ends either way.
    if (!started) platform::diagnostic("Failed to start backend service: " + started.error());
}

runtime::Task<void> engine_service_stop_task() { co_await stop_engine_service(); }

// Returns before the stop has even taken the slot's lock.
void begin_stop() { runtime::spawn(engine_service_stop_task()); }

}  // namespace tessaline::engine_service
