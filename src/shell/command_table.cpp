#include "shell/command_table.hpp"

#include "engine_service/service_commands.hpp"

#include "shell/dispatcher.hpp"

namespace tessaline::shell {

namespace {

using enum Arg;

const std::vector<CommandRow>& rows() {
    static const auto* table = new std::vector<CommandRow>{
        {"greet", Mode::Main, {{"name", Text}}, greet, {}},
        // Engine service: health and restart.
        {"get_service_health", Mode::Async, {}, {}, engine_service::get_service_health_command},
        {"restart_backend", Mode::Async, {}, {}, engine_service::restart_backend_command},
    };
    return *table;
}

}  // namespace

std::span<const CommandRow> command_table() { return rows(); }

const CommandRow* find_command(std::string_view name) {
    for (const CommandRow& row : rows()) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

}  // namespace tessaline::shell
