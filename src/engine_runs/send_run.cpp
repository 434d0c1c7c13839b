/*
 * Turns a page's send request into one engine run and its reply. `pst_send` reads the arguments;
 * `run_send` builds the send's context (file, account, folder, dates), asks `resume_point` whether
 * a named send log of the same send gives an offset to go on from, writes the first log record,
 * and only then starts the engine with the request on standard input, relaying its progress into
 * the log and to the page. A refused resume is answered without starting the engine, and
 * `send_reply` shapes the engine's exit code and standard output into the reply.
 */
#include "engine_runs/send_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <limits>

#include "common/utf8.hpp"
#include "engine_runs/engine_start.hpp"
#include "engine_runs/operation_registry.hpp"
#include "engine_runs/output_parsing.hpp"
#include "engine_runs/progress_relay.hpp"
#include "engine_service/engine_locator.hpp"
#include "platform/paths.hpp"
#include "platform/diagnostics.hpp"

namespace tessaline::engine_runs {

namespace {

// Text for the diagnostic lines only; the request itself carries real JSON booleans.
const char* yes_no(bool value) { return value ? "true" : "false"; }

// One line with no indentation; invalid UTF-8 in a string is replaced rather than thrown on.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// No bounds check: callers must keep from + count within the text, as option_date does by checking
// the size is 10 first.
bool digits(const std::string& text, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

// Expects digits already checked; for "x-12" with from 2 and count 2 the loop gives 1, then 12.
int number(const std::string& text, std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

// A send log is a small record: anything much larger is not one.
constexpr off_t kSendLogLimit = 1 << 20;

// The page names the log: it is opened without blocking (a FIFO would hold this thread for good)
// and without following a link, and only a regular file is read. Nothing when there is none or it
// cannot be opened, as a send without a log starts at its beginning.
Result<std::optional<std::string>> read_send_log(const std::string& path) {
    const std::string refused = "Cannot resume the send from " + path + ": ";
    // O_NOFOLLOW makes a link fail with ELOOP, the only open failure refused outright; a missing
    // or unreadable file gives nothing, which resume_point reports as a log that is gone.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP) return fail(refused + "it is a symbolic link, not a send log");
        return std::optional<std::string>();
    }
    platform::UniqueFd file(fd);
    struct stat info {};
    // A failed fstat is treated like a missing log, not an error.
    if (::fstat(fd, &info) != 0) return std::optional<std::string>();
    // A FIFO, device or folder under the log's name refuses the resume instead of being read.
    if (!S_ISREG(info.st_mode)) return fail(refused + "it is not a regular file");
    // The size is checked before reading and again after each chunk, since the file may grow while
    // it is read.
    if (info.st_size > kSendLogLimit) return fail(refused + "it is too large to be a send log");
    std::string text;
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        // A read error part-way drops what was read and counts as no log.
        if (n < 0) return std::optional<std::string>();
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > static_cast<std::size_t>(kSendLogLimit)) return fail(refused + "it is too large to be a send log");
    }
    return std::optional<std::string>(std::move(text));
}

}  // namespace

// Only the exact YYYY-MM-DD shape is kept, returned unchanged: a wrong length, separator or
// non-digit, a year 0000, a month 00 or 13, or a day 00 or 32 gives nothing, and so does a key
// that is missing or not a string.
std::optional<std::string> option_date(const std::optional<Json>& options, const char* key) {
    if (!options || !options->is_object()) return std::nullopt;
    auto it = options->find(key);
    if (it == options->end() || !it->is_string()) return std::nullopt;
    const std::string& text = it->get_ref<const std::string&>();
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    if (!digits(text, 0, 4) || !digits(text, 5, 2) || !digits(text, 8, 2)) return std::nullopt;
    const int year = number(text, 0, 4), month = number(text, 5, 2), day = number(text, 8, 2);
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    return text;
}

// Holds what a send is of and where it goes, never a password or token; the same object is written
// into every log record and compared against a stopped send's record, so a date only counts when
// option_date accepts it.
Json send_log_context(const SendArguments& args) {
    Json context{{"destinationFolder", args.account.destination_folder},
                 {"emailService", args.account.email_service},
                 {"filePath", args.pst_file_path},
                 {"server", args.account.server},
                 {"username", args.account.username}};
    if (auto start = option_date(args.options, "startDate")) context["startDate"] = *start;
    if (auto end = option_date(args.options, "endDate")) context["endDate"] = *end;
    return context;
}

