/*
 * Turns a validate-credentials or send request into a MailAccount, opens an IMAP session for it,
 * and answers the credentials check. read_account works out the service, the host, the port, the
 * TLS mode and the kind of sign-in: a password, a bearer token or Office 365 app credentials.
 * connect fetches an app token first when one is needed, opens the session and may retry once with
 * STARTTLS. check_credentials runs the two in turn, or looks up a Thunderbird profile instead.
 * office365_authority holds the token host that connect reads for each app token.
 */
#include "net/mail_account.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "net/oauth.hpp"
#include "net/thunderbird.hpp"
#include "run/run_log.hpp"

namespace vanta::net {
namespace {

// The oauth_token value that marks an app sign-in rather than carrying a real token.
constexpr const char* kClientCredentialsMarker = "client_credentials_mode";
constexpr const char* kOffice365ImapScope = "https://outlook.office365.com/.default";
// connect tests whether the session's error starts with this text to decide on the STARTTLS retry.
constexpr const char* kTlsHandshakeFailed = "Could not start a TLS connection";

// A key that is absent or holds a non-string (a number, a bool) gives "".
std::string text(const Json& request, const char* key) {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only JSON true or the exact string "true" count; "True", "1" or a missing key give false.
bool flag(const Json& request, const char* key) {
    auto it = request.find(key);
    if (it == request.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    return it->is_string() && it->get<std::string>() == "true";
}

// Blanks go from both ends: "  a b " gives "a b", and an all-blank value gives "".
std::string trimmed(std::string value) {
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
    std::size_t start = 0;
    while (start < value.size() && std::isspace(static_cast<unsigned char>(value[start]))) ++start;
    return value.substr(start);
}

std::string lower(std::string value) {
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return value;
}

Json failure(const std::string& text) { return Json{{"Success", false}, {"Error", text}, {"Message", text}}; }

bool is_loopback(const std::string& host) { return host == "127.0.0.1" || host == "::1" || host == "[::1]" || host == "localhost"; }

// VANTA_OFFICE365_AUTHORITY points the app sign-in at a token endpoint on this machine (the tests'
// own); an address anywhere else is ignored, so the variable cannot send a secret away.
std::string authority_from_environment() {
    const char* value = std::getenv("VANTA_OFFICE365_AUTHORITY");
    if (value == nullptr) return "";
    std::string address = value;
    for (const char* prefix : {"http://127.0.0.1:", "http://[::1]:", "http://localhost:"}) {
        if (address.rfind(prefix, 0) == 0 && address.find_first_of("/?#@", std::string_view(prefix).size()) == std::string::npos) {
            return address;
        }
    }
    return "";
}

}  // namespace

// One process-wide string, set on the first call from the environment or the public sign-in host.
// Callers get a reference and may assign to it, and connect reads it each time it fetches an app
// token.
std::string& office365_authority() {
    static auto* authority = [] {
        std::string local = authority_from_environment();
        return new std::string(local.empty() ? "https://login.microsoftonline.com" : local);
    }();
    return *authority;
}

Result<MailAccount> read_account(const Json& request) {
    MailAccount account;
    account.service_name = text(request, "email_service");
    // The service is matched ignoring case and surrounding blanks, so " Outlook " picks Office365;
    // service_name keeps the raw text for error messages.
    std::string service = lower(trimmed(account.service_name));
    if (service == "imap") account.service = Service::Imap;
    else if (service == "gmail") account.service = Service::Gmail;
    else if (service == "office365" || service == "outlook") account.service = Service::Office365;
    else if (service == "thunderbird") account.service = Service::Thunderbird;
    else return tessaline::fail("Unknown email service: " + account.service_name);

    std::string server = trimmed(text(request, "server"));
    // For Thunderbird the server field holds a profile path; none of the user, port or password
    // checks below apply.
    if (account.service == Service::Thunderbird) {
        account.profile = server;
        return account;
    }

    ImapAccount& imap = account.imap;
    imap.user = trimmed(text(request, "username"));
    // Unlike the user name, the password is not trimmed: blanks count as part of it.
    imap.password = text(request, "password");
    bool use_ssl = flag(request, "use_ssl");
    // The services take no plain connections; only a server on this machine may be spoken to
    // without TLS, as the request says.
    if (account.service == Service::Gmail) {
        imap.host = server.empty() ? "imap.gmail.com" : server;
        use_ssl = use_ssl || !is_loopback(imap.host);
    } else if (account.service == Service::Office365) {
        imap.host = server.empty() ? "outlook.office365.com" : server;
        use_ssl = use_ssl || !is_loopback(imap.host);
    } else {
        // Plain IMAP has no default host, unlike Gmail and Office 365.
        if (server.empty()) return tessaline::fail("No IMAP server was given");
        imap.host = server;
    }
    if (imap.user.empty()) return tessaline::fail("No user name was given");

    std::string port = trimmed(text(request, "port"));
    if (port.empty()) {
        // With no port given, the TLS choice picks it: 993 with TLS, 143 without.
        imap.port = use_ssl ? 993 : 143;
    } else {
        int value = 0;
        auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        // A sign, a trailing character or a value out of range fails. "993x" stops short of the
        // end, "-5" parses but is below 1, and "+5" does not parse.
        if (error != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
            return tessaline::fail("The port \"" + port + "\" is not a number from 1 to 65535");
        }
        imap.port = value;
    }
    if (!use_ssl) {
        imap.tls = TlsMode::None;
    } else if (imap.port == 143 || imap.port == 1143) {
        imap.tls = TlsMode::StartTls;  // the plain IMAP ports: TLS comes by STARTTLS, and is required
    } else {
        imap.tls = TlsMode::Implicit;
        // Only ports other than 993 get the fallback: 993 always means implicit TLS, while 1993,
        // say, may turn out to want STARTTLS.
        account.may_fall_back_to_starttls = imap.port != 993;
    }

    std::string token = text(request, "oauth_token");
    std::string tenant_id = trimmed(text(request, "tenant_id"));
    std::string client_id = trimmed(text(request, "client_id"));
    std::string client_secret = text(request, "client_secret");
    // An Office 365 enterprise app: the check comes with the app's tenant, id and secret and
    // neither a password nor a token; the send after it carries the marker token as well.
    bool app_sign_in = account.service == Service::Office365 &&
                       (token == kClientCredentialsMarker ||
                        (token.empty() && imap.password.empty() && !tenant_id.empty() && !client_id.empty() && !client_secret.empty()));
    // The app sign-in is chosen either by the marker token or by tenant, id and secret given with
    // neither a password nor a token.
    if (app_sign_in) {
        // Reached only through the marker token with a field missing, since the second way already
        // requires all three.
        if (tenant_id.empty() || client_id.empty() || client_secret.empty()) {
            return tessaline::fail("The Enterprise App sign-in needs the Tenant ID, Client ID and Client Secret; sign in again");
        }
        account.client_credentials = true;
        account.tenant_id = tenant_id;
        account.client_id = client_id;
        account.client_secret = client_secret;
    } else if (flag(request, "use_oauth")) {
        // Under use_oauth the marker token on Gmail or plain IMAP is refused; without use_oauth it
        // is ignored and a password is still required.
        if (token == kClientCredentialsMarker) {
            return tessaline::fail("The app sign-in is only for Office 365");
        } else if (!token.empty()) {
            imap.bearer = token;
        } else if (imap.password.empty()) {
            return tessaline::fail("No OAuth token was given for " + account.service_name + "; sign in again");
        }
    }
    // At least one way to sign in must remain: a bearer token, a password or app credentials.
    if (imap.bearer.empty() && imap.password.empty() && !account.client_credentials) {
        return tessaline::fail("No password was given for " + imap.user);
    }
    return account;
}

Result<std::unique_ptr<ImapSession>> connect(const MailAccount& account, bool* sign_in_refused) {
    // A copy, so the fetched token and a STARTTLS retry never change the caller's account.
    ImapAccount imap = account.imap;
    if (account.client_credentials) {
        auto token = client_credentials_token(office365_authority(), account.tenant_id, account.client_id, account.client_secret,
                                              kOffice365ImapScope);
        if (!token) return tessaline::fail(token.error());
        imap.bearer = *token;
    }
    run_log().line("imap: connecting to " + imap.host + ":" + std::to_string(imap.port) + (imap.bearer.empty() ? " (password)" : " (XOAUTH2)"));
    auto session = ImapSession::open(imap, sign_in_refused);
    // One retry only, and only when the port was a guess and the error begins with the handshake
    // text; sign_in_refused is passed again so the retry can set it.
    if (!session && account.may_fall_back_to_starttls && session.error().rfind(kTlsHandshakeFailed, 0) == 0) {
        run_log().line("imap: no TLS handshake on that port; trying STARTTLS");
        imap.tls = TlsMode::StartTls;
        session = ImapSession::open(imap, sign_in_refused);
    }
    // A failure is logged here and still returned unchanged to the caller.
    if (!session) run_log().line("imap: " + session.error());
    return session;
}

// The exit code is 1 for every failure and 0 for success, whether for a profile or an IMAP
// sign-in.
CheckOutcome check_credentials(const Json& request) {
    auto account = read_account(request);
    if (!account) return {failure(account.error()), 1};

    if (account->service == Service::Thunderbird) {
        const char* home = std::getenv("HOME");
        // With HOME unset, find_default_profile is given an empty path.
        auto profile = account->profile.empty() ? find_default_profile(home != nullptr ? home : "") : check_profile(account->profile);
        if (!profile) return {failure(profile.error()), 1};
        return {Json{{"Success", true},
                     {"Message", "Thunderbird profile found: " + profile->name},
                     {"ProfilePath", profile->path.string()},
                     {"ProfileName", profile->name}},
                0};
    }

    // No sign_in_refused pointer is needed here; the session only proves the sign-in and is
    // destroyed on return.
    auto session = connect(*account);
    if (!session) return {failure(session.error()), 1};
    return {Json{{"Success", true},
                 {"Message", "Signed in to " + account->imap.host + " as " + account->imap.user},
                 {"Server", account->imap.host},
                 {"Port", account->imap.port}},
            0};
}

}  // namespace vanta::net
