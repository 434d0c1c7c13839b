/*
 * Finds a Thunderbird profile and its Local Folders directory from profiles.ini and prefs.js,
 * tells whether a running Thunderbird holds the profile, and appends messages to mbox files there.
 * ThunderbirdFolder::open turns folder segments into a chain of ".sbd" directories and keeps one
 * append-mode descriptor on the target file. index() scans the existing file once through
 * MboxScanner to fill the duplicate index and a digest count map; append() keeps both current
 * afterwards, but only once indexing has happened. copies() checks a message against those counts,
 * and mbox_quoted is the quoting every appended body gets.
 */
#include "net/thunderbird.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "readers/mbox_scanner.hpp"

namespace vanta::net {
namespace fs = std::filesystem;

namespace {

using Sections = std::vector<std::pair<std::string, std::map<std::string, std::string>>>;

// Parses an INI file into sections in file order, so repeated section names stay separate entries.
// Key lines before any header are dropped, a later key in a section overwrites an earlier one, and
// an unreadable file yields an empty list.
Sections read_ini(const fs::path& file) {
    Sections sections;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // Strips a CR so files with Windows line endings still match the "[...]" test and give
        // clean values.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            sections.emplace_back(line.substr(1, line.size() - 2), std::map<std::string, std::string>{});
        } else if (auto eq = line.find('='); eq != std::string::npos && !sections.empty()) {
            sections.back().second[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return sections;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// user_pref("name", "value"); -> value, for string preferences.
std::map<std::string, std::string> read_string_prefs(const fs::path& prefs) {
    std::map<std::string, std::string> out;
    std::ifstream in(prefs);
    std::string line;
    while (std::getline(in, line)) {
        if (!starts_with(line, "user_pref(\"")) continue;
        // 11 is the length of `user_pref("`, so the name runs from there to the next quote.
        std::size_t name_end = line.find('"', 11);
        if (name_end == std::string::npos) continue;
        std::size_t value_start = line.find('"', name_end + 1);
        if (value_start == std::string::npos) continue;
        std::string value;
        std::size_t i = value_start + 1;
        for (; i < line.size() && line[i] != '"'; ++i) {
            // A backslash keeps the next character literally, so `a\"b` becomes `a"b` instead of
            // ending the value at the escaped quote.
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            value.push_back(line[i]);
        }
        // Stored only when a closing quote was found; number and boolean prefs have no second
        // quoted string and were already skipped above.
        if (i < line.size()) out[line.substr(11, name_end - 11)] = value;
    }
    return out;
}

// Turns one folder name into a single path component: separators and NUL become '_', an empty
// name, "." or ".." becomes "Imported", and a leading dot becomes '_', so "../x" ends up as
// "_._x".
std::string safe_segment(std::string name) {
    for (char& c : name) {
        if (c == '/' || c == '\\' || c == '\0') c = '_';
    }
    if (name.empty() || name == "." || name == "..") return "Imported";
    if (name.front() == '.') name.front() = '_';
    return name;
}

// Formats the time in UTC in the mbox "From " line layout, where %e pads a one-digit day with a
// space; a time of zero or less falls back to the current time.
std::string from_line_date(long long unix_seconds) {
    std::time_t when = unix_seconds > 0 ? static_cast<std::time_t>(unix_seconds) : std::time(nullptr);
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &parts);
    return text;
}

// Loops because write may take fewer bytes than asked, and retries on EINTR. On a later failure
// the bytes already written stay in the file, so the caller must undo them.
Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return tessaline::fail(std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

// Any one of the three marker files is enough; filesystem errors land in ec and count as absence,
// and the profile name is the folder's last path component.
Result<ThunderbirdProfile> check_profile(const fs::path& path) {
    std::error_code ec;
    if (path.empty()) return tessaline::fail("No Thunderbird profile folder was given");
    if (!fs::is_directory(path, ec)) return tessaline::fail("The Thunderbird profile folder " + path.string() + " does not exist");
    for (const char* marker : {"prefs.js", "times.json", "compatibility.ini"}) {
        if (fs::exists(path / marker, ec)) return ThunderbirdProfile{path, path.filename().string()};
    }
    return tessaline::fail("The folder " + path.string() + " is not a Thunderbird profile (it has no prefs.js)");
}

Result<ThunderbirdProfile> find_default_profile(const fs::path& home) {
    // Roots are tried in this order, and within each root the first candidate that passes
    // check_profile wins before the next root is looked at.
    const fs::path roots[] = {home / ".thunderbird", home / "snap/thunderbird/common/.thunderbird",
                              home / ".var/app/org.mozilla.Thunderbird/.thunderbird", home / ".mozilla-thunderbird"};
    for (const fs::path& root : roots) {
        std::error_code ec;
        if (!fs::exists(root / "profiles.ini", ec)) continue;
        Sections sections = read_ini(root / "profiles.ini");
        std::vector<fs::path> candidates;
        auto resolve = [&](const std::string& path, bool relative) { return relative ? root / path : fs::path(path); };
        for (const auto& [name, keys] : sections) {  // the installation's own choice first
            if (starts_with(name, "Install") && keys.count("Default")) {
                const std::string& path = keys.at("Default");
                // An Install section's Default path counts as relative unless it starts with '/'.
                candidates.push_back(resolve(path, path.empty() || path.front() != '/'));
            }
        }
        for (int pass = 0; pass < 2; ++pass) {  // then the profile marked default, then any
            for (const auto& [name, keys] : sections) {
                if (!starts_with(name, "Profile") || !keys.count("Path")) continue;
                bool is_default = keys.count("Default") && keys.at("Default") == "1";
                if (pass == 0 && !is_default) continue;
                // A Profile section without IsRelative counts as relative; the second pass lists
                // the default profile again, which is harmless because the first good candidate
                // returns.
                bool relative = !keys.count("IsRelative") || keys.at("IsRelative") != "0";
                candidates.push_back(resolve(keys.at("Path"), relative));
            }
        }
        for (const fs::path& candidate : candidates) {
            if (auto profile = check_profile(candidate)) return profile;
        }
    }
    return tessaline::fail("No Thunderbird profile was found; start Thunderbird once to create one");
}

// Two checks. The lock link's target has a process id after its last '+'; kill with signal 0
// succeeds, or fails with EPERM when the process exists under another user, so either means alive
// and a dead id falls through.
bool profile_in_use(const fs::path& profile) {
    char target[256];
    ssize_t n = ::readlink((profile / "lock").c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string link(target, static_cast<std::size_t>(n));
        std::size_t plus = link.rfind('+');
        if (plus != std::string::npos) {
            pid_t pid = static_cast<pid_t>(std::atol(link.c_str() + plus + 1));
            if (pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM)) return true;
        }
    }
    // The running program also holds a POSIX lock on .parentlock.
    int fd = ::open((profile / ".parentlock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // With l_start and l_len left at zero the probe covers the whole file, and F_GETLK reports a
    // conflicting lock held by another process; a missing .parentlock means not in use.
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    bool locked = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

fs::path local_folders_dir(const fs::path& profile) {
    auto prefs = read_string_prefs(profile / "prefs.js");
    std::string server;
    // Without this pref, the first server of type "none" in the map's alphabetical key order is
    // taken.
    if (auto it = prefs.find("mail.accountmanager.localfoldersserver"); it != prefs.end()) server = it->second;
    if (server.empty()) {
        for (const auto& [name, value] : prefs) {
            if (starts_with(name, "mail.server.") && name.size() > 17 && name.compare(name.size() - 5, 5, ".type") == 0 && value == "none") {
                // 12 is the length of "mail.server." and 17 adds ".type", so
                // "mail.server.server2.type" yields "server2".
                server = name.substr(12, name.size() - 17);
                break;
            }
        }
    }
    if (!server.empty()) {
        std::string base = "mail.server." + server;
        // Skips the 7-character "[ProfD]" prefix and appends the rest to the profile; a plain
        // directory is used only when absolute.
        if (auto it = prefs.find(base + ".directory-rel"); it != prefs.end() && starts_with(it->second, "[ProfD]")) {
            return profile / it->second.substr(7);
        }
        if (auto it = prefs.find(base + ".directory"); it != prefs.end() && !it->second.empty() && it->second.front() == '/') {
            return fs::path(it->second);
        }
    }
    return profile / "Mail" / "Local Folders";
}

Result<ThunderbirdFolder> ThunderbirdFolder::open(const fs::path& local_folders, const std::vector<std::string>& segments) {
    std::vector<std::string> names;
    for (const std::string& segment : segments) names.push_back(safe_segment(segment));
    // No segments means the message goes to Inbox.
    if (names.empty()) names.push_back("Inbox");
    std::error_code ec;
    fs::path file = local_folders / names.front();
    // Errors from creating directories are ignored; the final open reports any real failure.
    fs::create_directories(local_folders, ec);
    for (std::size_t i = 1; i < names.size(); ++i) {
        // A sub-folder lives in "<parent>.sbd", and the parent must exist as a (maybe empty) mbox.
        int parent = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        // O_APPEND without O_TRUNC creates the parent mbox when missing and leaves an existing one
        // untouched. For segments {"Work","Old"} this makes Work, then Work.sbd/Old, shown as
        // "Work/Old".
        if (parent >= 0) ::close(parent);
        fs::path sbd = file;
        sbd += ".sbd";
        fs::create_directories(sbd, ec);
        file = sbd / names[i];
    }
    ThunderbirdFolder folder;
    // O_APPEND sends every write to the end of the file, O_NOFOLLOW refuses a symlink as the last
    // component, and new files get mode 0600.
    folder.fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (folder.fd_ < 0) return tessaline::fail("Could not open the Thunderbird folder " + file.string() + ": " + std::strerror(errno));
    folder.file_ = file;
    for (const std::string& name : names) folder.shown_ += (folder.shown_.empty() ? "" : "/") + name;
    return folder;
}

ThunderbirdFolder::ThunderbirdFolder(ThunderbirdFolder&& other) noexcept
    : file_(std::move(other.file_)), shown_(std::move(other.shown_)), fd_(other.fd_), indexed_(other.indexed_), index_(std::move(other.index_)) {
    // The moved-from object gets -1 so its destructor does not close the descriptor now owned
    // here.
    other.fd_ = -1;
}

ThunderbirdFolder& ThunderbirdFolder::operator=(ThunderbirdFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        file_ = std::move(other.file_);
        shown_ = std::move(other.shown_);
        fd_ = other.fd_;
        indexed_ = other.indexed_;
        index_ = std::move(other.index_);
        other.fd_ = -1;
    }
    return *this;
}

ThunderbirdFolder::~ThunderbirdFolder() {
    // fsync before close so the appended messages reach the disk before the folder is let go.
    if (fd_ >= 0) {
        ::fsync(fd_);
        ::close(fd_);
    }
}

Result<const DuplicateIndex*> ThunderbirdFolder::index() {
    if (!indexed_) {
        struct stat info {};
        // A failed stat or an empty file leaves both the index and the counts empty without
        // scanning. If opening the scanner fails, indexed_ stays false and the next call tries
        // again.
        if (::fstat(fd_, &info) == 0 && info.st_size > 0) {
            MboxScanner scanner;
            if (auto opened = scanner.open(file_); !opened) return tessaline::fail(shown_ + ": " + opened.error());
            MboxMessage message;
            while (scanner.next(message, true)) {
                MessageKeys keys = keys_of(message.bytes);
                // copies_ is keyed by the digest of the bytes as stored in the file, that is, with
                // "From " lines quoted.
                ++copies_[keys.digest];
                index_.add(keys);
            }
        }
        indexed_ = true;
    }
    return &index_;
}

Result<void> ThunderbirdFolder::append(std::string_view message, long long unix_seconds) {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return tessaline::fail(std::string("Could not read the folder file: ") + std::strerror(errno));
    std::string chunk;
    if (info.st_size > 0) {
        char last = '\n';
        // If the file does not end in a newline, one is added so the new "From " line starts a
        // line of its own.
        if (::pread(fd_, &last, 1, info.st_size - 1) == 1 && last != '\n') chunk.push_back('\n');
    }
    chunk += "From - " + from_line_date(unix_seconds) + "\n";
    chunk += mbox_quoted(message);
    // Ensures a final newline, then adds a blank line that separates this message from the next
    // one.
    if (chunk.back() != '\n') chunk.push_back('\n');
    chunk.push_back('\n');
    if (auto written = write_all(fd_, chunk); !written) {
        // Half a message would merge into the next one: cut it off again.
        if (::ftruncate(fd_, info.st_size) != 0) {
            return tessaline::fail("Writing to " + file_.string() + " failed and the file could not be restored: " + written.error());
        }
        return tessaline::fail("Writing to " + file_.string() + " failed: " + written.error());
    }
    if (indexed_) {
        index_.add(keys_of(message));
        // Counts the digest of the quoted text, the form the message has in the file, matching
        // what index() counts.
        ++copies_[message_digest(mbox_quoted(message))];
    }
    return {};
}

Result<long long> ThunderbirdFolder::copies(std::string_view message) {
    if (auto indexed = index(); !indexed) return tessaline::fail(indexed.error());
    auto count = [&](const std::string& digest) {
        auto it = copies_.find(digest);
        return it == copies_.end() ? 0LL : it->second;
    };
    // The file holds "From " lines quoted; a reader may have taken the quotes off again.
    std::string quoted = message_digest(mbox_quoted(message));
    std::string plain = message_digest(message);
    // Without a "From " line both digests are equal and are counted once; otherwise the larger
    // count is taken, not the sum, because one stored message matches only one of the two forms.
    return quoted == plain ? count(plain) : std::max(count(quoted), count(plain));
}

// Splits the text into lines that keep their '\n', including a last line without one, and prefixes
// '>' only to lines starting exactly with "From ", so "a\nFrom x\n" becomes "a\n>From x\n".
std::string mbox_quoted(std::string_view message) {
    std::string out;
    out.reserve(message.size() + 64);
    std::size_t pos = 0;
    while (pos < message.size()) {
        std::size_t end = message.find('\n', pos);
        std::size_t stop = end == std::string_view::npos ? message.size() : end + 1;
        std::string_view line = message.substr(pos, stop - pos);
        if (line.substr(0, 5) == "From ") out.push_back('>');
        out += line;
        pos = stop;
    }
    return out;
}

}  // namespace vanta::net
