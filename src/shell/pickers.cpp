/*
 * Wraps the host's native pickers as page commands: a multi-file picker filtered to calendar and
 * mailbox extensions, and two folder pickers that differ only in their title. Every path passes
 * through lossy UTF-8 conversion, so a name with invalid bytes still reaches the page, with those
 * characters replaced.
 */
#include "shell/pickers.hpp"

#include "common/utf8.hpp"

namespace tessaline::shell {

namespace {

Result<commands::Reply> pick_folder(const commands::Invocation& invocation, const char* title) {
    // No owner window: the dialog stands on its own, as the page expects.
    auto folder = invocation.app->dialogs().pick_folder(nullptr, title);
    // A cancelled dialog yields an empty string, not null.
    return commands::Reply(Json(folder ? lossy_utf8(*folder) : std::string()));
}

}  // namespace

Result<commands::Reply> select_pst_files(const commands::Invocation& invocation) {
    static const std::vector<framework::FileFilter> kFilters = {{"ICS/MBOX Files", {"ics", "mbox", "mbx", "mb", "mailbox"}}};
    auto files = invocation.app->dialogs().pick_files(nullptr, "Select ICS/MBOX Files", kFilters, true);
    Json paths = Json::array();
    if (files) {
        for (const auto& file : *files) paths.push_back(lossy_utf8(file));
    }
    return commands::Reply(paths);
}

Result<commands::Reply> select_pst_folder(const commands::Invocation& invocation) {
    return pick_folder(invocation, "Select ICS/MBOX Folder");
}

Result<commands::Reply> select_export_directory(const commands::Invocation& invocation) {
    return pick_folder(invocation, "Select Export Directory");
}

}  // namespace tessaline::shell
