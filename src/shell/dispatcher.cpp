#include "shell/dispatcher.hpp"

#include <memory>

namespace tessaline::shell {

namespace {

void settle(framework::Responder& responder, Result<Reply> result) {
    if (result) {
        responder.resolve(std::move(result.value().text));
    } else {
        responder.reject(result.error());
    }
}

Result<Reply> run_sync(const CommandRow& row, const framework::CommandCall& call) {
    auto invocation = read_arguments(call, row.args);
    if (!invocation) return fail(invocation.error());
    return row.sync(*invocation);
}

runtime::Task<void> run_async(const CommandRow* row, framework::CommandCall call) {
    auto invocation = read_arguments(call, row->args);
    if (!invocation) {
        call.responder->reject(invocation.error());
        co_return;
    }
    auto result = co_await row->async(std::move(invocation).value());
    settle(*call.responder, std::move(result));
}

}  // namespace

Result<Reply> greet(const Invocation& invocation) {
    return Reply(Json("Hello, " + invocation.text("name") + "! You've been greeted from the Tessaline host."));
}

void dispatch_row(const CommandRow& row, framework::CommandCall call) {
    switch (row.mode) {
        case Mode::Main:
            settle(*call.responder, run_sync(row, call));
            return;
        case Mode::Ordered: {
            auto shared = std::make_shared<framework::CommandCall>(std::move(call));
            runtime::run_ordered([&row, shared] { settle(*shared->responder, run_sync(row, *shared)); });
            return;
        }
        case Mode::Async:
            runtime::spawn(run_async(&row, std::move(call)));
            return;
    }
}

bool dispatch_command(framework::CommandCall call) {
    const CommandRow* row = find_command(call.name);
    if (row == nullptr) return false;
    dispatch_row(*row, std::move(call));
    return true;
}

}  // namespace tessaline::shell
