#pragma once
// pst_send: sends one input file's messages to a mail service through one engine run, with
// resumption from an earlier run's send log.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "framework/app.hpp"
#include "runtime/task.hpp"
#include "commands/arguments.hpp"
#include "commands/reply.hpp"
#include "commands/arguments.hpp"
#include "commands/reply.hpp"
#include "engine_runs/mail_account.hpp"

namespace tessaline::engine_runs {

struct SendArguments {
    std::string pst_file_path;
    MailAccount account;
    bool remove_duplicates = false, send_without_attachments = false, preserve_structure = false;
    std::optional<Json> options;
};

// The offset to resume at: `current` of the send log named by options.resumeLogPath when
// options.resumeFromLog is literally true; 0 in every other case, silently, except that a log path
// naming anything but a regular file (a FIFO, a device, a folder, a symbolic link) or a file far
// too large for a send log is refused with an error text.
Result<std::int32_t> resume_offset(const std::optional<Json>& options);

// options.startDate / options.endDate when it is a text "YYYY-MM-DD" (month 01-12, day 01-31);
// anything else is no bound.
std::optional<std::string> option_date(const std::optional<Json>& options, const char* key);

// The request the engine reads from its standard input (keys sorted, compact); start_date and
// end_date only for the dates of options that option_date accepts.
Json send_request(const SendArguments& args, const std::string& pause_file, std::int32_t offset);

// The reply of a finished send from its exit code and standard output.
Json send_reply(const std::string& send_id, int exit_code, const std::string& output);

runtime::Task<Result<commands::Reply>> run_send(SendArguments args, framework::AppHandle* app);

runtime::Task<Result<commands::Reply>> pst_send(commands::Invocation invocation);

}  // namespace tessaline::engine_runs
