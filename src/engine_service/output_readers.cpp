#include "engine_service/output_readers.hpp"

#include "engine_service/diagnostics.hpp"

namespace tessaline::engine_service {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at the start of bytes, or 0.
std::size_t valid_sequence(std::string_view bytes) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = at(0);
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (bytes.size() < length) return 0;
    if (at(1) < low || at(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (at(i) < 0x80 || at(i) > 0xBF) return 0;
    }
    return length;
}

runtime::Task<Result<std::optional<std::string>>> next_line(platform::LineReader& reader) {
    auto line = co_await reader.next_line();
    if (line && *line) **line = decode_lossy(**line);
    co_return line;
}

runtime::Task<void> refresh(Heartbeat& heartbeat, runtime::Clock& clock) {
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
        waiter.emplace(std::move(found->second));
        map->erase(found);
    }
    waiter->send(response_outcome(response));  // dropped when nobody listens any more
}

}  // namespace

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t length = valid_sequence(bytes);
        if (length == 0) {
            out += kReplacement;
            length = 1;
        } else {
            out.append(bytes.substr(0, length));
        }
        bytes.remove_prefix(length);
    }
    return out;
}

runtime::Task<void> read_service_stdout(platform::LineReader output, HeartbeatPtr last_heartbeat,
                                        PendingRequestsPtr pending, runtime::Clock& clock) {
    // The banner is free text, never a response or a heartbeat, whatever it holds.
    auto banner = co_await next_line(output);
    if (banner && *banner) diagnostic("Backend service started: " + **banner);
    for (;;) {
        auto line = co_await next_line(output);
        if (!line || !*line) break;
        const std::string& text = **line;
        diagnostic("Backend response: " + text);
        if (auto response = parse_service_response(text)) {
            co_await refresh(*last_heartbeat, clock);
            co_await serve_waiter(*pending, *response);
        } else if (text.find("\"Status\":\"OK\"") != std::string::npos) {
            co_await refresh(*last_heartbeat, clock);
            diagnostic("Ping response received, service is healthy");
        } else if (text.starts_with("PROGRESS:")) {
            diagnostic("Progress: " + text);
        }
    }
    diagnostic("Backend service stdout reader ended");
}

runtime::Task<void> read_service_stderr(platform::LineReader errors) {
    for (;;) {
        auto line = co_await next_line(errors);
        if (!line || !*line) co_return;
        diagnostic("Backend stderr: " + **line);
    }
}

}  // namespace tessaline::engine_service
