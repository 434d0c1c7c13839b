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

Result<ImapReply> expect_ok(ImapSession& session, const std::string& command, const std::string& what) {
    auto reply = session.command(command);
    if (!reply) return reply;
    if (!reply->ok()) return tessaline::fail(what + ": " + reply->text);
    return reply;
}

// Selects the folder read-only; returns how many messages it holds.
Result<long> examine(ImapSession& session, std::string_view mailbox) {
    auto reply = expect_ok(session, "EXAMINE " + imap_quote(mailbox), "Could not open the folder " + std::string(mailbox));
    if (!reply) return tessaline::fail(reply.error());
    long exists = 0;
    for (const ImapUntagged& response : reply->untagged) {
        std::string_view line = response.line;
        std::size_t space = line.find(' ');
        if (space != std::string_view::npos && equals_ignoring_ascii_case(line.substr(space + 1), "EXISTS")) {
            std::from_chars(line.data(), line.data() + space, exists);
        }
    }
    return exists;
}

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

bool is_fetch(const ImapUntagged& response) {
    std::size_t space = response.line.find(' ');
    return space != std::string::npos && istarts_with(std::string_view(response.line).substr(space + 1), "FETCH");
}

std::string join_segment(std::string segment, char delimiter) {
    // A folder called "a/b" must not become two levels on a server that splits at "/".
    if (delimiter != 0) std::replace(segment.begin(), segment.end(), delimiter, '_');
    return mutf7_encode(segment);
}

const char* special_use_flag(std::string_view name) {
    if (equals_ignoring_ascii_case(name, "Sent")) return "\\Sent";
    if (equals_ignoring_ascii_case(name, "Drafts")) return "\\Drafts";
    if (equals_ignoring_ascii_case(name, "Archive")) return "\\Archive";
    if (equals_ignoring_ascii_case(name, "Trash")) return "\\Trash";
    if (equals_ignoring_ascii_case(name, "Junk") || equals_ignoring_ascii_case(name, "Spam")) return "\\Junk";
    return nullptr;
}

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
    auto reply = expect_ok(session, "LIST \"\" \"*\"", "Could not list the folders");
    if (!reply) return tessaline::fail(reply.error());
    std::vector<ImapFolder> folders;
    for (const ImapUntagged& response : reply->untagged) {
        if (auto folder = parse_list_response(response)) folders.push_back(std::move(*folder));
    }
    return folders;
}

Result<char> hierarchy_delimiter(ImapSession& session) {
    auto reply = expect_ok(session, "LIST \"\" \"\"", "Could not ask for the folder delimiter");
    if (!reply) return tessaline::fail(reply.error());
    for (const ImapUntagged& response : reply->untagged) {
        if (auto folder = parse_list_response(response); folder && folder->delimiter != 0) return folder->delimiter;
    }
    return '/';
}

Result<std::string> ensure_folder(ImapSession& session, const std::vector<std::string>& segments) {
    if (segments.empty() || segments.front().empty()) return std::string("INBOX");
    auto folders = list_folders(session);
    if (!folders) return tessaline::fail(folders.error());
    auto delimiter = hierarchy_delimiter(session);
    if (!delimiter) return tessaline::fail(delimiter.error());
    auto exists = [&](const std::string& name) {
        return std::any_of(folders->begin(), folders->end(), [&](const ImapFolder& f) {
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
                if (equals_ignoring_ascii_case(f.shown, segments.front())) name = f.name;
            }
        }
    }

    for (std::size_t level = 0; level < segments.size(); ++level) {
        if (level > 0) {
            name += *delimiter != 0 ? std::string(1, *delimiter) : std::string("_");
            name += join_segment(segments[level], *delimiter);
        }
        if (exists(name)) continue;
        auto created = session.command("CREATE " + imap_quote(name));
        if (!created) return tessaline::fail(created.error());
        if (!created->ok() && created->text.find("ALREADYEXISTS") == std::string::npos) {
            auto shown = mutf7_decode(name);
            return tessaline::fail("Could not create the folder " + (shown ? *shown : name) + ": " + created->text);
        }
        // Mail programs show subscribed folders only.
        auto subscribed = session.command("SUBSCRIBE " + imap_quote(name));
        if (!subscribed) return tessaline::fail(subscribed.error());
        folders->push_back(ImapFolder{name, name, "", *delimiter});
    }
    return name;
}

Result<DuplicateIndex> index_folder(ImapSession& session, std::string_view mailbox) {
    DuplicateIndex index;
    auto count = examine(session, mailbox);
    if (!count) return tessaline::fail(count.error());
    if (*count == 0) return index;
    auto headers = expect_ok(session, "UID FETCH 1:* (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])",
                             "Could not read the messages of " + std::string(mailbox));
    if (!headers) return tessaline::fail(headers.error());
    std::vector<long> without_id;
    for (const ImapUntagged& response : headers->untagged) {
        if (!is_fetch(response)) continue;
        std::string id = response.literals.empty() ? "" : header_message_id(response.literals.front());
        if (!id.empty()) {
            index.message_ids.insert(id);
        } else if (auto uid = fetch_uid(response.line)) {
            without_id.push_back(*uid);
        }
    }
    constexpr std::size_t kBatch = 25;
    for (std::size_t at = 0; at < without_id.size(); at += kBatch) {
        std::string set;
        for (std::size_t k = at; k < std::min(without_id.size(), at + kBatch); ++k) {
            if (!set.empty()) set.push_back(',');
            set += std::to_string(without_id[k]);
        }
        auto bodies = expect_ok(session, "UID FETCH " + set + " (UID BODY.PEEK[])", "Could not read the messages of " + std::string(mailbox));
        if (!bodies) return tessaline::fail(bodies.error());
        for (const ImapUntagged& response : bodies->untagged) {
            if (is_fetch(response) && !response.literals.empty()) index.digests.insert(message_digest(response.literals.front()));
        }
    }
    return index;
}

Result<bool> folder_holds(ImapSession& session, std::string_view mailbox, const MessageKeys& keys) {
    auto count = examine(session, mailbox);
    if (!count) return tessaline::fail(count.error());
    if (*count == 0) return false;
    bool searchable = !keys.message_id.empty() &&
                      std::all_of(keys.message_id.begin(), keys.message_id.end(), [](char c) { return c > 0x20 && c < 0x7F; });
    if (searchable) {
        auto found = expect_ok(session, "UID SEARCH HEADER Message-ID " + imap_quote("<" + keys.message_id + ">"),
                               "Could not search " + std::string(mailbox));
        if (!found) return tessaline::fail(found.error());
        for (const ImapUntagged& response : found->untagged) {
            std::string_view line = response.line;
            if (istarts_with(line, "SEARCH") && line.find_first_of("0123456789") != std::string_view::npos) return true;
        }
        return false;
    }
    long first = std::max(1L, *count - 2);
    auto newest = expect_ok(session, "FETCH " + std::to_string(first) + ":" + std::to_string(*count) + " (BODY.PEEK[])",
                            "Could not read the newest messages of " + std::string(mailbox));
    if (!newest) return tessaline::fail(newest.error());
    for (const ImapUntagged& response : newest->untagged) {
        if (is_fetch(response) && !response.literals.empty() && message_digest(response.literals.front()) == keys.digest) return true;
    }
    return false;
}

}  // namespace vanta::net
