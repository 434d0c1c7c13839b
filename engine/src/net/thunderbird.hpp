#pragma once
// A local Thunderbird profile as a destination: finding it, and appending messages to the mbox
// files of its Local Folders.
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "net/message_keys.hpp"

namespace vanta::net {

using tessaline::Result;

struct ThunderbirdProfile {
    std::filesystem::path path;
    std::string name;
};

// The default profile of the user's Thunderbird (profiles.ini under the home folder, the snap
// and the flatpak homes included).
Result<ThunderbirdProfile> find_default_profile(const std::filesystem::path& home);
// The folder exists and holds what a profile holds.
Result<ThunderbirdProfile> check_profile(const std::filesystem::path& path);
// A running Thunderbird keeps its index of a folder in memory; writing under it loses messages.
bool profile_in_use(const std::filesystem::path& profile);
// The directory of the "Local Folders" account (prefs.js, else Mail/Local Folders).
std::filesystem::path local_folders_dir(const std::filesystem::path& profile);

// One mbox file in Local Folders, opened for appending.
class ThunderbirdFolder {
public:
    // Creates the folder (and its parents as ".sbd" directories) when missing.
    static Result<ThunderbirdFolder> open(const std::filesystem::path& local_folders, const std::vector<std::string>& segments);
    ThunderbirdFolder(ThunderbirdFolder&&) noexcept;
    ThunderbirdFolder& operator=(ThunderbirdFolder&&) noexcept;
    ~ThunderbirdFolder();

    // What the folder already holds (read once, kept up to date by append).
    Result<const DuplicateIndex*> index();
    // How many messages of the folder have these bytes (as sent: the quoting of "From " lines
    // aside). Two messages with one Message-ID are two messages.
    Result<long long> copies(std::string_view message);
    // Appends one message with its own "From " line; a failed write leaves the file as it was.
    Result<void> append(std::string_view message, long long unix_seconds);
    const std::filesystem::path& file() const { return file_; }
    std::string shown_name() const { return shown_; }

private:
    ThunderbirdFolder() = default;
    std::filesystem::path file_;
    std::string shown_;
    int fd_ = -1;
    bool indexed_ = false;
    DuplicateIndex index_;
    std::unordered_map<std::string, long long> copies_;  // digest of every message as stored
};

// mboxo quoting as Thunderbird writes it: a line starting with "From " gets a ">".
std::string mbox_quoted(std::string_view message);

}  // namespace vanta::net
