/*
 * Drives an IMAP session for writing mail into folders. It lists folders and parses LIST lines,
 * resolves or creates a folder path, and SELECTs a folder while tracking it in the session. It
 * finds the next UID and gathers what is already stored, so duplicates can be recognised. Each
 * request goes through expect_ok, which turns a failed command into an error carrying the server's
 * text. Untagged lines are parsed by small helpers. index_folder and next_uid depend on
 * select_folder having run first, because they use its counts and the session's selected folder.
 */
#include "net/imap_mailbox.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "net/mutf7.hpp"
#include "text/strings.hpp"

namespace vanta::net {
namespace {

bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// Reads a quoted string at `pos` (which points at the opening quote); advances past it.
std::optional<std::string> read_quoted(std::string_view line, std::size_t& pos) {
    // A backslash takes the next character literally, so "a\"b" in quotes gives a"b. Without a
    // closing quote the result is nullopt, and pos is left at the end of the line.
    if (pos >= line.size() || line[pos] != '"') return std::nullopt;
    std::string out;
    for (++pos; pos < line.size(); ++pos) {
        char c = line[pos];
        if (c == '\\' && pos + 1 < line.size()) {
            out.push_back(line[++pos]);
        } else if (c == '"') {
            ++pos;
            return out;
        } else {
            out.push_back(c);
        }
    }
    return std::nullopt;
}

void skip_blanks(std::string_view line, std::size_t& pos) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
}

// A transport failure is passed on as it is. A tagged answer other than OK becomes an error
// reading "what: server text".
Result<ImapReply> expect_ok(ImapSession& session, const std::string& command, const std::string& what, const ResponseLimits& limits = {}) {
    auto reply = session.command(command, limits);
    if (!reply) return reply;
    if (!reply->ok()) return tessaline::fail(what + ": " + reply->text);
    return reply;
}

// The number after "[NAME " in an untagged OK ("OK [UIDNEXT 42] Predicted next UID").
std::optional<unsigned long> response_code_number(std::string_view line, std::string_view name) {
    // The name is matched case-insensitively and must be followed by a space, so "UIDNEXTX" does
    // not match. from_chars stops at the ']', so "OK [UIDNEXT 42] ..." gives 42.
    if (!istarts_with(line, "OK [")) return std::nullopt;
    line.remove_prefix(4);
    if (!istarts_with(line, name) || line.size() <= name.size() || line[name.size()] != ' ') return std::nullopt;
    line.remove_prefix(name.size() + 1);
    unsigned long value = 0;
    auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error != std::errc()) return std::nullopt;
    return value;
}

// "SEARCH 4 9 12" gives 4, 9 and 12. Reading a line stops at the first token that is not a number,
// and hits from several SEARCH lines are added together.
std::vector<unsigned long> search_hits(const ImapReply& reply) {
    std::vector<unsigned long> hits;
    for (const ImapUntagged& response : reply.untagged) {
        std::string_view line = response.line;
        if (!istarts_with(line, "SEARCH")) continue;
        line.remove_prefix(6);
        while (!line.empty()) {
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            unsigned long uid = 0;
            auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), uid);
            if (error != std::errc()) break;
            hits.push_back(uid);
            line.remove_prefix(static_cast<std::size_t>(end - line.data()));
        }
    }
    return hits;
}

// Mailbox names in error texts are shown decoded.
std::string shown(std::string_view mailbox) {
    auto decoded = mutf7_decode(std::string(mailbox));
    return decoded ? *decoded : std::string(mailbox);
}

// The match must start the line or follow '(' or a space, so a longer word ending in "UID" is
// skipped. "12 FETCH (UID 345 BODY[] ...)" gives 345. An occurrence not followed by a number is
// passed over, and the search goes on.
std::optional<long> fetch_uid(std::string_view line) {
    std::size_t at = 0;
    while ((at = line.find("UID ", at)) != std::string_view::npos) {
        if (at == 0 || line[at - 1] == '(' || line[at - 1] == ' ') {
            long uid = 0;
            auto [end, error] = std::from_chars(line.data() + at + 4, line.data() + line.size(), uid);
            if (error == std::errc()) return uid;
        }
        at += 4;
    }
    return std::nullopt;
}

// The second word decides, as in "12 FETCH (...)"; EXISTS, SEARCH and other lines fail the test.
bool is_fetch(const ImapUntagged& response) {
    std::size_t space = response.line.find(' ');
    return space != std::string::npos && istarts_with(std::string_view(response.line).substr(space + 1), "FETCH");
}

