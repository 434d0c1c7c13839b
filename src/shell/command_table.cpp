#include "shell/command_table.hpp"

#include "shell/dispatcher.hpp"

namespace tessaline::shell {

namespace {

using enum Arg;

const std::vector<CommandRow>& rows() {
    static const auto* table = new std::vector<CommandRow>{
        {"greet", Mode::Main, {{"name", Text}}, greet, {}},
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
