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

// Message-IDs of the folder, and digests of its messages that have none.
Result<DuplicateIndex> index_folder(ImapSession& session, std::string_view mailbox);

// Whether the folder already holds this message: by Message-ID, else by digest among its newest
// messages (a message we appended just before a cut connection or a kill is the newest one).
Result<bool> folder_holds(ImapSession& session, std::string_view mailbox, const MessageKeys& keys);

}  // namespace vanta::net