namespace {

// `refused` becomes the reply's ResumeRefused kind; a non-empty `refused` is what makes run_send
// answer without starting the engine.
ResumePoint refuse_resume(const char* kind, std::string why) {
    ResumePoint point;
    point.refused = kind;
    point.why = std::move(why) + " Nothing was sent.";
    return point;
}

// An empty string for a missing or non-string member, so the refusal messages never fail on a
// malformed log.
std::string member_text(const Json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Where a send went, as the user knows it.
std::string shown_destination(const Json& record) {
    return "\"" + member_text(record, "destinationFolder") + "\" of " + member_text(record, "username") + " (" +
           member_text(record, "emailService") + ")";
}

// The log's record against this send: a log of another file, account, folder or days counts other
// messages, and its offset would skip or repeat some. A log of an older host says nothing of its
// send (no filePath), and is not compared; a log of ours without a date had none.
std::optional<ResumePoint> other_send(const Json& record, const Json& context, const std::string& path) {
    // Only a record with filePath is held to having every key this send has.
    const bool says_what = record.contains("filePath");
    // Traced: a key missing from the record differs only if the record has filePath and the
    // context has the key; a key missing from the context differs unless the record's value is
    // null; present in both, the JSON values are compared, type included.
    auto differs = [&](const char* key) {
        auto theirs = record.find(key);
        auto ours = context.find(key);
        if (theirs == record.end()) return says_what && ours != context.end();
        return ours == context.end() ? !theirs->is_null() : *theirs != *ours;
    };
    // File first, then destination, then dates: the first mismatch chooses the refusal kind.
    if (differs("filePath")) {
        return refuse_resume("other_file", "The send log " + path + " is of another file (" + member_text(record, "filePath") + "), not of " +
                                               member_text(context, "filePath") + ".");
    }
    if (differs("emailService") || differs("username") || differs("server") || differs("destinationFolder")) {
        return refuse_resume("other_destination", "The stopped send went to " + shown_destination(record) + ", not to " +
                                                      shown_destination(context) + ".");
    }
    if (differs("startDate") || differs("endDate")) {
        return refuse_resume("other_dates", "The stopped send was of other dates (" + member_text(record, "startDate") + " to " +
                                                member_text(record, "endDate") + "), so its count does not fit these.");
    }
    return std::nullopt;
}

}  // namespace

Result<ResumePoint> resume_point(const std::optional<Json>& options, const Json& context) {
    // No options, or resumeFromLog absent, not a boolean or false, gives a default point with no
    // refusal.
    if (!options || !options->is_object()) return ResumePoint{};
    auto from_log = options->find("resumeFromLog");
    if (from_log == options->end() || !from_log->is_boolean() || !from_log->get<bool>()) return ResumePoint{};
    // Asked to resume: without a point to go on from, starting at message 0 would send again
    // what the stopped send put there. The user is told instead.
    auto log_path = options->find("resumeLogPath");
    if (log_path == options->end() || !log_path->is_string()) {
        return refuse_resume("no_log", "No log of the stopped send was named, so where it stopped is not known.");
    }
    const std::string path = log_path->get<std::string>();
    auto read = read_send_log(path);
    // A link, a non-regular file or an oversized log fails the whole command rather than refusing
    // the resume.
    if (!read) return fail(read.error());
    if (!*read) return refuse_resume("no_log", "The log of the stopped send (" + path + ") is gone, so where it stopped is not known.");
    const std::string& text = **read;
    std::optional<Json> record;
    // Text that is not UTF-8, not JSON or not an object leaves no record, and is refused below as
    // holding no point.
    if (is_valid_utf8(text)) {
        if (auto parsed = parse_json_text(text); parsed && parsed->is_object()) record = std::move(parsed).value();
    }
    std::optional<std::int64_t> value;
    // An unsigned current above the int64 maximum is dropped; a negative signed value is kept and
    // truncated below.
    if (record && record->contains("current")) {
        const Json& current = (*record)["current"];
        if (current.is_number_unsigned()) {
            auto n = current.get<std::uint64_t>();
            if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) value = static_cast<std::int64_t>(n);
        } else if (current.is_number_integer()) {
            value = current.get<std::int64_t>();
        }
    }
    if (!value) return refuse_resume("no_log", "The send log " + path + " holds no point to resume from.");
    // The record is compared only once it holds a point, so a log of another send without
    // "current" is refused as no_log.
    if (auto other = other_send(*record, context, path)) return *other;
    ResumePoint point;
    // The low 32 bits, as the engine's counter is 32 bits wide.
    point.offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*value)));
    // A total is copied only when it is an integer; otherwise the point keeps its default total.
    auto total = record->find("total");
    if (total != record->end() && total->is_number_integer()) point.total = total->get<std::int64_t>();
    return point;
}

