/*
 * Builds the browser authorisation address and sends the OAuth token requests: the code exchange,
 * the refresh and the Office 365 client-credentials grant. exchange_code and refresh_token first
 * check the endpoint through refuse_endpoint, then post a form with post_form and shape the answer
 * with token_reply. client_credentials_token builds its endpoint from the authority and the tenant
 * and hands back only the access token.
 */
#include "net/oauth.hpp"

#include <curl/curl.h>
#include <sys/random.h>

#include <cctype>
#include <memory>
#include <optional>

#include "net/token_endpoint.hpp"

namespace vanta::net {
namespace {

std::string text(const Json& request, const char* key) {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// getrandom may return fewer bytes than asked, so the loop repeats until every byte is filled.
// Each byte then becomes two hex digits, so 16 bytes give 32 characters.
std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    std::size_t got = 0;
    while (got < bytes) {
        ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

// A token request that names no endpoint, or one we will not send secrets to, never leaves.
std::optional<Json> refuse_endpoint(const std::string& endpoint) {
    // A value is the reply to hand back; nullopt means the endpoint may be used.
    if (endpoint.empty()) return token_error("invalid_request", "The request has no token_endpoint");
    if (auto checked = check_endpoint_url(endpoint); !checked) return token_error("invalid_request", checked.error());
    return std::nullopt;
}

void add_if_set(FormFields& fields, const char* name, const std::string& value) {
    // Empty values are left out of the form instead of being sent as empty fields.
    if (!value.empty()) fields.emplace_back(name, value);
}

}  // namespace

Json oauth2_auth_url(const Json& request) {
    std::string endpoint = text(request, "authorization_endpoint");
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    // curl_url_set parses the address, so text that is not a URL fails here, before any state is
    // made.
    if (endpoint.empty() || !url || curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), 0) != CURLUE_OK) {
        return Json{{"Success", false}, {"Error", "The authorization_endpoint is not a web address"}};
    }
    char* scheme = nullptr;
    bool https = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && std::string(scheme) == "https";
    curl_free(scheme);
    if (!https) return Json{{"Success", false}, {"Error", "The authorization_endpoint must be an https address"}};

    // The state goes back in the reply so that the caller can compare it with the one on the
    // redirect.
    std::string state = random_hex(16);
    // The client secret stays out of the address: it would end up in the browser's history.
    const std::pair<const char*, std::string> params[] = {
        {"client_id", text(request, "client_id")},
        {"response_type", "code"},
        {"redirect_uri", text(request, "redirect_uri")},
        {"scope", text(request, "scope")},
        {"state", state},
        {"access_type", "offline"},
        {"prompt", "consent"},
    };
    for (const auto& [name, value] : params) {
        std::string pair = std::string(name) + "=" + value;
        // Each pair is appended with URL encoding; an empty value is still sent, as "client_id=".
        curl_url_set(url.get(), CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE);
    }
    char* full = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) {
        return Json{{"Success", false}, {"Error", "Could not build the authorisation address"}};
    }
    Json reply{{"Success", true}, {"AuthUrl", std::string(full)}, {"State", state}, {"Service", text(request, "service")}};
    curl_free(full);
    return reply;
}

Json exchange_code(const Json& request) {
    std::string endpoint = text(request, "token_endpoint");
    if (auto refused = refuse_endpoint(endpoint)) return *refused;
    // Only the code is required; the redirect_uri, client and code_verifier fields are added when
    // present.
    if (text(request, "code").empty()) return token_error("invalid_request", "The request has no authorisation code");
    FormFields fields{{"grant_type", "authorization_code"}, {"code", text(request, "code")}};
    add_if_set(fields, "redirect_uri", text(request, "redirect_uri"));
    add_if_set(fields, "client_id", text(request, "client_id"));
    add_if_set(fields, "client_secret", text(request, "client_secret"));
    add_if_set(fields, "code_verifier", text(request, "code_verifier"));
    return token_reply(post_form(endpoint, fields), false);
}

Json refresh_token(const Json& request) {
    std::string endpoint = text(request, "token_endpoint");
    if (auto refused = refuse_endpoint(endpoint)) return *refused;
    if (text(request, "refresh_token").empty()) return token_error("invalid_request", "The request has no refresh token");
    FormFields fields{{"grant_type", "refresh_token"}, {"refresh_token", text(request, "refresh_token")}};
    add_if_set(fields, "client_id", text(request, "client_id"));
    add_if_set(fields, "client_secret", text(request, "client_secret"));
    return token_reply(post_form(endpoint, fields), true);
}

Result<std::string> client_credentials_token(const std::string& authority, const std::string& tenant, const std::string& client_id,
                                             const std::string& client_secret, const std::string& scope) {
    if (tenant.empty()) return tessaline::fail("The Tenant ID is missing");
    // Only letters, digits, '-' and '.' may appear, since the tenant goes into the address path. A
    // directory GUID or a domain passes, while "a/b" or "a?b" fails.
    for (char c : tenant) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) {
            return tessaline::fail("The Tenant ID \"" + tenant + "\" is not a directory id or domain");
        }
    }
    if (client_id.empty() || client_secret.empty()) return tessaline::fail("The Client ID and Client Secret are needed");
    std::string endpoint = authority + "/" + tenant + "/oauth2/v2.0/token";
    Json reply = token_reply(
        post_form(endpoint, {{"grant_type", "client_credentials"}, {"client_id", client_id}, {"client_secret", client_secret}, {"scope", scope}}),
        false);
    // The access token is read only from a successful reply; a refusal carries token_reply's
    // lowercase "message", or "no token" when it has none.
    if (reply.value("Success", false)) return reply["access_token"].get<std::string>();
    return tessaline::fail("The app sign-in was refused: " + reply.value("message", std::string("no token")));
}

}  // namespace vanta::net
