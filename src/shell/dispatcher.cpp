/*
 * Routes a framework command call to its table row and settles the call's responder with the
 * handler's reply text or with an error. Main rows run at once, Ordered rows are queued on their
 * lane's thread, and Async rows become a spawned task. Argument-reading failures and exceptions
 * thrown by handlers end as rejections.
 */
#include "shell/dispatcher.hpp"

#include <exception>
#include <memory>
#include <optional>

namespace tessaline::shell {

namespace {

void settle(framework::Responder& responder, Result<commands::Reply> result) {
    if (result) {
        responder.resolve(std::move(result.value().text));
    } else {
        responder.reject(result.error());
    }
}

// A handler that throws is a failed call, never a lost one.
Result<commands::Reply> failure_of(const std::string& name, std::exception_ptr error) {
    return fail(framework::command_failure(name, runtime::describe_exception(error)));
}

Result<commands::Reply> run_sync(const CommandRow& row, const framework::CommandCall& call) {
    try {
        auto invocation = commands::read_arguments(call, row.args);
        if (!invocation) return fail(invocation.error());
        return row.sync(*invocation);
    } catch (...) {
        return failure_of(call.name, std::current_exception());
    }
}

runtime::Task<void> run_async(const CommandRow* row, framework::CommandCall call) {
    auto invocation = commands::read_arguments(call, row->args);
    if (!invocation) {
        call.responder->reject(invocation.error());
        co_return;
    }
    std::optional<Result<commands::Reply>> result;
    std::exception_ptr error;
    try {
        // The co_await sits inside the try, so an exception thrown while the task runs is caught
        // here too, not only one thrown when the task is created.
        result.emplace(co_await row->async(std::move(invocation).value()));
    } catch (...) {
        error = std::current_exception();
    }
    settle(*call.responder, error ? failure_of(call.name, error) : std::move(*result));
}

}  // namespace

Result<commands::Reply> greet(const commands::Invocation& invocation) {
    return commands::Reply(Json("Hello, " + invocation.text("name") + "! You've been greeted from the Tessaline host."));
}

void dispatch_row(const CommandRow& row, framework::CommandCall call) {
    switch (row.mode) {
        case Mode::Main: settle(*call.responder, run_sync(row, call)); return;
        case Mode::Ordered: {
            auto shared = std::make_shared<framework::CommandCall>(std::move(call));
            // The call is moved into a shared_ptr so the queued job can be copied. The row is held
            // by reference, so it must outlive the job, which the never-destroyed table rows do.
            runtime::run_ordered(static_cast<std::size_t>(row.lane), [&row, shared] { settle(*shared->responder, run_sync(row, *shared)); });
            return;
        }
        case Mode::Async: runtime::spawn(run_async(&row, std::move(call))); return;
    }
}

bool dispatch_command(framework::CommandCall call) {
    const CommandRow* row = find_command(call.name);
    if (row == nullptr) return false;
    dispatch_row(*row, std::move(call));
    return true;
}

}  // namespace tessaline::shell