std::string join_segment(std::string segment, char delimiter) {
    // A folder called "a/b" must not become two levels on a server that splits at "/".
    if (delimiter != 0) std::replace(segment.begin(), segment.end(), delimiter, '_');
    // With '/' as delimiter, "a/b" becomes "a_b" before the modified UTF-7 encoding. A delimiter
    // of 0 leaves the segment as it is.
    return mutf7_encode(segment);
}

// Common folder names are mapped to their special-use flags, with "Junk" and "Spam" both mapping
// to \Junk. Any other name gives nullptr.
const char* special_use_flag(std::string_view name) {
    if (equals_ignoring_ascii_case(name, "Sent")) return "\\Sent";
    if (equals_ignoring_ascii_case(name, "Drafts")) return "\\Drafts";
    if (equals_ignoring_ascii_case(name, "Archive")) return "\\Archive";
    if (equals_ignoring_ascii_case(name, "Trash")) return "\\Trash";
    if (equals_ignoring_ascii_case(name, "Junk") || equals_ignoring_ascii_case(name, "Spam")) return "\\Junk";
    return nullptr;
}

// The flags are split at single spaces, and each whole token is compared without regard to ASCII
// case, so "\Sent" does not match "\SentX".
bool has_flag(std::string_view flags, std::string_view flag) {
    std::size_t at = 0;
    while (at < flags.size()) {
        std::size_t end = flags.find(' ', at);
        if (end == std::string_view::npos) end = flags.size();
        if (equals_ignoring_ascii_case(flags.substr(at, end - at), flag)) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

// "LIST (\HasNoChildren) "/" "Sent"" gives flags "\HasNoChildren", delimiter '/' and name "Sent".
// A NIL delimiter leaves the delimiter as ImapFolder starts it, and an empty quoted one gives 0.
// The name may be quoted, a literal, which the session has already read into literals, or an atom
// ending at the next space.
std::optional<ImapFolder> parse_list_response(const ImapUntagged& response) {
    std::string_view line = response.line;
    std::size_t pos = 0;
    if (istarts_with(line, "LIST ")) pos = 5;
    else if (istarts_with(line, "XLIST ")) pos = 6;
    else return std::nullopt;
    ImapFolder folder;
    skip_blanks(line, pos);
    if (pos >= line.size() || line[pos] != '(') return std::nullopt;
    std::size_t close = line.find(')', pos);
    if (close == std::string_view::npos) return std::nullopt;
    folder.flags = std::string(line.substr(pos + 1, close - pos - 1));
    pos = close + 1;
    skip_blanks(line, pos);
    if (istarts_with(line.substr(pos), "NIL")) {
        pos += 3;
    } else {
        auto delimiter = read_quoted(line, pos);
        if (!delimiter) return std::nullopt;
        folder.delimiter = delimiter->empty() ? 0 : (*delimiter)[0];
    }
    skip_blanks(line, pos);
    if (pos >= line.size()) return std::nullopt;
    if (line[pos] == '"') {
        auto name = read_quoted(line, pos);
        if (!name) return std::nullopt;
        folder.name = *name;
    } else if (line[pos] == '{' && !response.literals.empty()) {
        folder.name = response.literals.front();
    } else {
        std::size_t end = line.find(' ', pos);
        folder.name = std::string(line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    }
    auto shown = mutf7_decode(folder.name);
    folder.shown = shown ? *shown : folder.name;
    return folder;
}

Result<std::vector<ImapFolder>> list_folders(ImapSession& session) {
    // Far more folders than any account has; an endless listing stops here.
    ResponseLimits listing;
    // The caps are 64 MiB and 100000 responses. Lines that do not parse as LIST or XLIST are
    // skipped, not treated as an error.
    listing.max_bytes = std::size_t(64) << 20;
    listing.max_responses = 100000;
    auto reply = expect_ok(session, "LIST \"\" \"*\"", "Could not list the folders", listing);
    if (!reply) return tessaline::fail(reply.error());
    std::vector<ImapFolder> folders;
    for (const ImapUntagged& response : reply->untagged) {
        if (auto folder = parse_list_response(response)) folders.push_back(std::move(*folder));
    }
    return folders;
}

Result<char> hierarchy_delimiter(ImapSession& session) {
    // LIST with an empty mailbox name asks only for the delimiter. '/' is assumed when no response
    // gives a nonzero one.
    auto reply = expect_ok(session, "LIST \"\" \"\"", "Could not ask for the folder delimiter");
    if (!reply) return tessaline::fail(reply.error());
    for (const ImapUntagged& response : reply->untagged) {
        if (auto folder = parse_list_response(response); folder && folder->delimiter != 0) return folder->delimiter;
    }
    return '/';
}

Result<std::string> ensure_folder(ImapSession& session, const std::vector<std::string>& segments) {
    // A path that is empty, or whose first segment is empty, resolves to INBOX without sending any
    // command.
    if (segments.empty() || segments.front().empty()) return std::string("INBOX");
    auto folders = list_folders(session);
    if (!folders) return tessaline::fail(folders.error());
    auto delimiter = hierarchy_delimiter(session);
    if (!delimiter) return tessaline::fail(delimiter.error());
    auto exists = [&](const std::string& name) {
        return std::any_of(folders->begin(), folders->end(), [&](const ImapFolder& f) {
            // INBOX is compared without regard to case on both sides, so "inbox" in the list
            // counts as existing.
            return f.name == name || (equals_ignoring_ascii_case(name, "INBOX") && equals_ignoring_ascii_case(f.name, "INBOX"));
        });
    };

    std::string name;
    if (equals_ignoring_ascii_case(segments.front(), "INBOX")) {
        name = "INBOX";
    } else {
        name = join_segment(segments.front(), *delimiter);
        const char* flag = special_use_flag(segments.front());
        bool named = std::any_of(folders->begin(), folders->end(),
                                 [&](const ImapFolder& f) { return equals_ignoring_ascii_case(f.shown, segments.front()); });
        // Only when no folder has this shown name is a folder carrying the matching special-use
        // flag used, and the first such folder wins. A server whose sent folder has some other
        // name but carries \Sent gets that folder for "Sent".
        if (!named && flag != nullptr) {
            // Gmail's "[Gmail]/Sent Mail" and the like: the folder that does the job.
            for (const ImapFolder& f : *folders) {
                if (has_flag(f.flags, flag)) {
                    name = f.name;
                    break;
                }
            }
        } else if (named) {
            for (const ImapFolder& f : *folders) {
                // The loop runs to the end, so the last folder whose shown name matches gives the
                // real name.
                if (equals_ignoring_ascii_case(f.shown, segments.front())) name = f.name;
            }
        }
    }

    for (std::size_t level = 0; level < segments.size(); ++level) {
        if (level > 0) {
            // When the server has no delimiter, levels are joined with '_', so the path stays one
            // flat name.
            name += *delimiter != 0 ? std::string(1, *delimiter) : std::string("_");
            name += join_segment(segments[level], *delimiter);
        }
        if (exists(name)) continue;
        auto created = session.command("CREATE " + imap_quote(name));
        if (!created) return tessaline::fail(created.error());
        // A NO carrying ALREADYEXISTS counts as success, because the folder is there either way.
        // Any other refusal stops with the decoded name in the message.
        if (!created->ok() && created->text.find("ALREADYEXISTS") == std::string::npos) {
            auto shown = mutf7_decode(name);
            return tessaline::fail("Could not create the folder " + (shown ? *shown : name) + ": " + created->text);
        }
        // Mail programs show subscribed folders only.
        auto subscribed = session.command("SUBSCRIBE " + imap_quote(name));
        // Only a transport failure stops here; a refused SUBSCRIBE does not.
        if (!subscribed) return tessaline::fail(subscribed.error());
        // The new folder is added to the local list, so exists() sees it for the rest of this
        // call.
        folders->push_back(ImapFolder{name, name, "", *delimiter});
    }
    return name;
}

Result<SelectedFolder> select_folder(ImapSession& session, std::string_view mailbox) {
    // The selection is cleared first and set only after an OK, so a failed SELECT leaves no folder
    // recorded as selected.
    session.set_selected("");
    auto reply = expect_ok(session, "SELECT " + imap_quote(mailbox), "Could not open the folder " + shown(mailbox));
    if (!reply) return tessaline::fail(reply.error());
    SelectedFolder folder;
    for (const ImapUntagged& response : reply->untagged) {
        std::string_view line = response.line;
        std::size_t space = line.find(' ');
        if (space != std::string_view::npos && equals_ignoring_ascii_case(line.substr(space + 1), "EXISTS")) {
            // "17 EXISTS" gives 17. UIDNEXT and UIDVALIDITY are read from OK response codes, and
            // any the server does not send keep their starting values.
            std::from_chars(line.data(), line.data() + space, folder.exists);
        } else if (auto next = response_code_number(line, "UIDNEXT")) {
            folder.uid_next = *next;
        } else if (auto validity = response_code_number(line, "UIDVALIDITY")) {
            folder.uid_validity = *validity;
        }
    }
    session.set_selected(std::string(mailbox));
    return folder;
}

Result<unsigned long> next_uid(ImapSession& session, const SelectedFolder& folder) {
    // The UIDNEXT the server reported wins, and an empty folder starts at 1. Otherwise "UID FETCH
    // *" names the newest message: a highest UID of 345 gives 346.
    if (folder.uid_next > 0) return folder.uid_next;
    if (folder.exists == 0) return 1UL;
    auto last = expect_ok(session, "UID FETCH * (UID)", "Could not read the newest message of " + session.selected());
    if (!last) return tessaline::fail(last.error());
    unsigned long highest = 0;
    for (const ImapUntagged& response : last->untagged) {
        if (auto uid = fetch_uid(response.line); uid && is_fetch(response)) highest = std::max(highest, static_cast<unsigned long>(*uid));
    }
    return highest + 1;
}

Result<DuplicateIndex> index_folder(ImapSession& session, std::string_view mailbox) {
    DuplicateIndex index;
    auto folder = select_folder(session, mailbox);
    if (!folder) return tessaline::fail(folder.error());
    const std::string what = "Could not read the messages of " + shown(mailbox);
    // In slices, so that no answer grows with the folder.
    constexpr long kSlice = 5000;
    std::vector<long> without_id;
    // With 12000 messages this sends FETCH 1:5000, 5001:10000 and 10001:12000. BODY.PEEK leaves
    // the \Seen flag unchanged.
    for (long first = 1; first <= folder->exists; first += kSlice) {
        long last = std::min(folder->exists, first + kSlice - 1);
        auto headers = expect_ok(session,
                                 "FETCH " + std::to_string(first) + ":" + std::to_string(last) + " (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])",
                                 what);
        if (!headers) return tessaline::fail(headers.error());
        for (const ImapUntagged& response : headers->untagged) {
            if (!is_fetch(response)) continue;
            std::string id = response.literals.empty() ? "" : header_message_id(response.literals.front());
            if (!id.empty()) {
                index.message_ids.insert(id);
            } else if (auto uid = fetch_uid(response.line)) {
                // A message without a Message-ID is remembered by UID so it can be identified by a
                // digest of its whole content instead.
                without_id.push_back(*uid);
            }
        }
    }
    // One at a time: a message may be large, and messages without an id are few.
    ResponseLimits one_message;
    // One message may be up to 1 GiB. Each is fetched whole and stored as a digest.
    one_message.max_bytes = std::size_t(1) << 30;
    one_message.max_responses = 16;
    for (long uid : without_id) {
        auto body = expect_ok(session, "UID FETCH " + std::to_string(uid) + " (UID BODY.PEEK[])", what, one_message);
        if (!body) return tessaline::fail(body.error());
        for (const ImapUntagged& response : body->untagged) {
            if (is_fetch(response) && !response.literals.empty()) index.digests.insert(message_digest(response.literals.front()));
        }
    }
    return index;
}

Result<long> count_copies(ImapSession& session, std::string_view mailbox, unsigned long from_uid, std::size_t wire_size,
                          const std::string& digest) {
    const std::string what = "Could not search " + shown(mailbox);
    // LARGER and SMALLER are strict: together they ask for this size exactly.
    auto found = expect_ok(session,
                           "UID SEARCH UID " + std::to_string(std::max(1UL, from_uid)) + ":* LARGER " +
                               std::to_string(wire_size > 0 ? wire_size - 1 : 0) + " SMALLER " + std::to_string(wire_size + 1),
                           what);
    if (!found) return tessaline::fail(found.error());
    ResponseLimits one_message;
    // A copy of the same size fits within its own size plus 64 KiB for the FETCH framing.
    one_message.max_bytes = wire_size + (std::size_t(1) << 16);
    one_message.max_responses = 16;
    long copies = 0;
    for (unsigned long uid : search_hits(*found)) {
        if (uid < from_uid) continue;  // "n:*" always names the highest UID, even one below n
        auto body = expect_ok(session, "UID FETCH " + std::to_string(uid) + " (UID BODY.PEEK[])", what, one_message);
        if (!body) return tessaline::fail(body.error());
        for (const ImapUntagged& response : body->untagged) {
            // Only an exact digest match counts, so a message of equal size but different content
            // adds nothing. No hits gives 0.
            if (is_fetch(response) && !response.literals.empty() && message_digest(response.literals.front()) == digest) ++copies;
        }
    }
    return copies;
}

}  // namespace vanta::net
