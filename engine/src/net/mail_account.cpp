#include "net/mail_account.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "net/oauth.hpp"
#include "net/thunderbird.hpp"
#include "run_log.hpp"

namespace vanta::net {
namespace {

constexpr const char* kClientCredentialsMarker = "client_credentials_mode";
constexpr const char* kOffice365ImapScope = "https://outlook.office365.com/.default";
constexpr const char* kTlsHandshakeFailed = "Could not start a TLS connection";

std::string text(const Json& request, const char* key) {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const Json& request, const char* key) {
    auto it = request.find(key);
    if (it == request.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    return it->is_string() && it->get<std::string>() == "true";
}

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

}  // namespace

std::string& office365_authority() {
    static auto* authority = new std::string("https://login.microsoftonline.com");
    return *authority;
}

Result<MailAccount> read_account(const Json& request) {
    MailAccount account;
    account.service_name = text(request, "email_service");
    std::string service = lower(trimmed(account.service_name));
    if (service == "imap") account.service = Service::Imap;
    else if (service == "gmail") account.service = Service::Gmail;
    else if (service == "office365" || service == "outlook") account.service = Service::Office365;
    else if (service == "thunderbird") account.service = Service::Thunderbird;
    else return tessaline::fail("Unknown email service: " + account.service_name);

    std::string server = trimmed(text(request, "server"));
    if (account.service == Service::Thunderbird) {
        account.profile = server;
        return account;
    }

    ImapAccount& imap = account.imap;
    imap.user = trimmed(text(request, "username"));
    imap.password = text(request, "password");
    bool use_ssl = flag(request, "use_ssl");
    if (account.service == Service::Gmail) {
        imap.host = server.empty() ? "imap.gmail.com" : server;
        use_ssl = true;  // the services take no plain connections
    } else if (account.service == Service::Office365) {
        imap.host = server.empty() ? "outlook.office365.com" : server;
        use_ssl = true;
    } else {
        if (server.empty()) return tessaline::fail("No IMAP server was given");
        imap.host = server;
    }
    if (imap.user.empty()) return tessaline::fail("No user name was given");

    std::string port = trimmed(text(request, "port"));
    if (port.empty()) {
        imap.port = use_ssl ? 993 : 143;
    } else {
        int value = 0;
        auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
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
        account.may_fall_back_to_starttls = imap.port != 993;
    }

    std::string token = text(request, "oauth_token");
    if (flag(request, "use_oauth")) {
        if (token == kClientCredentialsMarker) {
            account.client_credentials = true;
            account.tenant_id = trimmed(text(request, "tenant_id"));
            account.client_id = trimmed(text(request, "client_id"));
            account.client_secret = text(request, "client_secret");
        } else if (!token.empty()) {
            imap.bearer = token;
        } else if (imap.password.empty()) {
            return tessaline::fail("No OAuth token was given for " + account.service_name + "; sign in again");
        }
    }
    if (imap.bearer.empty() && imap.password.empty() && !account.client_credentials) {
        return tessaline::fail("No password was given for " + imap.user);
    }
    return account;
}

Result<std::unique_ptr<ImapSession>> connect(const MailAccount& account) {
    ImapAccount imap = account.imap;
    if (account.client_credentials) {
        auto token = client_credentials_token(office365_authority(), account.tenant_id, account.client_id, account.client_secret,
                                              kOffice365ImapScope);
        if (!token) return tessaline::fail(token.error());
        imap.bearer = *token;
    }
    run_log().line("imap: connecting to " + imap.host + ":" + std::to_string(imap.port) + (imap.bearer.empty() ? " (password)" : " (XOAUTH2)"));
    auto session = ImapSession::open(imap);
    if (!session && account.may_fall_back_to_starttls && session.error().rfind(kTlsHandshakeFailed, 0) == 0) {
        run_log().line("imap: no TLS handshake on that port; trying STARTTLS");
        imap.tls = TlsMode::StartTls;
        session = ImapSession::open(imap);
    }
    if (!session) run_log().line("imap: " + session.error());
    return session;
}

CheckOutcome check_credentials(const Json& request) {
    auto account = read_account(request);
    if (!account) return {failure(account.error()), 1};

    if (account->service == Service::Thunderbird) {
        const char* home = std::getenv("HOME");
        auto profile = account->profile.empty() ? find_default_profile(home != nullptr ? home : "") : check_profile(account->profile);
        if (!profile) return {failure(profile.error()), 1};
        return {Json{{"Success", true},
                     {"Message", "Thunderbird profile found: " + profile->name},
                     {"ProfilePath", profile->path.string()},
                     {"ProfileName", profile->name}},
                0};
    }

    auto session = connect(*account);
    if (!session) return {failure(session.error()), 1};
    return {Json{{"Success", true},
                 {"Message", "Signed in to " + account->imap.host + " as " + account->imap.user},
                 {"Server", account->imap.host},
                 {"Port", account->imap.port}},
            0};
}

}  // namespace vanta::net
