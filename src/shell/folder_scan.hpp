#pragma once
// The record of one candidate input file, the folder walk both file searches share, and the scan of
// a folder the user chose.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "commands/arguments.hpp"
#include "commands/reply.hpp"

namespace tessaline::shell {

struct PstFileInfo {
    std::string name;
    std::string path;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> last_modified;  // seconds since 1970, 0 for earlier times

    bool operator==(const PstFileInfo&) const = default;
};

// In a command reply: members in declared order.
OrderedJson to_record_json(const PstFileInfo& info);
OrderedJson to_record_json(const std::vector<PstFileInfo>& infos);
// Inside an event payload: members in sorted order, like every other value.
Json to_value_json(const PstFileInfo& info);

// What one walk takes and leaves out. Names are tested lower-cased.
struct WalkRules {
    int max_depth;
    bool (*accept_extension)(std::string_view lower_extension);
    bool (*skip_folder)(std::string_view lower_name);
    // Asked at the start of each folder and before each entry; true ends the walk, keeping what it found.
    std::function<bool()> cancelled;
};

// The extension after the last dot; nothing when there is no dot or the only dot leads the name.
std::optional<std::string_view> file_extension(std::string_view name);

// The rules of the folder scan: five extensions, depth 3, the scan's folder names.
bool scan_accepts_extension(std::string_view lower_extension);
bool scan_skips_folder(std::string_view lower_name);
const WalkRules& scan_rules();

// Depth-first walk in listing order; the chosen folder itself is always read. Appends to `out`.
void walk_folder(const std::string& folder, const WalkRules& rules, std::vector<PstFileInfo>& out);

// scan_folder_for_pst_files: every calendar and mailbox file down to three levels below folderPath.
Result<commands::Reply> scan_folder_for_pst_files(const commands::Invocation& invocation);

}  // namespace tessaline::shell
