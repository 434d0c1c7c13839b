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
#include "engine_runs/mail_account.hpp"

namespace tessaline::engine_runs {

struct SendArguments {
    std::string pst_file_path;
    MailAccount account;
    bool remove_duplicates = false, send_without_attachments = false, preserve_structure = false;
    std::optional<Json> options;
};

// What a send's log records of it besides the point reached: the input file, the service, user
// name, server and destination folder, and the dates of options (never a secret).
Json send_log_context(const SendArguments& args);

// Where a send goes on. `refused` names why a resume was asked and cannot be made ("no_log",
// "other_file", "other_destination", "other_dates"), `why` says it to the user.
struct ResumePoint {
    std::int32_t offset = 0;
    std::int64_t total = 0;
    std::string refused, why;
};

// 0 when options.resumeFromLog is not literally true. Otherwise `current` of the send log named
// by options.resumeLogPath (its low 32 bits), unless the log is missing, holds no integer
// `current`, or records another send than `context` (send_log_context): then refused. A log path
// naming anything but a regular file (a FIFO, a device, a folder, a symbolic link) or a file far
// too large for a send log is an error text.
Result<ResumePoint> resume_point(const std::optional<Json>& options, const Json& context);

// The reply of a resume that was refused; no engine ran.
Json resume_refused_reply(const ResumePoint& point);

// options.startDate / options.endDate when it is a text "YYYY-MM-DD" (month 01-12, day 01-31);
// anything else is no bound.
std::optional<std::string> option_date(const std::optional<Json>& options, const char* key);

// The request the engine reads from its standard input (keys sorted, compact); start_date and
// end_date only for the dates of options that option_date accepts.
Json send_request(const SendArguments& args, const std::string& pause_file, std::int32_t offset);

// The reply of a finished send from its exit code and standard output; a failed one keeps the
// members of the engine's reply beside the error.
Json send_reply(const std::string& send_id, int exit_code, const std::string& output);

runtime::Task<Result<commands::Reply>> run_send(SendArguments args, framework::AppHandle* app);

runtime::Task<Result<commands::Reply>> pst_send(commands::Invocation invocation);

}  // namespace tessaline::engine_runs
