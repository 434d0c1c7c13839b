#pragma once
// The blocking engine queries: folder tree, credential check, one attachment. They run on the
// command thread, one at a time in call order, each one collected engine run.
#include <cstdint>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "commands/arguments.hpp"
#include "commands/reply.hpp"
#include "commands/arguments.hpp"
#include "commands/reply.hpp"
#include "engine_runs/mail_account.hpp"

namespace tessaline::engine_runs {

// The request of a credential check (keys sorted, as the engine reads it).
Json credential_check_request(const MailAccount& account);

Result<commands::Reply> run_explore(const std::string& pst_file_path);
Result<commands::Reply> run_validate_credentials(const MailAccount& account);
Result<commands::Reply> run_extract_attachment(const std::string& pst_file_path, const std::string& message_id, std::int32_t attachment_index);

Result<commands::Reply> pst_explore(const commands::Invocation& invocation);
Result<commands::Reply> validate_credentials(const commands::Invocation& invocation);
Result<commands::Reply> pst_extract_attachment(const commands::Invocation& invocation);

}  // namespace tessaline::engine_runs
