/*
 * Opens one IMAP connection with libcurl in connect-only mode: curl does the connect, TLS and
 * login while a debug callback keeps the server's incoming lines to explain a failure, and
 * afterwards commands go out and answers come in over the same socket through curl_easy_send and
 * curl_easy_recv. Each command runs start_command (deadline and the name used in errors), then
 * send_all, then read_until_tagged, which gathers untagged responses and their literals within
 * ResponseLimits up to the matching tag. Any transport failure or broken bound goes through broke,
 * after which every send and read fails at once. APPEND uses LITERAL+ when the server offers it,
 * otherwise it waits for the continuation request.
 */
#include "net/imap_session.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/json.hpp"
#include "common/json_parse.hpp"
#include "text/text.hpp"

namespace vanta::net {
namespace {

// The most bytes held without a CRLF: 1 MiB; a longer line breaks the session whatever the
// answer's budget still allows.
constexpr std::size_t kMaxLine = 1 << 20;
// An APPEND may take longer than other commands by the time its bytes need at a slow uplink.
constexpr std::size_t kSlowestUplink = 32 << 10;  // bytes a second

// Whole mebibytes, rounded down, from 1 MiB up: 16 << 20 gives "16 MiB", 1.5 MiB gives "1 MiB";
// below that the exact byte count.
std::string shown_size(std::size_t bytes) {
    if (bytes >= (std::size_t(1) << 20)) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// call_once runs curl_global_init once per process however many sessions are opened, and other
// threads calling it wait until it has finished.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Only letters, digits, dots, hyphens, underscores and colons pass, so IPv6 literals with or
// without brackets are accepted, while a slash, '@' or space, any of which would change the URL
// that open builds from the host, is refused.
bool is_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    // The brackets are stripped before the character check, so "[::1]" is judged as "::1"; a
    // single unmatched bracket fails the check.
    if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    for (char c : host) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':')) return false;
    }
    return true;
}

// What the server said while curl logged us in. Only incoming lines are kept: the outgoing ones
// carry the password or the token.
struct LoginTrace {
    std::string last_refusal;    // the text of the last tagged NO or BAD
    std::string last_challenge;  // an XOAUTH2 refusal comes as a challenge: base64 JSON
    bool login_disabled = false;  // the last capability list the server gave said LOGINDISABLED
};

// Case-sensitive, and a hit counts only with a start, end, space or bracket on each side:
// "LOGINDISABLED" is found in "[CAPABILITY IMAP4rev1 LOGINDISABLED]" but not inside
// "XLOGINDISABLEDX".
bool has_word(std::string_view line, std::string_view word) {
    std::size_t at = 0;
    while ((at = line.find(word, at)) != std::string_view::npos) {
        bool starts = at == 0 || line[at - 1] == ' ' || line[at - 1] == '[';
        std::size_t end = at + word.size();
        bool ends = end == line.size() || line[end] == ' ' || line[end] == ']';
        if (starts && ends) return true;
        at = end;
    }
    return false;
}

// curl calls this for every trace item; only CURLINFO_HEADER_IN, the server's own lines, is read,
// and the return of 0 lets curl carry on.
int on_curl_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    if (type != CURLINFO_HEADER_IN) return 0;
    auto* trace = static_cast<LoginTrace*>(user);
    std::string_view line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A continuation line is kept whole (at most 2000 bytes) as the latest challenge and not
    // looked at further.
    if (line.rfind("+ ", 0) == 0) {
        trace->last_challenge = std::string(line.substr(2, 2000));
        return 0;
    }
    // Each capability list overwrites the flag, so a later list without LOGINDISABLED clears what
    // an earlier one set.
    if (has_word(line, "CAPABILITY")) trace->login_disabled = has_word(line, "LOGINDISABLED");
    std::size_t space = line.find(' ');
    // Untagged lines, continuations and lines with no space stop here; only a tagged line such as
    // "A002 NO [AUTHENTICATIONFAILED] Invalid" goes on to the status test.
    if (space == std::string_view::npos || line.front() == '*' || line.front() == '+') return 0;
    std::string_view rest = line.substr(space + 1);
    if (rest.rfind("NO", 0) == 0 || rest.rfind("BAD", 0) == 0) {
        std::size_t word = rest.find(' ');
        // The status word is dropped: that example leaves "[AUTHENTICATIONFAILED] Invalid"; the
        // text is cut to 500 bytes.
        trace->last_refusal = word == std::string_view::npos ? std::string(rest) : std::string(rest.substr(word + 1));
        if (trace->last_refusal.size() > 500) trace->last_refusal.resize(500);
    }
    return 0;
}

