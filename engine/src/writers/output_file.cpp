#include "writers/output_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <cstdio>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "common/json_parse.hpp"
#include "writers/names.hpp"
#include "run/output.hpp"

namespace vanta {
namespace fs = std::filesystem;

namespace {

std::string cannot(const char* what, const fs::path& path, int error = errno) {
    return std::string("Cannot ") + what + " " + path.string() + ": " + std::strerror(error);
}

// The journal's folders and the names made in a folder are kept as hashes of their bytes.
std::uint64_t name_hash(std::string_view name) { return std::hash<std::string_view>{}(name); }
std::uint64_t path_hash(const fs::path& path) { return name_hash(path.native()); }

// Enough tries for any real folder; a name taken this often means something is wrong.
constexpr int kMaxNumber = 100000;

// Whether two names in the folders made below `dir` are one only when their bytes are: so on the
// usual Linux file systems, unless the folder folds case. FAT, exFAT, network and user-space file
// systems may take two names as one, and for those the folder is asked.
bool names_compared_exactly(int dir) {
    struct statfs info {};
    if (::fstatfs(dir, &info) != 0) return false;
    switch (static_cast<unsigned long>(info.f_type)) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0xF2F52010:  // f2fs
        case 0x9123683E:  // btrfs
        case 0x01021994:  // tmpfs
            break;
        default: return false;
    }
    int flags = 0;
    return ::ioctl(dir, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_CASEFOLD_FL) == 0;
}

}  // namespace

bool is_below(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    fs::path full = fs::absolute(path, ec);
    if (ec || root.empty()) return false;
    fs::path base = root.lexically_normal();
    if (!base.has_filename() && base.has_parent_path() && base != base.root_path()) base = base.parent_path();
    fs::path relative = full.lexically_normal().lexically_relative(base);
    if (relative.empty() || relative == ".") return false;
    for (const fs::path& part : relative) {
        if (part == "..") return false;
    }
    return true;
}

// ---- the space -------------------------------------------------------------------------------

FolderFd::~FolderFd() {
    if (fd_ >= 0) ::close(fd_);
}

int FolderFd::get() const {
    int fd = fd_.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    // The parent is looked at only under the lock: the thread that makes the folder lets go of it.
    std::lock_guard guard(making_);
    fd = fd_.load(std::memory_order_relaxed);
    if (fd >= 0) return fd;
    if (!parent_) {
        errno = error_ != 0 ? error_ : EBADF;
        return -1;
    }
    if (error_ == 0) {
        // The name is this run's: nothing else holds it, so the folder is made, never taken.
        const int parent = parent_->get();
        if (parent < 0 || ::mkdirat(parent, name_.c_str(), 0755) != 0) {
            error_ = errno;
        } else {
            fd = ::openat(parent, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) error_ = errno;
        }
    }
    if (fd < 0) {
        errno = error_;
        return -1;
    }
    fd_.store(fd, std::memory_order_release);
    parent_.reset();
    return fd;
}

void OutputSpace::forget_folders() const {
    for (OpenFolder& folder : open_folders_) folder = OpenFolder{};
}

void OutputSpace::keep_folder(std::string path, std::shared_ptr<FolderFd> fd) const {
    OpenFolder* oldest = &open_folders_[0];
    for (OpenFolder& folder : open_folders_) {
        if (folder.used < oldest->used) oldest = &folder;
    }
    // Items go into one folder after another: the names of one left behind are looked for in it
    // again should another file go there, so that they need not be kept for the whole run.
    if (oldest->folder && !known_.empty()) known_.erase(name_hash(oldest->path));
    *oldest = OpenFolder{std::move(path), std::move(fd), ++folder_uses_};
}

Result<OutputSpace::Place> OutputSpace::locate(const fs::path& path, bool make) const {
    Place place;
    // In a folder located lately: its descriptor again, without walking down to it.
    const std::string& whole = path.native();
    for (OpenFolder& folder : open_folders_) {
        const std::string& dir = folder.path;
        if (!folder.folder || whole.size() <= dir.size() + 1 || whole[dir.size()] != '/' || whole.compare(0, dir.size(), dir) != 0 ||
            whole.find('/', dir.size() + 1) != std::string::npos)
            continue;
        place.name = whole.substr(dir.size() + 1);
        if (place.name == "." || place.name == "..") break;
        folder.used = ++folder_uses_;
        place.folder = folder.folder;
        return place;
    }
    place.name = path.filename().string();
    if (place.name.empty() || place.name == "." || place.name == "..") return tessaline::fail("Cannot use " + path.string() + " as an output");
    if (!later_dirs_.empty()) {
        if (auto at = later_dirs_.find(path.parent_path().native()); at != later_dirs_.end()) {
            place.folder = at->second;
            return place;
        }
    }
    if (base_fd_ < 0) {
        // No output folder given (a writer on its own): the path as it stands.
        std::error_code ec;
        if (make && !path.parent_path().empty()) fs::create_directories(path.parent_path(), ec);
        fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
        int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return tessaline::fail(cannot("open", parent));
        place.folder = std::make_shared<FolderFd>(fd);
        return place;
    }
    std::error_code ec;
    fs::path relative = fs::absolute(path, ec).lexically_normal().lexically_relative(base_);
    if (ec || relative.empty() || *relative.begin() == "..") return tessaline::fail(path.string() + " is outside the output folder");
    int dir = ::dup(base_fd_);
    if (dir < 0) return tessaline::fail(cannot("open", base_));
    fs::path walked = base_;
    std::vector<fs::path> parts(relative.begin(), relative.end());
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        walked /= parts[i];
        const std::string name = parts[i].string();
        int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && make) {
            if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) {
                int error = errno;
                ::close(dir);
                return tessaline::fail(cannot("create", walked, error));
            }
            name_made(walked);
            next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        int error = errno;
        ::close(dir);
        if (next < 0) {
            if (error == ELOOP || error == ENOTDIR)
                return tessaline::fail(walked.string() + " is not a folder of this run (a link or a file is in its place)");
            return tessaline::fail(cannot("open", walked, error));
        }
        dir = next;
    }
    place.folder = std::make_shared<FolderFd>(dir);
    if (parts.size() > 1) keep_folder(path.parent_path().native(), place.folder);
    return place;
}

