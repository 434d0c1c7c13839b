#pragma once
// One logged-in IMAP connection. libcurl does the connecting, TLS (implicit or STARTTLS) and the
// login (password or XOAUTH2); after that we speak IMAP over the same connection ourselves,
// because curl's own APPEND can set no internal date.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vanta::net {

using tessaline::Result;

enum class TlsMode { Implicit, StartTls, None };

struct ImapAccount {
    std::string host;
    int port = 993;
    TlsMode tls = TlsMode::Implicit;
    std::string user;
    std::string password;  // used when bearer is empty
    std::string bearer;    // an OAuth access token: log in with XOAUTH2
};

// One untagged response ("* ..."), with the bytes of its literals lifted out: the line keeps
// "{n}" where each literal stood.
struct ImapUntagged {
    std::string line;
    std::vector<std::string> literals;
};

struct ImapReply {
    std::string status;  // "OK", "NO" or "BAD"
    std::string text;    // the rest of the tagged line: the server's words
    std::vector<ImapUntagged> untagged;
    bool ok() const { return status == "OK"; }
};

// What one answer may hold. A server that sends more is cut off with an error naming it: an
// endless folder listing or a literal of gigabytes must not take the engine's memory.
struct ResponseLimits {
    std::size_t max_bytes = std::size_t(16) << 20;  // lines and literals together
    std::size_t max_responses = 100000;             // untagged responses
};

// The UID that UIDPLUS's [APPENDUID validity uid] names in an APPEND's OK.
struct AppendUid {
    unsigned long validity = 0;
    unsigned long uid = 0;
};
std::optional<AppendUid> append_uid(const ImapReply& reply);

// A failure below IMAP: the connection broke or the server went silent. Such a command may or may
// not have reached the server.
struct TransportError {
    std::string text;
};

class ImapSession {
public:
    // Connects and logs in. The error text says what failed, with the server's reason for a
    // refused login; it never holds the password or token. `sign_in_refused`, when given, is set
    // when the server refused the user name, password or token (not when it could not be reached).
    static Result<std::unique_ptr<ImapSession>> open(const ImapAccount& account, bool* sign_in_refused = nullptr);
    ~ImapSession();
    ImapSession(const ImapSession&) = delete;
    ImapSession& operator=(const ImapSession&) = delete;

    // Sends one command (without tag and line end) and reads up to its tagged answer, within the
    // command's deadline and `limits`. An error means the connection is gone (or was cut off
    // because the server broke a bound); a NO or BAD is a reply.
    Result<ImapReply> command(std::string_view text, const ResponseLimits& limits = {});
    // APPEND with flags and an internal date ("" for none); the message is sent as a literal. An
    // OK counts only after the whole literal went out: a server that answers before it asked
    // for the message is an error.
    Result<ImapReply> append(std::string_view mailbox_mutf7, std::string_view flags, std::string_view internal_date, std::string_view message);
    // With LITERAL+, APPEND in two halves, so that several messages can be on their way at once:
    // the first sends the whole command and returns its tag, the second reads its answer. The
    // answers come in the order the commands went out.
    Result<std::string> append_ahead(std::string_view mailbox_mutf7, std::string_view flags, std::string_view internal_date,
                                     std::string_view message);
    Result<ImapReply> append_answer(const std::string& tag);

    bool broken() const { return broken_; }
    bool has_capability(std::string_view name) const;
    const std::string& host() const { return host_; }
    // The longest silence within an answer, and the longest a whole command may take (an APPEND
    // gets more for its size).
    void set_timeouts(std::chrono::seconds silence, std::chrono::seconds command) {
        timeout_ = silence;
        command_timeout_ = command;
    }
    // The folder the last SELECT opened on this connection ("" for none).
    const std::string& selected() const { return selected_; }
    void set_selected(std::string mailbox) { selected_ = std::move(mailbox); }

private:
    ImapSession() = default;
    using Clock = std::chrono::steady_clock;
    Result<void> send_all(std::string_view bytes);
    Result<void> fill();
    // One line of at most `max_bytes` (what is left of the answer's budget); the error names
    // `limit`, the budget of the whole answer.
    Result<std::string> read_line(std::size_t max_bytes, std::size_t limit);
    // Reads lines up to the tagged one; a continuation request ("+ ...") ends the read as well
    // when `stop_at_continuation` is set (its text in status "+").
    Result<ImapReply> read_until_tagged(const std::string& tag, bool stop_at_continuation, const ResponseLimits& limits);
    void start_command(std::string_view text, std::size_t bytes_to_send);
    // Milliseconds to wait for the server now: the silence allowed, within the deadline; none
    // once the deadline has passed.
    std::optional<int> wait_budget() const;
    std::string overdue() const;
    std::string too_much(std::size_t max_bytes) const;
    std::string next_tag();
    Result<void> broke(const std::string& text);

    void* curl_ = nullptr;
    int socket_ = -1;
    std::string in_;
    std::string host_;
    unsigned tag_counter_ = 0;
    bool broken_ = false;
    std::chrono::seconds timeout_{120};
    std::chrono::seconds command_timeout_{300};
    Clock::time_point started_{}, deadline_{};
    std::string command_name_;  // for the error texts: "LIST", "APPEND"
    std::string selected_;
    std::string capabilities_;  // " IMAP4rev1 LITERAL+ ... ", upper case, blank on both ends
};

// "string" with backslash and quote escaped, for mailbox names and search keys.
std::string imap_quote(std::string_view text);
// Internal date for APPEND: "12-Mar-2024 10:00:00 +0100".
std::string imap_internal_date(long long unix_seconds, int offset_minutes);
// Lines ending in a bare LF get CRLF, as IMAP wants it.
std::string to_crlf(std::string_view bytes);

}  // namespace vanta::net