// {"status":"401","schemes":"bearer","scope":"..."} in base64.
std::string token_refusal(const std::string& challenge) {
    // Bad base64 or JSON gives a discarded value, so the object test fails, the status stays empty
    // and the message carries no "(status ...)" part.
    tessaline::Json detail = tessaline::parse_json_or_discarded(base64_decode(challenge));
    std::string status = detail.is_object() && detail.contains("status") && detail["status"].is_string() ? detail["status"].get<std::string>()
                                                                                                         : "";
    return "the server refused the access token" + (status.empty() ? std::string() : " (status " + status + ")") + "; sign in again";
}

// Without TLS a server that says LOGINDISABLED takes no password at all: that is no refusal of
// the user's sign-in.
bool plain_login_disabled(CURLcode code, const LoginTrace& trace, const ImapAccount& account) {
    // Only an unencrypted password login counts; with TLS or a bearer token the server's
    // LOGINDISABLED does not explain the failure.
    return trace.login_disabled && account.tls == TlsMode::None && account.bearer.empty() &&
           (code == CURLE_LOGIN_DENIED || code == CURLE_REMOTE_ACCESS_DENIED);
}

bool refused_sign_in(CURLcode code, const LoginTrace& trace, const ImapAccount& account) {
    // A denial that was really the server's refusal of plain-text logins is not reported to the
    // caller as a rejected user name or password.
    return code == CURLE_LOGIN_DENIED && !plain_login_disabled(code, trace, account);
}

std::string connect_error(CURLcode code, const char* detail, const LoginTrace& trace, const ImapAccount& account) {
    std::string where = account.host + ":" + std::to_string(account.port);
    // curl's error buffer is preferred whenever it holds text; the generic text for the code is
    // the fallback.
    std::string reason = detail != nullptr && *detail != '\0' ? detail : curl_easy_strerror(code);
    if (plain_login_disabled(code, trace, account)) {
        return "The server " + where + " refuses a plain-text login; TLS is needed (turn SSL/TLS on)";
    }
    switch (code) {
        case CURLE_LOGIN_DENIED:
            // With a token and no tagged refusal, the refusal came as an XOAUTH2 challenge, so its
            // decoded status is reported instead.
            if (trace.last_refusal.empty() && !account.bearer.empty()) {
                return "Login failed for " + account.user + " at " + account.host + ": " + token_refusal(trace.last_challenge);
            }
            return "Login failed for " + account.user + " at " + account.host + ": " +
                   (trace.last_refusal.empty() ? std::string("the server refused the user name or password") : trace.last_refusal);
        case CURLE_REMOTE_ACCESS_DENIED:
            return "The server " + where + " refused access" + (trace.last_refusal.empty() ? "" : ": " + trace.last_refusal);
        case CURLE_COULDNT_RESOLVE_HOST: return "Could not find the server " + account.host + ": " + reason;
        case CURLE_COULDNT_CONNECT: return "Could not connect to " + where + ": " + reason;
        case CURLE_OPERATION_TIMEDOUT: return "The server " + where + " did not answer in time: " + reason;
        case CURLE_USE_SSL_FAILED: return "The server " + where + " does not offer STARTTLS; turn SSL/TLS off or use its TLS port";
        case CURLE_PEER_FAILED_VERIFICATION: return "The certificate of " + where + " could not be verified: " + reason;
        case CURLE_SSL_CONNECT_ERROR: return "Could not start a TLS connection with " + where + ": " + reason;
        default: return "Could not sign in to " + where + ": " + reason;
    }
}

}  // namespace