Result<NewFile> OutputSpace::open_existing(const fs::path& path) {
    auto place = locate(path, false);
    if (!place) return tessaline::fail(place.error());
    int fd = ::openat(place->dir(), place->name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ELOOP) return tessaline::fail(path.string() + " is not a file of this run (a link is in its place)");
        return tessaline::fail(cannot("open", path));
    }
    NewFile file;
    file.fd = fd;
    file.path = path;
    return file;
}

Result<void> OutputSpace::make_dirs(const fs::path& path) {
    auto place = locate(path, true);
    if (!place) return tessaline::fail(place.error());
    if (::mkdirat(place->dir(), place->name.c_str(), 0755) == 0) name_made(path);
    else if (errno != EEXIST) return tessaline::fail(cannot("create", path));
    int fd = ::openat(place->dir(), place->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return tessaline::fail(path.string() + " is not a folder of this run (a link or a file is in its place)");
    ::close(fd);
    return {};
}

void OutputSpace::remove(const fs::path& path) {
    known_.erase(path_hash(path));
    later_dirs_.erase(path.native());
    auto place = locate(path, false);
    if (!place) return;
    if (::unlinkat(place->dir(), place->name.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM)) {
        // A folder removed may be the one kept open.
        ::unlinkat(place->dir(), place->name.c_str(), AT_REMOVEDIR);
        forget_folders();
    }
}

// The journal: one entry per creation, "<kind><key> NUL <path> NUL", paths whole. Inside a folder
// of the run's own, whatever is there is the run's, so the entry goes first ('f', 'd'): a run
// killed between creating a file and noting it leaves nothing unnoted. Beside foreign files (the
// output folder itself) the entry follows the creation ('F', 'D'), so a name that was taken is
// never noted as ours. A file written under a hidden name is noted under the name it is to get:
// 'h' before its creation inside (both names are taken back), and outside 'F' of the hidden name
// after it, then 'F' of its name once it is placed.
namespace {

// The name a file is written under until it is whole: hidden, and never an output name, which
// never begins with a dot.
std::string hidden_name(const std::string& name) { return "." + name + ".part"; }
fs::path hidden_path(const fs::path& path) { return path.parent_path() / hidden_name(path.filename().string()); }


}  // namespace

Result<void> OutputSpace::open_journal(const fs::path& journal, std::optional<std::uint64_t> keep, const fs::path& own,
                                       const JournalCheck& check, bool unfinished) {
    if (journal_fd_ >= 0) ::close(journal_fd_);
    journal_path_ = journal;
    std::error_code ec;
    fs::create_directories(journal.parent_path(), ec);
    if (base_fd_ >= 0) ::close(base_fd_);
    base_fd_ = -1;
    base_.clear();
    if (!own.empty()) {
        // The output folder itself is the user's choice, a link or not; below it, nothing is.
        base_ = fs::absolute(own, ec).lexically_normal();
        if (!base_.has_filename() && base_ != base_.root_path()) base_ = base_.parent_path();
        base_fd_ = ::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (base_fd_ < 0) return tessaline::fail(cannot("open", own));
    }
    waiting_notes_.clear();
    journal_fd_ = ::open(journal.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (journal_fd_ < 0) return tessaline::fail(cannot("create", journal));
    auto give_up = [&](std::string text) {
        ::close(journal_fd_);
        journal_fd_ = -1;
        return tessaline::fail(std::move(text));
    };
    struct stat info {};
    if (::fstat(journal_fd_, &info) != 0 || !S_ISREG(info.st_mode)) return give_up(journal.string() + " is not a journal of created files");
    // One run per journal: the lock goes with the process, however it ends.
    if (::flock(journal_fd_, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        return give_up(error == EWOULDBLOCK ? std::string(kBusy) : cannot("lock", journal, error));
    }
    forget_folders();
    keys_.clear();
    own_dirs_.clear();
    known_.clear();
    exact_names_ = base_fd_ >= 0 && names_compared_exactly(base_fd_);
    std::uint64_t kept = 0;
    if (keep) {
        // Everything about the journal is looked at before anything it lists is removed.
        const auto entries = read_journal();
        std::vector<Entry> covered;
        for (const auto& [entry, end] : entries) {
            if (end > *keep) break;
            covered.push_back(entry);
            kept = end;
        }
        if (kept != *keep) {
            // The checkpoint knows of more than the journal holds, or of half an entry: it is not
            // the journal's.
            return give_up("The checkpoint does not match its journal of created files; convert the file again without resuming");
        }
        if (check) {
            if (std::string why = check(covered); !why.empty()) return give_up(why);
        }
        kept = take_back_after(entries, *keep);
    } else if (unfinished) {
        take_back_unfinished(read_journal());
    }
    if (::ftruncate(journal_fd_, static_cast<off_t>(kept)) != 0 || ::lseek(journal_fd_, static_cast<off_t>(kept), SEEK_SET) < 0) {
        return tessaline::fail(cannot("write", journal));
    }
    journal_size_ = kept;
    return {};
}

std::vector<std::pair<OutputSpace::Entry, std::uint64_t>> OutputSpace::read_journal() const {
    std::string text;
    char buffer[1 << 16];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(journal_fd_, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    std::vector<std::pair<Entry, std::uint64_t>> entries;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t key_end = text.find('\0', at);
        std::size_t path_end = key_end == std::string::npos ? std::string::npos : text.find('\0', key_end + 1);
        if (path_end == std::string::npos || key_end == at) break;  // a torn last entry
        Entry entry;
        entry.kind = text[at];
        entry.key = text.substr(at + 1, key_end - at - 1);
        entry.path = text.substr(key_end + 1, path_end - key_end - 1);
        entries.emplace_back(std::move(entry), path_end + 1);
        at = path_end + 1;
    }
    return entries;
}

std::uint64_t OutputSpace::take_back_after(const std::vector<std::pair<Entry, std::uint64_t>>& entries, std::uint64_t keep) {
    std::unordered_set<std::uint64_t> before;  // every name the checkpoint knows of
    std::vector<const Entry*> later;
    std::uint64_t kept = 0;
    for (const auto& [entry, end] : entries) {
        if (end <= keep) {
            if (!entry.key.empty()) keys_[entry.key] = entry.path;
            before.insert(path_hash(entry.path));
            if (entry.kind == 'd' || entry.kind == 'D') own_dirs_.insert(path_hash(entry.path));
            kept = end;
        } else {
            later.push_back(&entry);
        }
    }
    // Newest first, so a folder is empty by the time its turn comes. A name tried after the
    // checkpoint may have been taken before it: that one stays.
    for (auto it = later.rbegin(); it != later.rend(); ++it) {
        const Entry& entry = **it;
        if ((entry.kind == 'f' || entry.kind == 'd' || entry.kind == 'h') && before.count(path_hash(entry.path))) continue;
        if (!is_below(entry.path, base_)) continue;  // not this run's to take back, whatever the journal says
        if (entry.kind == 'h') remove(hidden_path(entry.path));
        remove(entry.path);
    }
    forget_folders();
    return kept;
}

// Newest first, so a folder is empty by the time its turn comes; one that is not stays, as does
// every file under its own name, which may be whole.
void OutputSpace::take_back_unfinished(const std::vector<std::pair<Entry, std::uint64_t>>& entries) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const Entry& entry = it->first;
        if (!is_below(entry.path, base_)) continue;
        // A folder is removed only when empty; a hidden name is never that of a finished file.
        if (entry.kind == 'h') {
            remove(hidden_path(entry.path));
        } else if (entry.kind == 'd' || entry.kind == 'D' || entry.path.filename().native().starts_with('.')) {
            remove(entry.path);
        }
    }
    forget_folders();
}

void OutputSpace::discard_journal() {
    waiting_notes_.clear();
    if (journal_fd_ < 0) return;
    ::close(journal_fd_);
    journal_fd_ = -1;
    std::error_code ec;
    fs::remove(journal_path_, ec);
}

Result<void> OutputSpace::note(char kind, std::string_view key, const fs::path& path, bool wait) {
    if (journal_fd_ < 0) return {};
    std::string& entry = waiting_notes_;
    const std::size_t before = entry.size();
    entry.push_back(kind);
    entry.append(key);
    entry.push_back('\0');
    entry.append(path.native());
    entry.push_back('\0');
    journal_size_ += entry.size() - before;
    return wait ? Result<void>{} : flush_notes();
}

Result<void> OutputSpace::flush_notes() {
    if (waiting_notes_.empty() || journal_fd_ < 0) return {};
    const bool written = write_all(journal_fd_, waiting_notes_);
    if (!written) journal_size_ -= waiting_notes_.size();  // what the file holds is not known; no checkpoint names it
    waiting_notes_.clear();
    if (!written) return tessaline::fail(cannot("write", journal_path_));
    return {};
}

template <class Make>
Result<fs::path> OutputSpace::create_numbered(const fs::path& wanted, bool dir, std::string_view key, std::string_view companion, Make make,
                                              Made made) {
    const bool inside = own_dirs_.count(path_hash(wanted.parent_path())) > 0;
    const bool hidden = made != Made::InPlace;
    const char kind = dir ? 'd' : hidden ? 'h' : 'f';
    const bool wait = made == Made::Later;
    for (int n = 1; n <= kMaxNumber; ++n) {
        fs::path candidate = numbered_path(wanted, n, !dir);
        fs::path beside = candidate;
        beside += std::string(companion);
        if (inside) {
            if (auto noted = note(kind, key, candidate, wait); !noted) return tessaline::fail(noted.error());
            if (!companion.empty()) {
                if (auto noted = note('d', {}, beside); !noted) return tessaline::fail(noted.error());
            }
        }
        int error = make(candidate);
        if (error == EEXIST) continue;
        if (error != 0) return tessaline::fail(cannot("create", candidate, error));
        if (!inside) {
            if (auto noted = note(dir ? 'D' : 'F', key, hidden ? hidden_path(candidate) : candidate); !noted) return tessaline::fail(noted.error());
            if (!companion.empty()) {
                if (auto noted = note('D', {}, beside); !noted) return tessaline::fail(noted.error());
            }
        }
        if (dir) own_dirs_.insert(path_hash(candidate));
        if (!companion.empty()) own_dirs_.insert(path_hash(beside));
        name_made(candidate);
        if (!companion.empty()) name_made(beside);
        // A folder made just now holds nothing but what this run makes in it.
        if (exact_names_ && dir) known_[path_hash(candidate)];
        if (exact_names_ && !companion.empty()) known_[path_hash(beside)];
        if (!key.empty()) keys_[std::string(key)] = candidate;
        return candidate;
    }
    return tessaline::fail(cannot("create", wanted, EEXIST));
}

OutputSpace::KnownNames* OutputSpace::known_names(const fs::path& folder) {
    if (known_.empty()) return nullptr;
    auto at = known_.find(path_hash(folder));
    return at == known_.end() ? nullptr : &at->second;
}

void OutputSpace::name_made(const fs::path& path) const {
    if (known_.empty()) return;
    if (auto at = known_.find(path_hash(path.parent_path())); at != known_.end()) at->second.insert(path_hash(path.filename()));
}

namespace {

// Whether `name` is free in `dir`: at once when its folder's names (`known`, when there are) hold
// nothing of its hash, else by a look at the folder. A folder made later is not made for the answer.
bool name_is_free(const FolderFd& dir, const std::string& name, const std::unordered_set<std::uint64_t>* known) {
    if (known != nullptr && known->count(name_hash(name)) == 0) return true;
    struct stat info {};
    return ::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0;
}

}  // namespace

std::optional<fs::path> OutputSpace::find(std::string_view key) const {
    auto at = keys_.find(std::string(key));
    if (at == keys_.end()) return std::nullopt;
    return at->second;
}

Result<fs::path> OutputSpace::folder_dir(const fs::path& root, std::string_view folder_id, const std::vector<std::string>& names,
                                         std::string_view tag) {
    // The ids of the folder and its parents: "0.1.2", "0.1", ... one per name, deepest last.
    std::vector<std::string> ids(names.size());
    std::string id(folder_id);
    for (std::size_t level = names.size(); level-- > 0;) {
        ids[level] = id;
        std::size_t dot = id.rfind('.');
        id = dot == std::string::npos ? id + "#" : id.substr(0, dot);
    }
    fs::path dir = root;
    for (std::size_t level = 0; level < names.size(); ++level) {
        auto made = make_dir(dir / safe_component(names[level], "folder"), std::string(tag) + ids[level]);
        if (!made) return made;
        dir = *made;
    }
    return dir;
}

Result<fs::path> OutputSpace::make_dir(const fs::path& wanted, std::string_view key) {
    if (!key.empty()) {
        if (auto known = find(key)) {
            if (auto made = make_dirs(*known); !made) return tessaline::fail(made.error());
            return *known;
        }
    }
    return create_numbered(wanted, true, key, {}, [&](const fs::path& candidate) {
        auto place = locate(candidate, true);
        if (!place) return ENOENT;
        if (::mkdirat(place->dir(), place->name.c_str(), 0755) != 0) return errno;
        // What is made in a new folder follows at once (an HTML page's attachments): it is kept
        // open from here.
        int fd = ::openat(place->dir(), place->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) keep_folder(candidate.native(), std::make_shared<FolderFd>(fd));
        return 0;
    });
}

Result<fs::path> OutputSpace::make_dir_later(const fs::path& wanted) {
    KnownNames* known = known_names(wanted.parent_path());
    if (!behind_ || known == nullptr) return make_dir(wanted);
    // Those made by now are found by their path again.
    std::erase_if(later_dirs_, [](const auto& entry) { return entry.second->made(); });
    return create_numbered(wanted, true, {}, {}, [&](const fs::path& candidate) {
        auto place = locate(candidate, true);
        if (!place) return ENOENT;
        if (!name_is_free(*place->folder, place->name, known)) return EEXIST;
        auto folder = std::make_shared<FolderFd>(place->folder, place->name);
        later_dirs_[candidate.native()] = folder;
        keep_folder(candidate.native(), std::move(folder));
        return 0;
    });
}

Result<NewFile> OutputSpace::create_file(const fs::path& wanted, std::string_view key, std::string_view companion) {
    int fd = -1;
    std::string failure;
    auto made = create_numbered(wanted, false, key, companion, [&](const fs::path& candidate) {
        auto place = locate(candidate, true);
        if (!place) {
            failure = place.error();
            return ENOENT;
        }
        fd = ::openat(place->dir(), place->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return errno;
        if (companion.empty()) return 0;
        // Both names must be ours, under one number.
        if (::mkdirat(place->dir(), (place->name + std::string(companion)).c_str(), 0755) == 0) return 0;
        int error = errno;
        ::close(fd);
        ::unlinkat(place->dir(), place->name.c_str(), 0);
        fd = -1;
        return error;
    });
    if (!made && !failure.empty()) return tessaline::fail(failure);
    if (!made) {
        if (fd >= 0) ::close(fd);
        return tessaline::fail(made.error());
    }
    NewFile file;
    file.fd = fd;
    file.path = *made;
    return file;
}

namespace {

// Whether the file system takes files without a name (O_TMPFILE), linked by /proc/self/fd once
// whole: -1 not looked at yet, 0 no, 1 worth a try (/proc is there), 2 a file was made so.
std::atomic<int> unnamed_files{-1};

bool try_unnamed() {
    if (unnamed_files.load() < 0) unnamed_files = ::access("/proc/self/fd", X_OK) == 0 ? 1 : 0;
    return unnamed_files.load() >= 1;
}

// Gives a whole hidden file its name and closes it (and its folder): 0, or the errno. A file that
// cannot be placed is removed.
int place_and_close(NewFile& file) {
    const std::string name = file.path.filename().string();
    int error = 0;
    if (file.unnamed) {
        char link[48];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", file.fd);
        if (::linkat(AT_FDCWD, link, file.dir->get(), name.c_str(), AT_SYMLINK_FOLLOW) != 0) error = errno;
    } else if (!file.hidden.empty()) {
        const std::string temp = hidden_name(name);
        error = tessaline::rename_no_replace_at(file.dir->get(), temp.c_str(), file.dir->get(), name.c_str());
        if (error != 0) ::unlinkat(file.dir->get(), temp.c_str(), 0);
    }
    if (::close(file.fd) != 0 && error == 0) error = errno;
    file.fd = -1;
    file.dir.reset();
    return error;
}

// Makes the file of reserve_hidden, without a name in its folder: 0, or the errno.
int make_reserved(NewFile& file) {
    file.fd = ::openat(file.dir->get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (file.fd >= 0) return 0;
    const int error = errno;
    file.dir.reset();
    return error;
}

// Closes a file that will not be whole and removes it when it has a name of its own (a hidden
// one); the caller removes one made under its own name.
void abandon(NewFile& file) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    if (file.dir && !file.hidden.empty()) ::unlinkat(file.dir->get(), hidden_name(file.path.filename().string()).c_str(), 0);
    file.dir.reset();
}

}  // namespace

Result<NewFile> OutputSpace::create_hidden(const fs::path& wanted) { return make_hidden(wanted, false); }

Result<NewFile> OutputSpace::reserve_hidden(const fs::path& wanted) { return make_hidden(wanted, true); }

Result<NewFile> OutputSpace::make_hidden(const fs::path& wanted, bool later) {
    NewFile file;
    std::string failure;
    const KnownNames* known = known_names(wanted.parent_path());
    // Made later only by the writing threads, inside a folder of the run's own, where the journal
    // notes the name before the file has it, and where the file system takes files without a
    // name: the file has no other name to be noted under.
    later = later && behind_ && own_dirs_.count(path_hash(wanted.parent_path())) > 0 && unnamed_files.load() == 2;
    auto made = create_numbered(
        wanted, false, {}, {},
        [&](const fs::path& candidate) {
            if (held_.count(candidate.native()) > 0) return EEXIST;
            auto place = locate(candidate, true);
            if (!place) {
                failure = place.error();
                return ENOENT;
            }
            if (!name_is_free(*place->folder, place->name, known)) return EEXIST;
            file.fd = -1;
            file.dir = place->folder;
            if (later) {
                file.unnamed = true;
                return 0;
            }
            if (try_unnamed()) {
                file.fd = ::openat(place->dir(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
                if (file.fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
                // Not on this file system: hidden names from here on.
                unnamed_files = file.fd >= 0 ? 2 : 0;
            }
            file.unnamed = file.fd >= 0;
            if (!file.unnamed) {
                file.fd = ::openat(place->dir(), hidden_name(place->name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
                if (file.fd < 0) return errno;
            }
            return 0;
        },
        later ? Made::Later : Made::Hidden);
    if (!made && !failure.empty()) return tessaline::fail(failure);
    if (!made) return tessaline::fail(made.error());
    held_.insert(made->native());
    file.path = *made;
    if (!file.unnamed) file.hidden = hidden_path(*made);
    return file;
}

Result<void> OutputSpace::close_whole(NewFile& file) {
    const bool hidden = file.is_hidden();
    const int error = hidden ? place_and_close(file) : (::close(file.fd) == 0 ? 0 : errno);
    file.fd = -1;
    return file_written(file, error, {});
}

void OutputSpace::discard(NewFile& file) {
    const bool hidden = file.is_hidden();
    abandon(file);
    if (hidden) held_.erase(file.path.native());
    else if (!file.path.empty()) remove(file.path);
    file.hidden.clear();
    file.unnamed = false;
}

Result<NewFile> OutputSpace::create_pending(const fs::path& wanted, std::string_view key, std::string_view companion, fs::path& final_name) {
    final_name = wanted;
    if (!companion.empty()) {
        // The companion folder holds the number; the file's own name must be free as well.
        auto reserved = create_numbered(wanted, false, key, companion, [&](const fs::path& candidate) {
            auto place = locate(candidate, true);
            if (!place) return ENOENT;
            if (!name_is_free(*place->folder, place->name, nullptr)) return EEXIST;
            return ::mkdirat(place->dir(), (place->name + std::string(companion)).c_str(), 0755) == 0 ? 0 : errno;
        });
        if (!reserved) return tessaline::fail(reserved.error());
        final_name = *reserved;
    }
    return create_file(final_name.parent_path() / ("." + final_name.filename().string() + ".part"));
}

namespace {

std::string_view bytes_of(std::string_view piece) { return piece; }
std::string_view bytes_of(const FilePiece& piece) { return piece.bytes(); }

// Writes the pieces to the file, gives a hidden one its name and closes it; 0, or the error that
// stopped it (a hidden file is then gone).
template <class Pieces>
int write_whole(NewFile& file, const Pieces& pieces) {
    int error = file.fd < 0 ? make_reserved(file) : 0;
    if (error != 0) return error;
    for (const auto& piece : pieces) {
        if (!write_all(file.fd, bytes_of(piece))) {
            error = errno != 0 ? errno : EIO;
            break;
        }
    }
    if (error != 0) {
        abandon(file);
        return error;
    }
    if (file.is_hidden()) return place_and_close(file);
    error = ::close(file.fd) == 0 ? 0 : errno;
    file.fd = -1;
    return error;
}

// At most this many files and bytes are waiting to be written or being written: the caller waits
// for room beyond it. Each file holds a descriptor until it is closed.
constexpr std::size_t kBehindFiles = 256;
constexpr std::uint64_t kBehindBytes = 32u << 20;
// A writing thread is woken once this many files wait, not for each: a wake-up costs the caller
// about as much as a small file's write. A caller that waits for room is woken once half of it is
// free, not for each file.
constexpr std::uint64_t kWakeAt = 8;

}  // namespace

Result<void> OutputSpace::file_written(NewFile& file, int error, const FileDone& done) {
    const bool hidden = file.is_hidden();
    if (hidden) held_.erase(file.path.native());
    file.hidden.clear();
    file.unnamed = false;
    Result<void> kept;
    if (error != 0) {
        // A hidden file is gone already; one made under its name goes now.
        if (!hidden) remove(file.path);
        return tessaline::fail(cannot(error == EEXIST ? "create" : "write", file.path, error));
    }
    if (hidden && !own_dirs_.count(path_hash(file.path.parent_path()))) kept = note('F', {}, file.path);
    if (kept && done) kept = done(file.path);
    if (!kept) remove(file.path);  // no file is left that the run does not report
    return kept;
}

Result<fs::path> OutputSpace::write_new_file(const fs::path& wanted, std::string_view data) {
    return write_new_file(wanted, std::span<const std::string_view>(&data, 1));
}

Result<fs::path> OutputSpace::write_new_file(const fs::path& wanted, std::span<const std::string_view> pieces) {
    auto created = create_hidden(wanted);
    if (!created) return tessaline::fail(created.error());
    const int error = write_whole(*created, pieces);
    if (auto kept = file_written(*created, error, {}); !kept) return tessaline::fail(kept.error());
    return created->path;
}

struct OutputSpace::Behind {
    struct File {
        NewFile file;
        std::vector<FilePiece> pieces;
        FileDone done;
        std::uint64_t bytes = 0;
        int error = 0;
        bool finished = false;
    };
    std::mutex lock;
    std::condition_variable work;   // for the writing threads: files to write, or quit
    std::condition_variable room;   // for the caller: a file finished
    std::deque<File> files;         // made and not yet collected, oldest first; files[0] is number `first`
    std::uint64_t first = 0;
    std::uint64_t next = 0;         // the number of the next file to write
    std::uint64_t made = 0;
    std::uint64_t handed = 0;       // files the writers may take: those made before this number
    std::uint64_t finished = 0;     // every file before this number is finished
    std::size_t writing = 0;        // files not yet finished, and their bytes
    std::uint64_t writing_bytes = 0;
    std::deque<std::pair<std::uint64_t, std::shared_ptr<void>>> keep;  // let go once `finished` reaches the number
    // The first file whose write failed: the files after it are not written (they are taken back).
    std::atomic<std::uint64_t> failed_at{UINT64_MAX};
    bool quit = false;
    bool caller_waits = false;
    std::size_t idle = 0;  // writing threads waiting for work
    std::vector<std::thread> threads;

    bool room_for(std::uint64_t bytes) const { return writing == 0 || (writing < kBehindFiles && writing_bytes + bytes <= kBehindBytes); }
    bool half_free() const { return writing == 0 || (writing <= kBehindFiles / 2 && writing_bytes <= kBehindBytes / 2); }

    void write_files() {
        std::unique_lock guard(lock);
        for (;;) {
            ++idle;
            work.wait(guard, [&] { return quit || next < handed; });
            --idle;
            if (next >= handed) return;
            const std::uint64_t number = next++;
            File& file = files[number - first];
            guard.unlock();
            int error = ECANCELED;
            if (number < failed_at.load(std::memory_order_relaxed)) {
                error = write_whole(file.file, file.pieces);
            } else {
                abandon(file.file);
            }
            std::vector<FilePiece>().swap(file.pieces);  // its bytes are let go here, not on the caller
            guard.lock();
            file.error = error;
            file.finished = true;
            if (error != 0 && number < failed_at) failed_at = number;
            --writing;
            writing_bytes -= file.bytes;
            while (finished < made && files[finished - first].finished) ++finished;
            std::vector<std::shared_ptr<void>> let_go;
            while (!keep.empty() && keep.front().first <= finished) {
                let_go.push_back(std::move(keep.front().second));
                keep.pop_front();
            }
            const bool wake = caller_waits && (finished == made || half_free());
            if (wake || !let_go.empty()) {
                guard.unlock();
                if (wake) room.notify_one();
                let_go.clear();
                guard.lock();
            }
        }
    }
};

OutputSpace::OutputSpace() = default;

OutputSpace::~OutputSpace() {
    write_behind(0);
    forget_folders();
    if (journal_fd_ >= 0) ::close(journal_fd_);
    if (base_fd_ >= 0) ::close(base_fd_);
}

void OutputSpace::write_behind(unsigned threads) {
    if (behind_) {
        (void)hand_over();
        {
            std::lock_guard guard(behind_->lock);
            behind_->quit = true;
        }
        behind_->work.notify_all();
        for (std::thread& thread : behind_->threads) thread.join();
        // Every file is written by now; what was not collected is dropped.
        behind_.reset();
    }
    if (threads == 0) return;
    behind_ = std::make_unique<Behind>();
    for (unsigned i = 0; i < threads; ++i) behind_->threads.emplace_back([this] { behind_->write_files(); });
}

Result<fs::path> OutputSpace::write_file(const fs::path& wanted, std::vector<FilePiece> pieces, FileDone done) {
    auto created = reserve_hidden(wanted);
    if (!created) return tessaline::fail(created.error());
    fs::path path = created->path;
    if (auto written = write_created(std::move(*created), std::move(pieces), std::move(done)); !written) return tessaline::fail(written.error());
    return path;
}

Result<void> OutputSpace::write_created(NewFile file, std::vector<FilePiece> pieces, FileDone done) {
    ++files_made_;
    if (!behind_) {
        const int error = write_whole(file, pieces);
        auto kept = file_written(file, error, done);
        if (kept) ++files_done_;
        return kept;
    }
    std::uint64_t bytes = 0;
    for (const FilePiece& piece : pieces) bytes += piece.bytes().size();
    Behind& behind = *behind_;
    bool full = false;
    {
        std::lock_guard guard(behind.lock);
        full = !behind.room_for(bytes);
    }
    // The files that wait for room are handed over first.
    if (full) {
        if (auto handed = hand_over(); !handed) {
            abandon(file);
            return handed;
        }
    }
    bool hand = false;
    {
        std::unique_lock guard(behind.lock);
        if (!behind.room_for(bytes)) {
            behind.caller_waits = true;
            behind.room.wait(guard, [&] { return behind.half_free() && behind.room_for(bytes); });
            behind.caller_waits = false;
        }
        behind.files.push_back(Behind::File{std::move(file), std::move(pieces), std::move(done), bytes});
        ++behind.made;
        ++behind.writing;
        behind.writing_bytes += bytes;
        hand = behind.made - behind.handed >= kWakeAt;
    }
    return hand ? hand_over() : Result<void>{};
}

Result<void> OutputSpace::hand_over() {
    // The entries of the files go first: a file the journal does not name is never made.
    auto flushed = flush_notes();
    Behind& behind = *behind_;
    bool wake = false;
    {
        std::lock_guard guard(behind.lock);
        if (!flushed) {
            // None of them may be made: they go as failed writes do, for this reason.
            behind.failed_at = std::min<std::uint64_t>(behind.failed_at, behind.handed);
            if (journal_failure_.empty()) journal_failure_ = flushed.error();
        }
        wake = behind.idle > 0 && behind.handed < behind.made;
        behind.handed = behind.made;
    }
    if (wake) behind.work.notify_all();
    return flushed;
}

Result<void> OutputSpace::collect(bool wait) {
    if (!behind_) return failure_.empty() ? Result<void>{} : tessaline::fail(failure_);
    Behind& behind = *behind_;
    bool idle = false;
    if (!wait) {
        // Files that wait for more to be handed over with them go now when the writers have nothing to do.
        std::lock_guard guard(behind.lock);
        idle = behind.handed < behind.made && behind.idle == behind.threads.size();
    }
    if (wait || idle) (void)hand_over();  // a failure is that of the files it stops
    std::vector<Behind::File> whole;
    {
        std::unique_lock guard(behind.lock);
        if (wait && behind.finished < behind.made) {
            behind.caller_waits = true;
            behind.room.wait(guard, [&] { return behind.finished == behind.made; });
            behind.caller_waits = false;
        }
        while (behind.first < behind.finished) {
            whole.push_back(std::move(behind.files.front()));
            behind.files.pop_front();
            ++behind.first;
        }
    }
    for (Behind::File& file : whole) {
        if (!failure_.empty()) break;  // nothing after a failure is reported
        if (auto kept = file_written(file.file, file.error, file.done); !kept) {
            failure_ = file.error == ECANCELED && !journal_failure_.empty() ? journal_failure_ : kept.error();
        } else {
            ++files_done_;
        }
    }
    if (!failure_.empty()) return tessaline::fail(failure_);
    return {};
}

void OutputSpace::keep_until_written(std::shared_ptr<void> keep) {
    if (!behind_) return;
    std::unique_lock guard(behind_->lock);
    if (behind_->finished == behind_->made) {
        guard.unlock();
        keep.reset();  // nothing to wait for
        return;
    }
    behind_->keep.emplace_back(behind_->made, std::move(keep));
}

Result<void> OutputSpace::take_back(std::uint64_t size) {
    if (behind_) {
        (void)collect(true);
        // Whatever was written after the failure goes with the rest.
        std::lock_guard guard(behind_->lock);
        behind_->files.clear();
        behind_->first = behind_->made;
        behind_->failed_at = UINT64_MAX;
    }
    failure_.clear();
    journal_failure_.clear();
    files_done_ = files_made_;
    held_.clear();
    known_.clear();
    later_dirs_.clear();
    if (journal_fd_ < 0) return {};
    keys_.clear();
    own_dirs_.clear();
    const std::uint64_t kept = take_back_after(read_journal(), size);
    if (::ftruncate(journal_fd_, static_cast<off_t>(kept)) != 0 || ::lseek(journal_fd_, static_cast<off_t>(kept), SEEK_SET) < 0) {
        return tessaline::fail(cannot("write", journal_path_));
    }
    journal_size_ = kept;
    return {};
}

Result<fs::path> OutputSpace::place_file(const fs::path& temp, const fs::path& wanted) {
    auto from = locate(temp, false);
    if (!from) return tessaline::fail(from.error());
    return create_numbered(wanted, false, {}, {}, [&](const fs::path& candidate) {
        auto to = locate(candidate, true);
        if (!to) return ENOENT;
        return tessaline::rename_no_replace_at(from->dir(), from->name.c_str(), to->dir(), to->name.c_str());
    });
}

Result<fs::path> run_folder(OutputSpace& space, const fs::path& wanted, const std::string& resume_state) {
    if (!resume_state.empty()) {
        tessaline::Json state = tessaline::parse_json_or_discarded(resume_state);
        if (std::string named = bytes_at(state, "root"); !named.empty()) {
            // Made again if it has gone; a link in its place is not the folder this run made.
            fs::path root = named;
            if (auto made = space.make_dirs(root); !made) return tessaline::fail(made.error());
            return root;
        }
    }
    return space.make_dir(wanted);
}

// ---- append-only files -----------------------------------------------------------------------

namespace {
constexpr std::size_t kAppendBuffer = 1 << 20;
}  // namespace

AppendFile::~AppendFile() {
    if (fd_ >= 0) {
        (void)drain();
        (void)writer_.detach();
        ::close(fd_);
    }
}

Result<void> AppendFile::adopt(NewFile file) {
    if (fd_ >= 0) {
        if (auto closed = close(); !closed) {
            ::close(file.fd);
            return closed;
        }
    }
    fd_ = file.fd;
    path_ = std::move(file.path);
    size_ = 0;
    failed_ = false;
    buffer_.clear();
    writer_.attach(fd_, path_, behind_, kAppendBuffer);
    return {};
}

Result<void> AppendFile::reopen(NewFile file, std::uint64_t keep_bytes) {
    if (fd_ >= 0) {
        if (auto closed = close(); !closed) {
            ::close(file.fd);
            return closed;
        }
    }
    path_ = std::move(file.path);
    fd_ = file.fd;
    const fs::path& path = path_;
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) < keep_bytes) {
        ::close(fd_);
        fd_ = -1;
        return tessaline::fail("The unfinished file " + path.string() + " is shorter than the checkpoint says (" + std::to_string(keep_bytes) +
                               " bytes); convert the file again without resuming");
    }
    if (::ftruncate(fd_, static_cast<off_t>(keep_bytes)) != 0 || ::lseek(fd_, static_cast<off_t>(keep_bytes), SEEK_SET) < 0) {
        return tessaline::fail(cannot("write", path));
    }
    size_ = keep_bytes;
    failed_ = false;
    buffer_.clear();
    writer_.attach(fd_, path_, behind_, kAppendBuffer);
    return {};
}

// Some of what failed may be in the file: its length is no longer known, so no checkpoint may
// name one from now on.
Result<void> AppendFile::failure() {
    failed_ = true;
    auto waited = writer_.wait();
    return waited ? tessaline::fail(cannot("write", path_, EIO)) : waited;
}

Result<void> AppendFile::drain() {
    if (failed_) return failure();
    if (buffer_.empty()) return {};
    const std::uint64_t at = size_;
    size_ += buffer_.size();
    if (auto written = writer_.write(buffer_, at); !written) return failure();
    return {};
}

Result<void> AppendFile::append(std::string_view data) {
    if (failed_) return failure();
    if (buffer_.size() + data.size() < kAppendBuffer) {
        if (buffer_.capacity() < kAppendBuffer) buffer_.reserve(kAppendBuffer);
        buffer_.append(data);
        return {};
    }
    if (auto drained = drain(); !drained) return drained;
    if (data.size() < kAppendBuffer) {
        buffer_.append(data);
        return {};
    }
    // A large piece goes without a copy, from this thread, after what was handed over before.
    const std::uint64_t at = size_;
    size_ += data.size();
    if (auto written = writer_.write_now(data, at); !written) return failure();
    return {};
}

Result<std::uint64_t> AppendFile::flush() {
    if (fd_ < 0) {
        if (failed_) return tessaline::fail(cannot("write", path_, EIO));
        return size_;
    }
    if (auto drained = drain(); !drained) return tessaline::fail(drained.error());
    if (auto waited = writer_.wait(); !waited) return tessaline::fail(failure().error());
    ::fdatasync(fd_);
    return size_;
}

Result<void> AppendFile::close() {
    if (fd_ < 0) return {};
    auto drained = drain();
    if (auto detached = writer_.detach(); !detached && drained) drained = failure();
    ::fsync(fd_);
    ::close(fd_);
    fd_ = -1;
    // A file that could not be written whole has no length a checkpoint could name.
    failed_ = !drained;
    return drained;
}

}  // namespace vanta