// Both spellings of the error key carry the reason, with zero counts, so the page reads it the
// same way as an engine failure.
Json resume_refused_reply(const ResumePoint& point) {
    return Json{{"Error", point.why},         {"error", point.why},  {"Errors", Json::array({point.why})},
                {"ResumeRefused", point.refused}, {"SentCount", 0},    {"Success", false},
                {"TotalCount", 0}};
}

// The offset goes in as resume_offset; dates are added only when option_date accepts them, under
// the engine's snake_case keys.
Json send_request(const SendArguments& args, const std::string& pause_file, std::int32_t offset) {
    Json request{{"command", "send"},
                 {"pause_file", pause_file},
                 {"preserve_structure", args.preserve_structure},
                 {"pst_file_path", args.pst_file_path},
                 {"remove_duplicates", args.remove_duplicates},
                 {"resume_offset", offset},
                 {"send_without_attachments", args.send_without_attachments}};
    add_mail_account(request, args.account);
    if (auto start = option_date(args.options, "startDate")) request["start_date"] = *start;
    if (auto end = option_date(args.options, "endDate")) request["end_date"] = *end;
    return request;
}

// On exit 0 the parsed reply is returned as it came, and unparsable output becomes an error object
// with the raw text. On failure the message is, in order: a fixed text for empty output, the whole
// output when unparsable, else the reply's "error" string, else its "Error" string, else a generic
// text.
Json send_reply(const std::string& send_id, int exit_code, const std::string& output) {
    // The lossy text goes only into diagnostics and the reply; parsing gets the raw bytes.
    const std::string output_text = lossy_utf8(output);
    auto reply = parse_backend_output(output);
    if (exit_code == 0) {
        if (reply) return std::move(reply).value();
        platform::diagnostic("⚠ Failed to parse backend response: " + reply.error());
        return Json{{"error", "Failed to parse backend response: " + reply.error()}, {"raw_output", output_text}};
    }
    platform::diagnostic("❌ Backend command failed for send_id: " + send_id);
    platform::diagnostic("Exit code: Some(" + std::to_string(exit_code) + ")");
    platform::diagnostic("Stderr: ");
    platform::diagnostic("Stdout: " + output_text);

    std::string message;
    if (output_text.empty()) {
        message = "Backend command failed: ";
    } else if (!reply) {
        message = "Backend failed: " + output_text;
    } else if (reply->is_object() && reply->contains("error") && (*reply)["error"].is_string()) {
        message = (*reply)["error"].get<std::string>();
    } else if (reply->is_object() && reply->contains("Error") && (*reply)["Error"].is_string()) {
        message = (*reply)["Error"].get<std::string>();
    } else {
        message = "Backend command failed: " + output_text;
    }
    // The engine's own members (its counts, what it refused) go on with the failure: a send that
    // stopped half-way must still say how far it got.
    Json failed = reply && reply->is_object() ? std::move(reply).value() : Json::object();
    failed["Error"] = message;
    failed["error"] = message;
    failed["exit_code"] = static_cast<std::int32_t>(exit_code);
    // Always empty: the engine's standard error went to the relay as progress lines and is not
    // collected here.
    failed["stderr"] = "";
    failed["stdout"] = output_text;
    return failed;
}

