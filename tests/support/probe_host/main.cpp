// The real host with a few extra commands that misbehave on purpose, for the end-to-end tests of
// what the bridge does when a handler throws or drops its call. Never installed. With
// TESSALINE_PROBE_CORE=1 it stays dumpable, so that a crash in a test run leaves a core.
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "app/run.hpp"
#include "config/app_context.hpp"
#include "runtime/task.hpp"
#include "shell/dispatcher.hpp"

namespace {

using namespace tessaline;
using shell::CommandRow;
using shell::Mode;

[[noreturn]] void fault() { throw std::runtime_error("probe fault"); }

runtime::Task<Result<commands::Reply>> throw_later(commands::Invocation) {
    co_await runtime::sleep_ms(1);
    fault();
}

const std::vector<CommandRow>& probe_rows() {
    static const auto* rows = new std::vector<CommandRow>{
        {"probe_throw_main", Mode::Main, {}, [](const commands::Invocation&) -> Result<commands::Reply> { fault(); }, {}},
        {"probe_throw_ordered", Mode::Ordered, {}, [](const commands::Invocation&) -> Result<commands::Reply> { fault(); }, {}},
        {"probe_throw_async", Mode::Async, {}, {}, throw_later},
        {"probe_ordered_alive", Mode::Ordered, {}, [](const commands::Invocation&) { return commands::Reply(Json("alive")); }, {}},
    };
    return *rows;
}

bool probe_commands(framework::CommandCall call) {
    for (const CommandRow& row : probe_rows()) {
        if (call.name == row.name) {
            shell::dispatch_row(row, std::move(call));
            return true;
        }
    }
    // Taken and let go without an answer.
    if (call.name == "probe_drop") return true;
    // A job that escapes on the command thread itself, outside any handler's guard.
    if (call.name == "probe_throw_job") {
        runtime::run_ordered(static_cast<std::size_t>(shell::Lane::Explore), [] { fault(); });
        call.responder->resolve("null");
        return true;
    }
    return shell::dispatch_command(std::move(call));
}

}  // namespace

int main(int argc, char** argv) {
    const char* core = std::getenv("TESSALINE_PROBE_CORE");
    bool dumpable = core != nullptr && std::string_view(core) == "1";
    return app::run(argc, argv, config::build_app_context, probe_commands, dumpable);
}
