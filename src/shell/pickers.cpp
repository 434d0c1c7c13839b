#include "shell/pickers.hpp"

#include "common/utf8.hpp"

namespace tessaline::shell {

namespace {

Result<Reply> pick_folder(const Invocation& invocation, const char* title) {
    // No owner window: the dialog stands on its own, as the page expects.
    auto folder = invocation.app->dialogs().pick_folder(nullptr, title);
    return Reply(Json(folder ? lossy_utf8(*folder) : std::string()));
}

}  // namespace

Result<Reply> select_pst_files(const Invocation& invocation) {
    static const std::vector<framework::FileFilter> kFilters = {
        {"ICS/MBOX Files", {"ics", "mbox", "mbx", "mb", "mailbox"}}};
    auto files = invocation.app->dialogs().pick_files(nullptr, "Select ICS/MBOX Files", kFilters, true);
    Json paths = Json::array();
    if (files) {
        for (const auto& file : *files) paths.push_back(lossy_utf8(file));
    }
    return Reply(paths);
}

Result<Reply> select_pst_folder(const Invocation& invocation) { return pick_folder(invocation, "Select ICS/MBOX Folder"); }

Result<Reply> select_export_directory(const Invocation& invocation) {
    return pick_folder(invocation, "Select Export Directory");
}

}  // namespace tessaline::shell
