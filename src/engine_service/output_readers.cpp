/*
 * Drains the engine's two output streams line by line, repairing each line to valid UTF-8 first.
 * The stdout reader reads past the banner and echoes each later line. For a response it refreshes
 * the shared heartbeat instant and passes the outcome to the responder stored under the response
 * id in the shared pending map; a heartbeat line only refreshes. The stderr reader only echoes.
 * Both end on a read error or at end of stream.
 */
#include "engine_service/output_readers.hpp"

#include "common/utf8.hpp"
#include "platform/diagnostics.hpp"

namespace tessaline::engine_service {

namespace {

runtime::Task<Result<std::optional<std::string>>> next_line(platform::LineReader& reader) {
    auto line = co_await reader.next_line();
    if (line && *line) **line = lossy_utf8(**line);  // one bad byte never stops a reader
    co_return line;
}

runtime::Task<void> refresh(Heartbeat& heartbeat, runtime::Clock& clock) {
    // The time is read before waiting for the lock, so it records when the line arrived rather
    // than when the lock was granted.
    runtime::Instant now = clock.now();
    auto stored = co_await heartbeat.lock();
    *stored = now;
}

runtime::Task<void> serve_waiter(PendingRequests& pending, const ServiceResponse& response) {
    std::optional<Responder> waiter;
    {
        auto map = co_await pending.lock();
        auto found = map->find(response.id);
        if (found == map->end()) co_return;
        // The responder is moved out and erased under the lock, then sent to after the lock is
        // released; an id nobody waits for, or one answered twice, finds no entry and is ignored.
        waiter.emplace(std::move(found->second));
        map->erase(found);
    }
    waiter->send(response_outcome(response));  // dropped when nobody listens any more
}

}  // namespace

runtime::Task<void> read_service_stdout(platform::LineReader output, HeartbeatPtr last_heartbeat, PendingRequestsPtr pending,
                                        runtime::Clock& clock) {
    // The banner is free text, never a response or a heartbeat, whatever it holds.
    auto banner = co_await next_line(output);
    if (banner && *banner) platform::diagnostic("Backend service started: " + **banner);
    for (;;) {
        auto line = co_await next_line(output);
        if (!line || !*line) break;
        const std::string& text = **line;
        platform::diagnostic("Backend response: " + text);
        ServiceLine read = read_service_line(text);
        switch (read.kind) {
            case LineKind::Response:
                co_await refresh(*last_heartbeat, clock);
                co_await serve_waiter(*pending, *read.response);
                break;
            case LineKind::Heartbeat:
                co_await refresh(*last_heartbeat, clock);
                platform::diagnostic("Ping response received, service is healthy");
                break;
            case LineKind::Progress: platform::diagnostic("Progress: " + text); break;
            case LineKind::Text: break;
        }
    }
    platform::diagnostic("Backend service stdout reader ended");
}

runtime::Task<void> read_service_stderr(platform::LineReader errors) {
    for (;;) {
        auto line = co_await next_line(errors);
        if (!line || !*line) co_return;
        platform::diagnostic("Backend stderr: " + **line);
    }
}

}  // namespace tessaline::engine_service
