#pragma once
// The host's own file and folder pickers, on the main thread.
#include "shell/arguments.hpp"
#include "shell/reply.hpp"

namespace tessaline::shell {

// The chosen files' paths, or [] when the user cancels.
Result<Reply> select_pst_files(const Invocation& invocation);
// The chosen folder's path, or "" when the user cancels.
Result<Reply> select_pst_folder(const Invocation& invocation);
Result<Reply> select_export_directory(const Invocation& invocation);

}  // namespace tessaline::shell
