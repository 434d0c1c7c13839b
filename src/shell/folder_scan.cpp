/*
 * Walks a folder tree with POSIX directory calls and collects the files whose extension the given
 * rules accept, each with its name, path, size and modification time. A WalkRules value supplies
 * the depth limit, the extension test, the folder-skip test and an optional cancel check; both
 * tests see ASCII-lower-cased names. Walker keeps one path string that grows on descent and
 * shrinks back on return, and opens subfolders relative to their parent's descriptor. Results
 * become JSON for command replies and page events.
 */
#include "shell/folder_scan.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/utf8.hpp"

namespace tessaline::shell {

namespace {

// The tests compare with ASCII words only; lower-casing other letters could not make a name equal
// one of them, so ASCII lower-casing gives the same answers.
struct LowerName {
    // Names longer than 256 bytes are cut to their first 256, so the tests see only a prefix.
    std::array<char, 256> buffer;
    std::size_t size = 0;
    explicit LowerName(std::string_view name) {
        size = std::min(name.size(), buffer.size());
        for (std::size_t i = 0; i < size; ++i) {
            char c = name[i];
            buffer[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    std::string_view view() const { return {buffer.data(), size}; }
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool extension_accepted(std::string_view name, const WalkRules& rules) {
    auto extension = file_extension(name);
    // Extensions longer than 16 bytes are refused before lower-casing, and "Cal.ICS" reaches the
    // rule as "ics".
    if (!extension || extension->size() > 16) return false;
    LowerName lower(*extension);
    return rules.accept_extension(lower.view());
}

std::uint64_t seconds_since_1970(const struct stat& info) {
    // Times before 1970 are reported as 0 rather than wrapping to a huge unsigned value.
    return info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(info.st_mtim.tv_sec);
}

class Walker {
public:
    Walker(const WalkRules& rules, std::vector<PstFileInfo>& out) : rules_(rules), out_(out) {}

    void run(const std::string& folder) {
        path_ = folder;
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        walk(fd, 0);
    }

private:
    bool cancelled() const { return rules_.cancelled && rules_.cancelled(); }

    // Takes over fd. path_ holds the folder's path on entry and again on return.
    void walk(int fd, int depth) {
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            return;
        }
        if (cancelled()) {
            ::closedir(dir);
            return;
        }
        const std::size_t folder_length = path_.size();
        // A trailing slash is not doubled: "/home/a" with "x.ics" gives "/home/a/x.ics", and "/"
        // with "etc" gives "/etc".
        const bool needs_separator = folder_length == 0 || path_.back() != '/';
        // The root is depth 0, so with max_depth 3 the walk enters folders at depths 1 to 3 and
        // none deeper.
        const bool can_descend = depth + 1 <= rules_.max_depth;
        while (true) {
            // Checked before every entry, so a cancel stops the walk within one entry.
            if (cancelled()) break;
            errno = 0;
            const dirent* entry = ::readdir(dir);
            // Null means either the end of the folder or a read error; in both cases this folder's
            // walk stops with what it found.
            if (entry == nullptr) break;
            const char* raw = entry->d_name;
            // "." and ".." are matched on the raw bytes, so they are never treated as folders to
            // enter.
            if (raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0'))) continue;
            std::string_view name(raw);
            switch (entry->d_type) {
                case DT_REG:
                    if (extension_accepted(name, rules_)) add_file(dir, name, folder_length, needs_separator, nullptr);
                    break;
                case DT_DIR:
                    if (can_descend && !skipped(name)) descend(dir, name, folder_length, needs_separator, depth);
                    break;
                case DT_LNK:
                case DT_UNKNOWN: {
                    // Links are followed: only the target tells a file from a folder. Query it only
                    // when either answer could matter.
                    bool as_file = extension_accepted(name, rules_);
                    bool as_folder = can_descend && !skipped(name);
                    if (!as_file && !as_folder) break;
                    struct stat info {};
                    // Flag 0 follows the link, and a broken link or a target that cannot be
                    // stat'ed is skipped. Links to folders can revisit a tree, but only down to
                    // max_depth.
                    if (::fstatat(::dirfd(dir), raw, &info, 0) != 0) break;
                    if (S_ISREG(info.st_mode) && as_file) {
                        add_file(dir, name, folder_length, needs_separator, &info);
                    } else if (S_ISDIR(info.st_mode) && as_folder) {
                        descend(dir, name, folder_length, needs_separator, depth);
                    }
                    break;
                }
                default: break;
            }
        }
        ::closedir(dir);
    }

    bool skipped(std::string_view name) const {
        LowerName lower(name);
        return rules_.skip_folder(lower.view());
    }

    void append_name(std::string_view name, std::size_t folder_length, bool needs_separator) {
        path_.resize(folder_length);
        if (needs_separator) path_ += '/';
        path_.append(name);
    }

    void add_file(DIR* dir, std::string_view name, std::size_t folder_length, bool needs_separator, const struct stat* known) {
        struct stat info {};
        if (known != nullptr) {
            info = *known;
        } else if (::fstatat(::dirfd(dir), name.data(), &info, 0) != 0) {
            return;
        }
        append_name(name, folder_length, needs_separator);
        out_.push_back(PstFileInfo{lossy_utf8(name), lossy_utf8(path_), static_cast<std::uint64_t>(info.st_size), seconds_since_1970(info)});
        // Restores path_ to the folder so the next entry appends to the right base.
        path_.resize(folder_length);
    }

    void descend(DIR* dir, std::string_view name, std::size_t folder_length, bool needs_separator, int depth) {
        // Opened relative to the parent's descriptor, so the path string is not needed to reach
        // it. A folder that cannot be opened is skipped.
        int fd = ::openat(::dirfd(dir), name.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        append_name(name, folder_length, needs_separator);
        walk(fd, depth + 1);
        path_.resize(folder_length);
    }

    const WalkRules& rules_;
    std::vector<PstFileInfo>& out_;
    std::string path_;
};

}  // namespace

OrderedJson to_record_json(const PstFileInfo& info) {
    OrderedJson record = OrderedJson::object();
    record["name"] = info.name;
    record["path"] = info.path;
    // Keys keep their insertion order, and a missing size or time becomes JSON null.
    record["size"] = info.size ? OrderedJson(*info.size) : OrderedJson(nullptr);
    record["last_modified"] = info.last_modified ? OrderedJson(*info.last_modified) : OrderedJson(nullptr);
    return record;
}

OrderedJson to_record_json(const std::vector<PstFileInfo>& infos) {
    OrderedJson list = OrderedJson::array();
    for (const auto& info : infos) list.push_back(to_record_json(info));
    return list;
}

Json to_value_json(const PstFileInfo& info) {
    return Json{{"name", info.name},
                {"path", info.path},
                {"size", info.size ? Json(*info.size) : Json(nullptr)},
                {"last_modified", info.last_modified ? Json(*info.last_modified) : Json(nullptr)}};
}

std::optional<std::string_view> file_extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    // ".." has its last dot at index 1, so without this check it would yield an empty extension.
    // ".ics" has no extension because its only dot is at index 0.
    if (name == "..") return std::nullopt;
    return name.substr(dot + 1);
}

bool scan_accepts_extension(std::string_view e) { return e == "ics" || e == "mbox" || e == "mbx" || e == "mb" || e == "mailbox"; }

bool scan_skips_folder(std::string_view n) {
    if (!n.empty() && n.front() == '.') return true;
    if (n == "tmp" || n == "temp" || n == "cache" || n == "node_modules") return true;
    return contains(n, "appdata") && (contains(n, "local") || contains(n, "temp"));
}

const WalkRules& scan_rules() {
    static const auto* rules = new WalkRules{3, scan_accepts_extension, scan_skips_folder, {}};
    return *rules;
}

void walk_folder(const std::string& folder, const WalkRules& rules, std::vector<PstFileInfo>& out) { Walker(rules, out).run(folder); }

Result<commands::Reply> scan_folder_for_pst_files(const commands::Invocation& invocation) {
    std::vector<PstFileInfo> found;
    // An unreadable or missing folder yields an empty list, not an error.
    walk_folder(invocation.text("folderPath"), scan_rules(), found);
    return commands::Reply(to_record_json(found));
}

}  // namespace tessaline::shell