Result<std::unique_ptr<ImapSession>> ImapSession::open(const ImapAccount& account, bool* sign_in_refused) {
    global_init();
    if (!is_host_name(account.host)) return tessaline::fail("The server name \"" + account.host + "\" is not a host name");
    if (account.port < 1 || account.port > 65535) return tessaline::fail("The port " + std::to_string(account.port) + " is not valid");

    // Plain new, because the constructor is private and make_unique could not reach it; from here
    // on the destructor frees the curl handle on every early return.
    std::unique_ptr<ImapSession> session(new ImapSession);
    session->host_ = account.host;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return tessaline::fail("Could not set up a network connection");
    session->curl_ = curl;

    std::string host = account.host;
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    std::string url = std::string(account.tls == TlsMode::Implicit ? "imaps://" : "imap://") + host + ":" + std::to_string(account.port) + "/";
    LoginTrace trace;
    char errors[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "imap,imaps");
    // curl stops after connect, TLS and login and leaves the socket open for the commands this
    // class sends itself.
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
    // These bound only the connect and login inside curl_easy_perform; later commands are timed by
    // timeout_ and command_timeout_.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, 30L);
    // errors and trace live on this stack frame, which is why the buffer and the debug callback
    // are switched off again before open returns.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);  // feeds on_curl_debug only; nothing is printed
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, on_curl_debug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &trace);
    // CURLUSESSL_ALL makes STARTTLS a must: a server without it fails with CURLE_USE_SSL_FAILED
    // instead of taking the login in the clear.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(account.tls == TlsMode::StartTls ? CURLUSESSL_ALL : CURLUSESSL_NONE));
    curl_easy_setopt(curl, CURLOPT_USERNAME, account.user.c_str());
    if (!account.bearer.empty()) {
        curl_easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2");
        curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, account.bearer.c_str());
    } else {
        curl_easy_setopt(curl, CURLOPT_PASSWORD, account.password.c_str());
    }

    CURLcode code = curl_easy_perform(curl);
    // The handle keeps copies of the secrets; drop them now that the login is over.
    curl_easy_setopt(curl, CURLOPT_PASSWORD, "");
    curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, "");
    // With verbose off and no callback, later sends and reads never reach on_curl_debug and its
    // trace, which no longer exists.
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    if (code != CURLE_OK) {
        session->broken_ = true;
        // The flag is written only here; every other return leaves it as the caller set it.
        if (sign_in_refused != nullptr) *sign_in_refused = refused_sign_in(code, trace, account);
        return tessaline::fail(connect_error(code, errors, trace, account));
    }
    curl_socket_t socket = CURL_SOCKET_BAD;
    // The socket curl kept open is needed for poll in send_all and fill.
    if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) {
        session->broken_ = true;
        return tessaline::fail("The connection to " + account.host + " closed right after the login");
    }
    session->socket_ = socket;
    // What the server offers once we are in (before the login it may have said less).
    auto offered = session->command("CAPABILITY");
    if (!offered) return tessaline::fail(offered.error());
    for (const ImapUntagged& response : offered->untagged) {
        if (response.line.rfind("CAPABILITY ", 0) != 0) continue;
        // "CAPABILITY IMAP4rev1 LITERAL+" becomes " IMAP4REV1 LITERAL+ ", padded and upper-cased
        // so has_capability can look for " NAME " without matching the start of a longer name;
        // with several such lines the last one wins.
        session->capabilities_ = " " + response.line.substr(11) + " ";
        for (char& c : session->capabilities_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return session;
}

ImapSession::~ImapSession() {
    // curl says goodbye (LOGOUT) when it closes the connection; on a dead one that would only
    // wait for its timeout, so cut the socket first.
    if (broken_ && socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

// Every transport failure passes through here; once broken_ is set, send_all and fill refuse at
// once, so no later command runs on a connection in an unknown state.
Result<void> ImapSession::broke(const std::string& text) {
    broken_ = true;
    return tessaline::fail(text);
}

Result<void> ImapSession::send_all(std::string_view bytes) {
    if (broken_) return tessaline::fail("The connection to " + host_ + " is closed");
    CURL* curl = static_cast<CURL*>(curl_);
    while (!bytes.empty()) {
        size_t sent = 0;
        // curl_easy_send may take only part of the bytes; the loop drops what was sent and offers
        // the rest.
        CURLcode code = curl_easy_send(curl, bytes.data(), bytes.size(), &sent);
        if (code == CURLE_AGAIN) {
            auto wait_ms = wait_budget();
            if (!wait_ms) return broke(overdue());
            // When the deadline, not the silence allowance, set the wait, a timeout means the
            // whole command ran out of time, and the message says so.
            bool last_wait = *wait_ms < timeout_.count() * 1000LL;
            pollfd wait{socket_, POLLOUT, 0};
            int ready = ::poll(&wait, 1, *wait_ms);
            if (ready == 0) return broke(last_wait ? overdue() : "The server " + host_ + " stopped taking data");
            // An interrupted poll just tries again.
            if (ready < 0 && errno != EINTR) return broke("Waiting for the server failed");
            continue;
        }
        if (code != CURLE_OK) return broke(std::string("Sending to ") + host_ + " failed: " + curl_easy_strerror(code));
        bytes.remove_prefix(sent);
    }
    return {};
}

Result<void> ImapSession::fill() {
    if (broken_) return tessaline::fail("The connection to " + host_ + " is closed");
    CURL* curl = static_cast<CURL*>(curl_);
    // One successful read appends what arrived and returns, so the caller looks for a complete
    // line after each chunk; 64 KiB is the most taken at once.
    char buffer[65536];
    for (;;) {
        size_t got = 0;
        CURLcode code = curl_easy_recv(curl, buffer, sizeof buffer, &got);
        if (code == CURLE_OK) {
            // CURLE_OK with zero bytes means the server closed the connection.
            if (got == 0) return broke("The server " + host_ + " closed the connection");
            in_.append(buffer, got);
            return {};
        }
        if (code == CURLE_AGAIN) {
            auto wait_ms = wait_budget();
            if (!wait_ms) return broke(overdue());
            bool last_wait = *wait_ms < timeout_.count() * 1000LL;
            pollfd wait{socket_, POLLIN, 0};
            int ready = ::poll(&wait, 1, *wait_ms);
            if (ready == 0 && last_wait) return broke(overdue());
            if (ready == 0) return broke("The server " + host_ + " did not answer within " + std::to_string(timeout_.count()) + " seconds");
            if (ready < 0 && errno != EINTR) return broke("Waiting for the server failed");
            continue;
        }
        return broke(std::string("Reading from ") + host_ + " failed: " + curl_easy_strerror(code));
    }
}

std::optional<int> ImapSession::wait_budget() const {
    // With timeout_ at 120 s, 45 s left before the deadline gives 45000 ms and 500 s left gives
    // 120000 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    return static_cast<int>(std::min<long long>(left, timeout_.count() * 1000LL));
}

std::string ImapSession::overdue() const {
    // Reports the whole allowance: a 300 s command timeout plus 320 s for a 10 MiB append gives
    // 620 seconds.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline_ - started_).count();
    return "The server " + host_ + " did not finish its answer to " + command_name_ + " within " + std::to_string(seconds) + " seconds";
}

std::string ImapSession::too_much(std::size_t max_bytes) const {
    return "The server " + host_ + " sent more than " + shown_size(max_bytes) + " in answer to " + command_name_;
}

// "uid fetch 1:* (FLAGS)" is named "UID FETCH" and "noop" is named "NOOP"; the deadline is
// command_timeout_ plus one second per 32 KiB to send.
void ImapSession::start_command(std::string_view text, std::size_t bytes_to_send) {
    std::size_t space = text.find(' ');
    command_name_ = std::string(text.substr(0, space));
    for (char& c : command_name_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (command_name_ == "UID" && space != std::string_view::npos) {
        std::string_view rest = text.substr(space + 1);
        command_name_ += " " + std::string(rest.substr(0, rest.find(' ')));
    }
    started_ = Clock::now();
    deadline_ = started_ + command_timeout_ + std::chrono::seconds(bytes_to_send / kSlowestUplink);
}

Result<std::string> ImapSession::read_line(std::size_t max_bytes, std::size_t limit) {
    std::size_t searched = 0;
    for (;;) {
        std::size_t end = in_.find("\r\n", searched);
        if (end != std::string::npos) {
            // A line whose CRLF has arrived still fails when it is longer than what is left of the
            // answer's budget.
            if (end > max_bytes) return tessaline::fail(broke(too_much(limit)).error());
            std::string line = in_.substr(0, end);
            in_.erase(0, end + 2);
            return line;
        }
        if (in_.size() > kMaxLine) return tessaline::fail(broke("The server " + host_ + " sent an overlong line").error());
        if (in_.size() > max_bytes) return tessaline::fail(broke(too_much(limit)).error());
        // The search restarts one byte before the old end, so a CR at the end of one chunk and its
        // LF at the start of the next still make a line end.
        searched = in_.empty() ? 0 : in_.size() - 1;
        if (auto filled = fill(); !filled) return tessaline::fail(filled.error());
    }
}

Result<ImapReply> ImapSession::read_until_tagged(const std::string& tag, bool stop_at_continuation, const ResponseLimits& limits) {
    ImapReply reply;
    std::size_t used = 0;
    // Stays at 0 once used passes max_bytes instead of wrapping round.
    auto left = [&] { return limits.max_bytes > used ? limits.max_bytes - used : 0; };
    for (;;) {
        auto first = read_line(left(), limits.max_bytes);
        if (!first) return tessaline::fail(first.error());
        std::string line = std::move(*first);
        // The two bytes of the CRLF count against the budget as well.
        used += line.size() + 2;
        ImapUntagged response;
        // A line that ends in {n} is followed by n bytes, then the rest of the response.
        for (;;) {
            std::size_t open = line.rfind('{');
            if (line.empty() || line.back() != '}' || open == std::string::npos) break;
            // "* 3 FETCH (BODY[] {42}" gives the digits "42", and the non-synchronising form
            // "{42+}" gives the same; a malformed count leaves the line as it is.
            std::string_view digits(line.data() + open + 1, line.size() - open - 2);
            if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
            std::size_t size = 0;
            auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
            if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) break;
            // Announced, not yet sent: refused before a byte of it is held.
            if (size > left()) return tessaline::fail(broke(too_much(limits.max_bytes)).error());
            used += size;
            while (in_.size() < size) {
                if (auto filled = fill(); !filled) return tessaline::fail(filled.error());
            }
            // The literal's bytes are lifted out and the next line is appended: "... {42}"
            // followed by ")" becomes "... {42})", and the loop goes round again when that also
            // ends in a literal.
            response.literals.push_back(in_.substr(0, size));
            in_.erase(0, size);
            auto more = read_line(left(), limits.max_bytes);
            if (!more) return tessaline::fail(more.error());
            used += more->size() + 2;
            line += *more;
        }
        if (line.rfind("* ", 0) == 0) {
            // Checked before the push, so at most max_responses untagged responses are ever held.
            if (reply.untagged.size() >= limits.max_responses) {
                return tessaline::fail(broke("The server " + host_ + " sent more than " + std::to_string(limits.max_responses) +
                                             " responses to " + command_name_)
                                           .error());
            }
            response.line = line.substr(2);
            reply.untagged.push_back(std::move(response));
            continue;
        }
        // Without stop_at_continuation a "+" line falls through, fails the tag test and is
        // dropped.
        if (line.rfind("+", 0) == 0 && stop_at_continuation) {
            reply.status = "+";
            reply.text = line.size() > 2 ? line.substr(2) : "";
            return reply;
        }
        // The tag must be followed by a space: once the counter passes 9999, "V10000" exists
        // alongside "V1000", and a line tagged "V10000" must not count as the answer to "V1000".
        if (line.size() > tag.size() && line.compare(0, tag.size(), tag) == 0 && line[tag.size()] == ' ') {
            std::string rest = line.substr(tag.size() + 1);
            std::size_t space = rest.find(' ');
            reply.status = rest.substr(0, space);
            // Upper-cased so that ok() also accepts a server's lower-case "ok".
            for (char& c : reply.status) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            reply.text = space == std::string::npos ? "" : rest.substr(space + 1);
            return reply;
        }
        // Anything else (a stray continuation, another tag) is not ours to answer.
    }
}

std::string ImapSession::next_tag() {
    char tag[16];
    // Gives "V0001", "V0002" and so on; past 9999 the tag has five digits.
    std::snprintf(tag, sizeof tag, "V%04u", ++tag_counter_);
    return tag;
}

Result<ImapReply> ImapSession::command(std::string_view text, const ResponseLimits& limits) {
    std::string tag = next_tag();
    std::string line = tag + " " + std::string(text) + "\r\n";
    // An ordinary command sends nothing extra, so it gets no time added for size.
    start_command(text, 0);
    if (auto sent = send_all(line); !sent) return tessaline::fail(sent.error());
    return read_until_tagged(tag, false, limits);
}

bool ImapSession::has_capability(std::string_view name) const {
    // Padded and upper-cased like capabilities_: "literal+" is looked up as " LITERAL+ ".
    std::string wanted = " " + std::string(name) + " ";
    for (char& c : wanted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return capabilities_.find(wanted) != std::string::npos;
}

namespace {

std::string append_line(const std::string& tag, std::string_view mailbox, std::string_view flags, std::string_view internal_date) {
    // The mailbox is quoted, the flags are wrapped in parentheses, and the internal date is quoted
    // as given, e.g. V0003 APPEND "Sent" (\Seen).
    std::string line = tag + " APPEND " + imap_quote(mailbox);
    if (!flags.empty()) line += " (" + std::string(flags) + ")";
    if (!internal_date.empty()) line += " \"" + std::string(internal_date) + "\"";
    return line;
}

}  // namespace

Result<std::string> ImapSession::append_ahead(std::string_view mailbox, std::string_view flags, std::string_view internal_date,
                                              std::string_view message) {
    if (!has_capability("LITERAL+")) return tessaline::fail("The server " + host_ + " takes no message without asking for it");
    std::string tag = next_tag();
    // The server takes the literal without asking for it: no round trip before the message.
    std::string line = append_line(tag, mailbox, flags, internal_date) + " {" + std::to_string(message.size()) + "+}\r\n";
    start_command("APPEND", message.size());
    if (auto sent = send_all(line); !sent) return tessaline::fail(sent.error());
    if (auto sent = send_all(message); !sent) return tessaline::fail(sent.error());
    if (auto sent = send_all("\r\n"); !sent) return tessaline::fail(sent.error());
    // Nothing is read here. read_until_tagged drops lines with other tags, so answers have to be
    // collected in the order the appends went out: asking for a later tag first would throw away
    // the earlier tagged replies.
    return tag;
}

// An append's answer gets the default limits.
Result<ImapReply> ImapSession::append_answer(const std::string& tag) { return read_until_tagged(tag, false, ResponseLimits{}); }

Result<ImapReply> ImapSession::append(std::string_view mailbox, std::string_view flags, std::string_view internal_date, std::string_view message) {
    if (has_capability("LITERAL+")) {
        auto tag = append_ahead(mailbox, flags, internal_date, message);
        if (!tag) return tessaline::fail(tag.error());
        return append_answer(*tag);
    }
    std::string tag = next_tag();
    std::string line = append_line(tag, mailbox, flags, internal_date);
    start_command("APPEND", message.size());
    const ResponseLimits limits;
    line += " {" + std::to_string(message.size()) + "}\r\n";
    if (auto sent = send_all(line); !sent) return tessaline::fail(sent.error());
    // Stopping at a continuation lets the server either ask for the message with "+" or refuse it
    // at once with a tagged NO or BAD.
    auto go_on = read_until_tagged(tag, true, limits);
    if (!go_on) return go_on;
    if (go_on->status == "OK") {
        // Stored, it says, though it never asked for the message: nothing of it was sent.
        return tessaline::fail(broke("The server " + host_ + " answered OK to an APPEND before it took the message").error());
    }
    if (go_on->status != "+") return go_on;  // refused before the message was sent
    if (auto sent = send_all(message); !sent) return tessaline::fail(sent.error());
    if (auto sent = send_all("\r\n"); !sent) return tessaline::fail(sent.error());
    // The deadline set above already counts the message size, so the wait for the final answer
    // includes the upload time.
    return read_until_tagged(tag, false, limits);
}

std::optional<AppendUid> append_uid(const ImapReply& reply) {
    // "OK [APPENDUID 38505 3955] APPEND completed" gives validity 38505 and uid 3955; a reply that
    // is not OK, or has any other shape, gives nothing.
    if (!reply.ok()) return std::nullopt;
    std::string_view text = reply.text;
    std::size_t at = text.find("[APPENDUID ");
    if (at == std::string_view::npos) return std::nullopt;
    // 11 is the length of "[APPENDUID ".
    text.remove_prefix(at + 11);
    AppendUid found;
    auto [after_validity, e1] = std::from_chars(text.data(), text.data() + text.size(), found.validity);
    if (e1 != std::errc() || after_validity == text.data() + text.size() || *after_validity != ' ') return std::nullopt;
    auto [after_uid, e2] = std::from_chars(after_validity + 1, text.data() + text.size(), found.uid);
    if (e2 != std::errc() || after_uid == text.data() + text.size() || *after_uid != ']') return std::nullopt;
    return found;
}

// a"b\c becomes "a\"b\\c"; CR and LF are dropped, because a quoted string may not hold them.
std::string imap_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '\r' || c == '\n') continue;
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string imap_internal_date(long long unix_seconds, int offset_minutes) {
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The offset is added to the seconds first, so gmtime_r yields the local wall-clock fields; an
    // offset of 90 prints "+0130" and -90 prints "-0130".
    std::time_t local = static_cast<std::time_t>(unix_seconds + static_cast<long long>(offset_minutes) * 60);
    std::tm parts{};
    gmtime_r(&local, &parts);
    int offset = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    char text[40];
    std::snprintf(text, sizeof text, "%02d-%s-%04d %02d:%02d:%02d %c%02d%02d", parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900,
                  parts.tm_hour, parts.tm_min, parts.tm_sec, offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
    return text;
}

std::string to_crlf(std::string_view bytes) {
    std::string out;
    // The extra fortieth is room for about one inserted CR every 40 bytes.
    out.reserve(bytes.size() + bytes.size() / 40);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        // "a\nb" becomes "a\r\nb"; an LF that already follows a CR is left alone, so "a\r\nb"
        // stays as it is.
        if (c == '\n' && (i == 0 || bytes[i - 1] != '\r')) out.push_back('\r');
        if (c == '\r' && (i + 1 >= bytes.size() || bytes[i + 1] != '\n')) {
            out += "\r\n";  // a lone CR is no line end in IMAP either
            continue;
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace vanta::net
