#pragma once
// Folder work over a logged-in session: the folder list, creating a destination, what a folder
// already holds.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/imap_session.hpp"
#include "net/message_keys.hpp"

namespace vanta::net {

struct ImapFolder {
    std::string name;    // as the server spells it (modified UTF-7)
    std::string shown;   // decoded, UTF-8
    std::string flags;   // "\HasNoChildren \Sent", as listed
    char delimiter = 0;  // 0 when the server has no hierarchy
};

// Parses one untagged LIST response; nothing when it is no LIST line.
std::optional<ImapFolder> parse_list_response(const ImapUntagged& response);

Result<std::vector<ImapFolder>> list_folders(ImapSession& session);

// The hierarchy delimiter ('/' when the server names none).
Result<char> hierarchy_delimiter(ImapSession& session);

// The server's name for a destination given as path segments (UTF-8): "Inbox" is INBOX; "Sent",
// "Drafts", "Archive" and "Trash" find the folder marked for that use when no folder has the
// name itself; missing levels are created. Returns the modified UTF-7 name.
Result<std::string> ensure_folder(ImapSession& session, const std::vector<std::string>& segments);

// What SELECT tells of a folder. `uid_next` is 0 when the server said nothing of it.
struct SelectedFolder {
    long exists = 0;
    unsigned long uid_validity = 0;
    unsigned long uid_next = 0;
};

// Opens the folder read-write (appends then go to a selected folder, which servers handle far
// better than appends to another one); the session remembers it.
Result<SelectedFolder> select_folder(ImapSession& session, std::string_view mailbox);

// The UID the next message of the selected folder gets: UIDNEXT, else one past the highest UID.
Result<unsigned long> next_uid(ImapSession& session, const SelectedFolder& folder);

// Message-IDs of the folder, and digests of its messages that have none.
Result<DuplicateIndex> index_folder(ImapSession& session, std::string_view mailbox);

// How many messages of the folder with a UID of at least `from_uid` have these very bytes (the
// message as sent: its size, then a digest of the whole). Two messages with one Message-ID are
// two messages; the bytes decide.
Result<long> count_copies(ImapSession& session, std::string_view mailbox, unsigned long from_uid, std::size_t wire_size,
                          const std::string& digest);

}  // namespace vanta::net