runtime::Task<Result<commands::Reply>> run_send(SendArguments args, framework::AppHandle* app) {
    auto engine = engine_service::resolve_engine_path();
    if (!engine) co_return fail(engine.error());
    // Each step up to the engine's start fails the command with no engine run and no log written.
    auto id = new_operation_id("send_");
    if (!id) co_return fail(id.error());
    auto folder = platform::private_temp_dir();
    if (!folder) co_return fail("Failed to execute backend: " + folder.error());
    // The log outlives a logout, which empties the private folder: the resume point is in it.
    auto logs = platform::send_log_dir();
    if (!logs) co_return fail("Failed to execute backend: " + logs.error());
    // The marker's "pst_pause_" prefix is the name the start-up sweep and the clean-up after a run
    // look for.
    const std::string pause_file = (*folder / ("pst_pause_" + *id)).string();
    const std::string log_file = (*logs / ("pst_send_log_" + *id + ".json")).string();
    const Json context = send_log_context(args);
    auto point = resume_point(args.options, context);
    if (!point) co_return fail(point.error());
    // A refusal is an ordinary reply, not a failure: the page gets the reason and nothing is sent.
    if (!point->refused.empty()) {
        platform::diagnostic("⚠ Send not resumed: " + point->why);
        co_return commands::Reply(resume_refused_reply(*point));
    }
    const std::int32_t offset = point->offset;
    const Json request = send_request(args, pause_file, offset);
    // The log holds the resume point from the start, so that a send that fails before its first
    // message can still be resumed from where the earlier one stopped.
    const std::string first = send_progress_record(*id, ProgressLine{offset, static_cast<std::int32_t>(point->total), "Starting"}, 0, context);
    // Without a log the send is not started, since a later resume from it would have no point to
    // go on from.
    if (auto kept = write_send_log(log_file, first); !kept) co_return fail("Failed to execute backend: cannot keep the send log: " + kept.error());

    // Presence and length only: no secret ever reaches standard error.
    platform::diagnostic("🚀 Invoking backend for a send operation");
    platform::diagnostic("  Send ID: " + *id);
    platform::diagnostic("  Email Service: " + args.account.email_service);
    platform::diagnostic(std::string("  Use OAuth: ") + yes_no(args.account.use_oauth));
    platform::diagnostic(std::string("  OAuth Token Present: ") + yes_no(!args.account.oauth_token.empty()));
    platform::diagnostic("  OAuth Token Length: " + std::to_string(args.account.oauth_token.size()));
    platform::diagnostic(std::string("  Refresh Token Present: ") + yes_no(!args.account.refresh_token.empty()));
    platform::diagnostic("  PST File: " + args.pst_file_path);
    platform::diagnostic("  Username: " + args.account.username);
    // start_date exists in the request only when option_date accepted it, so it is always a string
    // here.
    if (request.contains("start_date")) platform::diagnostic("  Start Date: " + request["start_date"].get<std::string>());
    if (request.contains("end_date")) platform::diagnostic("  End Date: " + request["end_date"].get<std::string>());
    platform::diagnostic("  Backend Path: " + engine->string());

    RelayedRun run;
    run.engine = *engine;
    // The request holds the password and tokens: it goes over standard input, never on the
    // command line, which every local user can read.
    run.args = {"--json", "-"};
    run.request = compact(request);
    run.id = *id;
    run.stop = Stop::Graceful;
    // Captures by reference, so it relies on this frame living while run_relayed is awaited;
    // without an app nothing is emitted.
    run.announce = [&] {
        if (app == nullptr) return;
        (void)app->emit("send-started", Json{{"emailService", args.account.email_service},
                                             {"filePath", args.pst_file_path},
                                             {"logFilePath", log_file},
                                             {"pauseFile", pause_file},
                                             {"sendId", *id}});
    };
    // Takes copies of the id, log path and context, so the relay task holds no reference into this
    // frame.
    run.relay = [app, id = *id, log_file, context](platform::LineReader reader, std::shared_ptr<RelayWatch> watch) {
        return relay_send_progress(app, std::move(reader), id, log_file, std::move(watch), context);
    };
    auto collected = co_await run_relayed(std::move(run));
    if (!collected) co_return fail(collected.error());
    // The reply is built from the exit code and the collected standard output alone.
    co_return commands::Reply(send_reply(*id, collected->exit_code, collected->out));
}

runtime::Task<Result<commands::Reply>> pst_send(commands::Invocation invocation) {
    SendArguments args;
    args.pst_file_path = invocation.text("pstFilePath");
    args.account = read_mail_account(invocation);
    args.remove_duplicates = invocation.opt_bool("removeDuplicates").value_or(false);
    // Each flag the page leaves out counts as false.
    args.send_without_attachments = invocation.opt_bool("sendWithoutAttachments").value_or(false);
    args.preserve_structure = invocation.opt_bool("preserveStructure").value_or(false);
    args.options = invocation.opt_json("options");
    co_return co_await run_send(std::move(args), invocation.app);
}

}  // namespace tessaline::engine_runs
