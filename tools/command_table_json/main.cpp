// Prints the host's command table as JSON, for the page's contract test: each command's name and
// the arguments a call must or may carry, in the order the host reads them. Arguments the
// framework fills in from the call itself (the window, the app) are left out.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "shell/command_table.hpp"

namespace {

using tessaline::commands::Arg;

// The reader's kind of each argument; nothing for the framework-filled ones.
const char* kind_name(Arg type) {
    switch (type) {
        case Arg::Text: return "Text";
        case Arg::OptText: return "OptText";
        case Arg::Bool: return "Bool";
        case Arg::OptBool: return "OptBool";
        case Arg::OptJson: return "OptJson";
        case Arg::TextList: return "TextList";
        case Arg::I32: return "I32";
        case Arg::Number: return "Number";
        case Arg::Window:
        case Arg::AppHandle: return nullptr;
    }
    return "unknown";
}

}  // namespace

int main() {
    nlohmann::ordered_json commands = nlohmann::ordered_json::array();
    for (const auto& row : tessaline::shell::command_table()) {
        nlohmann::ordered_json args = nlohmann::ordered_json::array();
        for (const auto& arg : row.args) {
            if (const char* kind = kind_name(arg.type)) args.push_back({{"key", arg.key}, {"type", kind}});
        }
        commands.push_back({{"name", row.name}, {"args", std::move(args)}});
    }
    std::puts(nlohmann::ordered_json{{"commands", std::move(commands)}}.dump(1).c_str());
    return 0;
}
