/*
 * Builds the sign-in settings object the page reads, from an optional JSON file whose path comes
 * from an environment override or the XDG configuration folder. A missing file gives the same
 * result as an empty object. Parsing checks the callback host and the site address, derives one
 * redirect address from the host, fills each built-in service from the file or its defaults, and
 * keeps only text IMAP host entries.
 */
#include "sign_in/provider_settings.hpp"

#include <fstream>
#include <sstream>

#include "common/json_parse.hpp"
#include "platform/paths.hpp"

namespace tessaline::sign_in {

namespace {

// Appended to the callback host to form the shared redirect address.
constexpr const char* kCallbackPath = "/auth/app/callback.php";

struct ServiceDefaults {
    const char* name;
    const char* authorization_endpoint;
    const char* token_endpoint;
    const char* scope;
};

// IMAP to Office 365 needs the mailbox scope of outlook.office.com, not Graph permissions.
const ServiceDefaults kServices[] = {
    {"gmail", "https://accounts.google.com/o/oauth2/auth", "https://oauth2.googleapis.com/token", "openid profile email https://mail.google.com/"},
    {"office365", "https://login.microsoftonline.com/common/oauth2/v2.0/authorize", "https://login.microsoftonline.com/common/oauth2/v2.0/token",
     "openid profile email offline_access https://outlook.office.com/IMAP.AccessAsUser.All"},
};

// A non-object, an absent key, a non-string or an empty string all give the fallback, so an empty
// text in the file never hides a default.
std::string text_member(const Json& object, const char* key, const std::string& fallback = {}) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return fallback;
    std::string value = it->get<std::string>();
    return value.empty() ? fallback : value;
}

// Binary mode hands the bytes to the JSON parser as written; only a file that cannot be opened
// gives nothing.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::optional<std::filesystem::path> provider_settings_path() {
    // An empty override counts as unset.
    if (auto file = platform::env("TESSALINE_PROVIDERS_FILE"); file && !file->empty()) return *file;
    std::filesystem::path base;
    if (auto config = platform::env("XDG_CONFIG_HOME"); config && !config->empty()) {
        base = *config;
    } else if (auto home = platform::home_dir()) {
        base = *home / ".config";
    } else {
        return std::nullopt;
    }
    return base / "tessaline" / "providers.json";
}

Result<Json> parse_provider_settings(const std::optional<std::string>& text, const std::string& source) {
    Json file = Json::object();
    if (text) {
        // Bad JSON and a non-object top level get one message, which names only the source and
        // never the content.
        file = parse_json_or_discarded(*text);
        if (file.is_discarded() || !file.is_object()) {
            return fail("The provider settings in " + source + " are not a JSON object");
        }
    }
    // A bare host name; anything after it (a path, a scheme) would move the callback elsewhere.
    std::string host = text_member(file, "callbackHost");
    // A slash, ?, #, @, blank or backslash is refused; an empty host passes and leaves the
    // redirect address empty.
    if (host.find_first_of("/?#@ \\") != std::string::npos) {
        return fail("The callback host in " + source + " must be a host name only");
    }
    // The maker's web site, the root of every help, privacy and guide link; without it the page
    // shows none of them and opens nothing on close.
    std::string site = text_member(file, "siteUrl");
    while (!site.empty() && site.back() == '/') site.pop_back();
    const bool web = site.rfind("https://", 0) == 0 || site.rfind("http://", 0) == 0;
    if (!site.empty() && (!web || site.find_first_of(" \"'<>\\?#") != std::string::npos || site.find("://") + 3 == site.size())) {
        return fail("The site address in " + source + " must be an http or https address without a query");
    }
    Json out = Json::object();
    out["callbackHost"] = host;
    out["siteUrl"] = site;
    // Empty when there is no host, which leaves a service unconfigured unless its own entry gives
    // a redirectUri.
    std::string redirect = host.empty() ? std::string() : "https://" + host + kCallbackPath;
    out["redirectUri"] = redirect;
    for (const auto& service : kServices) {
        // A service absent from the file reads as null, so text_member gives each of its members
        // the default.
        const Json& given = file.is_object() && file.contains(service.name) ? file[service.name] : Json();
        Json entry = Json::object();
        entry["clientId"] = text_member(given, "clientId");
        entry["clientSecret"] = text_member(given, "clientSecret");
        entry["authorizationEndpoint"] = text_member(given, "authorizationEndpoint", service.authorization_endpoint);
        entry["tokenEndpoint"] = text_member(given, "tokenEndpoint", service.token_endpoint);
        entry["scope"] = text_member(given, "scope", service.scope);
        entry["redirectUri"] = text_member(given, "redirectUri", redirect);
        entry["appName"] = "tessaline";
        entry["configured"] = !entry["clientId"].get<std::string>().empty() && !entry["clientSecret"].get<std::string>().empty() &&
                              !entry["redirectUri"].get<std::string>().empty();
        out[service.name] = std::move(entry);
    }
    Json hosts = Json::object();
    // Non-string and empty values are dropped without a message.
    if (file.contains("imapHosts") && file["imapHosts"].is_object()) {
        for (const auto& [label, value] : file["imapHosts"].items()) {
            if (value.is_string() && !value.get<std::string>().empty()) hosts[label] = value;
        }
    }
    out["imapHosts"] = std::move(hosts);
    return out;
}

Result<commands::Reply> get_provider_settings(const commands::Invocation&) {
    auto path = provider_settings_path();
    std::optional<std::string> text;
    std::string source = "the configuration folder";
    if (path) {
        source = path->string();
        std::error_code ec;
        // A failed existence check counts as no file and gives the defaults; only a file that
        // exists but cannot be opened is an error.
        if (std::filesystem::exists(*path, ec)) {
            text = read_text_file(*path);
            if (!text) return fail("The provider settings in " + source + " could not be read");
        }
    }
    auto settings = parse_provider_settings(text, source);
    if (!settings) return fail(settings.error());
    // the page names the file a user has to edit when a sign-in is not set up
    if (path) (*settings)["settingsFile"] = path->string();
    return commands::Reply(*settings);
}

}  // namespace tessaline::sign_in
