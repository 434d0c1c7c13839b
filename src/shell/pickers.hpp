#pragma once
// The host's own file and folder pickers, on the main thread.
#include "commands/arguments.hpp"
#include "commands/reply.hpp"

namespace tessaline::shell {

// The chosen files' paths, or [] when the user cancels.
Result<commands::Reply> select_pst_files(const commands::Invocation& invocation);
// The chosen folder's path, or "" when the user cancels.
Result<commands::Reply> select_pst_folder(const commands::Invocation& invocation);
Result<commands::Reply> select_export_directory(const commands::Invocation& invocation);

}  // namespace tessaline::shell
