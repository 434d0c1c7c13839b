/*
 * Sends form-encoded POSTs to an OAuth token endpoint with libcurl and turns the answer into the
 * engine's JSON reply. post_form first checks the URL's scheme and host through split_url, then
 * encodes the fields and collects the answer body up to 1 MiB. token_reply parses that body and
 * returns one of three things: a reply built by token_error, the endpoint's own error passed
 * through, or a success reply. curl's process-wide setup runs once through global_init, before any
 * handle is made.
 */
#include "net/token_endpoint.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "common/json_parse.hpp"

namespace vanta::net {
namespace {

constexpr std::size_t kMaxBody = 1 << 20;

// call_once makes concurrent first callers share a single curl_global_init; its return value is
// not checked.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
    std::string scheme;
    std::string host;
};

// A part that curl cannot extract stays an empty string, which check_endpoint_url then rejects.
Result<UrlParts> split_url(const std::string& url) {
    global_init();
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return tessaline::fail("The token endpoint \"" + url + "\" is not a web address");
    }
    UrlParts parts;
    char* value = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &value, 0) == CURLUE_OK) parts.scheme = value;
    curl_free(value);
    value = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_HOST, &value, 0) == CURLUE_OK) parts.host = value;
    curl_free(value);
    return parts;
}

// curl passes size*count bytes per call; returning any other count makes curl abort, and post_form
// reports that as an oversized answer. The cap applies to the running total, not to each chunk.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    std::size_t bytes = size * count;
    if (body->size() + bytes > kMaxBody) return 0;  // makes curl stop with a write error
    body->append(data, bytes);
    return bytes;
}

// Percent-encodes every name and value and joins them with '&' in the given order; duplicate names
// are kept.
std::string form_encode(CURL* curl, const FormFields& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) body.push_back('&');
        char* key = curl_easy_escape(curl, name.c_str(), static_cast<int>(name.size()));
        char* text = curl_easy_escape(curl, value.c_str(), static_cast<int>(value.size()));
        body += key;
        body.push_back('=');
        body += text;
        curl_free(key);
        curl_free(text);
    }
    return body;
}

// A missing or non-string member gives an empty string, so callers treat the wrong type the same
// as absence.
std::string text_member(const Json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<void> check_endpoint_url(const std::string& url) {
    auto parts = split_url(url);
    if (!parts) return tessaline::fail(parts.error());
    if (parts->scheme == "https") return {};
    // The IPv6 loopback is accepted with and without brackets, since the host part may come either
    // way.
    bool loopback = parts->host == "127.0.0.1" || parts->host == "localhost" || parts->host == "[::1]" || parts->host == "::1";
    if (parts->scheme == "http" && loopback) return {};
    return tessaline::fail("The token endpoint must be an https address");
}

Result<HttpAnswer> post_form(const std::string& url, const FormFields& fields) {
    if (auto checked = check_endpoint_url(url); !checked) return tessaline::fail(checked.error());
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return tessaline::fail("Could not set up a network connection");
    std::string body = form_encode(curl.get(), fields);
    HttpAnswer answer;
    char errors[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Limits the transfer to http and https, and NOSIGNAL keeps curl's timeouts from relying on
    // signals.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    // curl keeps a pointer to body rather than a copy, so body must stay alive until perform
    // returns, which it does here.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "vantaEngine");
    CURLcode code = curl_easy_perform(h);
    curl_slist_free_all(headers);
    if (code == CURLE_WRITE_ERROR) return tessaline::fail("The token endpoint's answer is too large");
    if (code != CURLE_OK) return tessaline::fail(*errors != '\0' ? std::string(errors) : std::string(curl_easy_strerror(code)));
    // The status is read only after a transfer that worked; error statuses still return the body,
    // which token_reply reads.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

// With description "expired" and error "invalid_grant" the message is "invalid_grant: expired"; an
// empty description leaves just the error.
Json token_error(const std::string& error, const std::string& description) {
    return Json{{"Success", false},
                {"error", error},
                {"error_description", description},
                {"message", description.empty() ? error : error + ": " + description}};
}

// Checks in order: transport failure, JSON nested too deep, no JSON object, an "error" member, a
// non-2xx status or missing access token, and finally success.
Json token_reply(const Result<HttpAnswer>& answer, bool refresh) {
    if (!answer) return token_error("Could not reach the token endpoint", answer.error());
    auto parsed = tessaline::parse_json(answer->body);
    if (!parsed && parsed.error() == tessaline::kJsonTooDeep) {
        return token_error("invalid_response", "The token endpoint answered HTTP " + std::to_string(answer->status) + " with " +
                                                   tessaline::kJsonTooDeep);
    }
    Json body = parsed ? std::move(*parsed) : Json();
    if (!body.is_object()) {
        return token_error("invalid_response", "The token endpoint answered HTTP " + std::to_string(answer->status) + " without JSON");
    }
    // An "error" member wins even with a 2xx status. The whole body passes through with Success
    // false, a missing or non-string error becomes for example "HTTP 400", and the message prefers
    // the description.
    if (body.contains("error")) {
        std::string error = text_member(body, "error");
        std::string description = text_member(body, "error_description");
        Json reply = body;
        reply["Success"] = false;
        if (error.empty()) reply["error"] = "HTTP " + std::to_string(answer->status);
        reply["message"] = description.empty() ? reply["error"].get<std::string>() : description;
        return reply;
    }
    std::string access = text_member(body, "access_token");
    if (answer->status < 200 || answer->status > 299 || access.empty()) {
        return token_error("invalid_response", "The token endpoint answered HTTP " + std::to_string(answer->status) + " without an access token");
    }
    Json reply = body;
    reply["Success"] = true;
    if (refresh) {
        // The page reads either spelling.
        reply["AccessToken"] = access;
        // refresh_token is copied only as a string, while expires_in is copied whatever its type.
        if (auto it = body.find("refresh_token"); it != body.end() && it->is_string()) reply["RefreshToken"] = *it;
        if (auto it = body.find("expires_in"); it != body.end()) reply["ExpiresIn"] = *it;
    }
    return reply;
}

}  // namespace vanta::net
