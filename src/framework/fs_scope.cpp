/*
 * Keeps a process-wide, mutex-guarded list of paths the user granted by picking or dropping them,
 * and tells whether a canonical path falls under any of them. Grants and checks use the same
 * canonical form. A picked folder covers its direct entries, a dropped folder everything below it,
 * and a file only itself. Below a folder, a component starting with a dot stops the match, so
 * hidden entries are covered only when granted exactly. forget_user_grants empties the whole list.
 */
#include "framework/fs_scope.hpp"

#include <mutex>
#include <vector>

namespace tessaline::framework {
namespace fs = std::filesystem;

namespace {

enum class Reach { Itself, DirectEntries, Everything };

struct Grant {
    fs::path path;
    Reach reach;
};

struct Grants {
    std::mutex mutex;
    std::vector<Grant> list;
};

Grants& grants() {
    static auto* g = new Grants;
    return *g;
}

bool dot_name(const fs::path& component) {
    auto name = component.native();
    return !name.empty() && name.front() == '.';
}

void add(const std::string& text, bool recursive) {
    auto canonical = canonical_path(text);
    // Text that is relative or fails to canonicalise adds no grant, and nothing reports it.
    if (!canonical) return;
    std::error_code error;
    bool folder = fs::is_directory(*canonical, error);
    // is_directory gives false on a missing path or an error, so such a path is granted only
    // itself.
    Reach reach = !folder ? Reach::Itself : recursive ? Reach::Everything : Reach::DirectEntries;
    auto& g = grants();
    std::lock_guard lock(g.mutex);
    g.list.push_back({std::move(*canonical), reach});
}

bool covers(const Grant& grant, const fs::path& path) {
    if (path == grant.path) return true;
    if (grant.reach == Reach::Itself) return false;
    auto below = path.lexically_relative(grant.path);
    // Empty, or starting with "..", means the path lies outside the grant: /a/bc against /a/b
    // gives ../bc.
    if (below.empty() || *below.begin() == "..") return false;
    int depth = 0;
    for (const auto& component : below) {
        if (component == "." || component == ".." || dot_name(component)) return false;
        ++depth;
    }
    // Depth counts the components below the grant: /a/b/c under /a/b is 1 and fits DirectEntries,
    // while /a/b/c/d is 2 and needs Everything.
    return grant.reach == Reach::Everything || depth == 1;
}

}  // namespace

std::optional<fs::path> canonical_path(const std::string& text) {
    fs::path path(text);
    // Empty or relative text is refused, so a grant never depends on the current folder.
    if (text.empty() || !path.is_absolute()) return std::nullopt;
    std::error_code error;
    // Resolves the part that exists and normalises the rest lexically, so a path that does not
    // exist yet can still be granted and checked.
    fs::path canonical = fs::weakly_canonical(path, error);
    if (error) return std::nullopt;
    // The part that does not exist yet keeps a trailing separator; "a/b/" names "a/b".
    while (canonical.has_relative_path() && canonical.filename().empty()) canonical = canonical.parent_path();
    return canonical;
}

void allow_picked_path(const std::string& path) { add(path, false); }

void allow_dropped_path(const std::string& path) { add(path, true); }

bool granted_by_user(const fs::path& canonical) {
    auto& g = grants();
    std::lock_guard lock(g.mutex);
    for (const auto& grant : g.list) {
        if (covers(grant, canonical)) return true;
    }
    return false;
}

void forget_user_grants() {
    auto& g = grants();
    std::lock_guard lock(g.mutex);
    g.list.clear();
}

}  // namespace tessaline::framework
