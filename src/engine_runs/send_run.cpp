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

const char* yes_no(bool value) { return value ? "true" : "false"; }

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool digits(const std::string& text, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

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
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP) return fail(refused + "it is a symbolic link, not a send log");
        return std::optional<std::string>();
    }
    platform::UniqueFd file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::optional<std::string>();
    if (!S_ISREG(info.st_mode)) return fail(refused + "it is not a regular file");
    if (info.st_size > kSendLogLimit) return fail(refused + "it is too large to be a send log");
    std::string text;
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::optional<std::string>();
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > static_cast<std::size_t>(kSendLogLimit)) return fail(refused + "it is too large to be a send log");
    }
    return std::optional<std::string>(std::move(text));
}

}  // namespace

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

Result<std::int32_t> resume_offset(const std::optional<Json>& options) {
    if (!options || !options->is_object()) return 0;
    auto from_log = options->find("resumeFromLog");
    if (from_log == options->end() || !from_log->is_boolean() || !from_log->get<bool>()) return 0;
    auto log_path = options->find("resumeLogPath");
    if (log_path == options->end() || !log_path->is_string()) return 0;
    auto read = read_send_log(log_path->get<std::string>());
    if (!read) return fail(read.error());
    if (!*read) return 0;
    const std::string& text = **read;
    if (!is_valid_utf8(text)) return 0;
    auto record = parse_json_text(text);
    if (!record || !record->is_object()) return 0;
    auto current = record->find("current");
    if (current == record->end()) return 0;
    std::int64_t value;
    if (current->is_number_integer() && !current->is_number_unsigned()) {
        value = current->get<std::int64_t>();
    } else if (current->is_number_unsigned()) {
        auto n = current->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
        value = static_cast<std::int64_t>(n);
    } else {
        return 0;
    }
    // The low 32 bits, as the engine's counter is 32 bits wide.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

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

Json send_reply(const std::string& send_id, int exit_code, const std::string& output) {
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
    return Json{{"Error", message}, {"error", message}, {"exit_code", static_cast<std::int32_t>(exit_code)}, {"stderr", ""}, {"stdout", output_text}};
}

runtime::Task<Result<commands::Reply>> run_send(SendArguments args, framework::AppHandle* app) {
    auto engine = engine_service::resolve_engine_path();
    if (!engine) co_return fail(engine.error());
    auto id = new_operation_id("send_");
    if (!id) co_return fail(id.error());
    auto folder = platform::private_temp_dir();
    if (!folder) co_return fail("Failed to execute backend: " + folder.error());
    const std::string pause_file = (*folder / ("pst_pause_" + *id)).string();
    const std::string log_file = (*folder / ("pst_send_log_" + *id + ".json")).string();
    auto offset_read = resume_offset(args.options);
    if (!offset_read) co_return fail(offset_read.error());
    const std::int32_t offset = *offset_read;
    const Json request = send_request(args, pause_file, offset);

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
    run.announce = [&] {
        if (app == nullptr) return;
        (void)app->emit("send-started", Json{{"emailService", args.account.email_service},
                                             {"filePath", args.pst_file_path},
                                             {"logFilePath", log_file},
                                             {"pauseFile", pause_file},
                                             {"sendId", *id}});
    };
    run.relay = [app, id = *id, log_file](platform::LineReader reader, std::shared_ptr<RelayWatch> watch) {
        return relay_send_progress(app, std::move(reader), id, log_file, std::move(watch));
    };
    auto collected = co_await run_relayed(std::move(run));
    if (!collected) co_return fail(collected.error());
    co_return commands::Reply(send_reply(*id, collected->exit_code, collected->out));
}

runtime::Task<Result<commands::Reply>> pst_send(commands::Invocation invocation) {
    SendArguments args;
    args.pst_file_path = invocation.text("pstFilePath");
    args.account = read_mail_account(invocation);
    args.remove_duplicates = invocation.opt_bool("removeDuplicates").value_or(false);
    args.send_without_attachments = invocation.opt_bool("sendWithoutAttachments").value_or(false);
    args.preserve_structure = invocation.opt_bool("preserveStructure").value_or(false);
    args.options = invocation.opt_json("options");
    co_return co_await run_send(std::move(args), invocation.app);
}

}  // namespace tessaline::engine_runs
