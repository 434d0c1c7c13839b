/*
 * Turns a sign-in callback link into an oauth-callback event for the page and a reply. The link is
 * logged with every code value removed, then parsed as an absolute URL, and its query is decoded
 * as a form. Checks run in order: an error pair, then the app parameter and its match, then a
 * code. Every failure after parsing also reaches the page as an event carrying the state.
 */
#include "sign_in/deep_link.hpp"

#include "common/percent.hpp"
#include "common/utf8.hpp"
#include "platform/diagnostics.hpp"
#include "sign_in/url_standard.hpp"

namespace tessaline::sign_in {

namespace {

// One name or value of a form: `+` is a blank, a malformed escape stays as written.
std::string form_decode(std::string_view text) { return lossy_utf8(percent_decode(text, true)); }

// A missing pair becomes JSON null, so the page can tell it apart from an empty value.
Json text_or_null(const std::map<std::string, std::string>& query, const char* name) {
    auto it = query.find(name);
    return it == query.end() ? Json(nullptr) : Json(it->second);
}

}  // namespace

std::map<std::string, std::string> decode_query(std::string_view query) {
    std::map<std::string, std::string> pairs;
    std::size_t start = 0;
    // The <= lets the segment after a final & be read; empty pairs are skipped, so "a=1&&b" gives
    // a as 1 and b as empty text.
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view pair = query.substr(start, amp - start);
        if (!pair.empty()) {
            std::size_t eq = pair.find('=');
            std::string name = form_decode(pair.substr(0, eq));
            std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
            pairs[std::move(name)] = std::move(value);
        }
        start = amp + 1;
    }
    return pairs;
}

std::string redact_deep_link(std::string_view link) {
    std::string text = without_blanks_and_breaks(link);
    std::size_t hash = text.find('#');
    std::size_t question = text.find('?');
    // A ? after the # belongs to the fragment, so only a ? before it starts a query.
    if (question != std::string::npos && question > hash) question = std::string::npos;
    // A code sent in the fragment is as secret as one in the query.
    auto redact_pairs = [](std::string_view pairs) {
        std::string out;
        std::size_t start = 0;
        while (start <= pairs.size()) {
            std::size_t amp = pairs.find('&', start);
            if (amp == std::string_view::npos) amp = pairs.size();
            std::string_view pair = pairs.substr(start, amp - start);
            std::size_t eq = pair.find('=');
            // The name is decoded before comparing, so an escaped spelling is caught too; only the
            // value goes, e.g. "code=abc&state=x" becomes "code=&state=x".
            if (eq != std::string_view::npos && form_decode(pair.substr(0, eq)) == "code") {
                out.append(pair.substr(0, eq + 1));
            } else {
                out.append(pair);
            }
            if (amp < pairs.size()) out += '&';
            start = amp + 1;
        }
        return out;
    };
    std::string_view view(text);
    std::size_t head_end = std::min(question, hash);
    // Neither ? nor # is present, so no pair can hold a code and the cleaned text goes out whole.
    if (head_end == std::string::npos) return text;
    std::string out(view.substr(0, head_end));
    if (question != std::string::npos) {
        std::size_t query_end = hash == std::string::npos ? text.size() : hash;
        out += '?';
        out += redact_pairs(view.substr(question + 1, query_end - question - 1));
    }
    if (hash != std::string::npos) {
        out += '#';
        out += redact_pairs(view.substr(hash + 1));
    }
    return out;
}

Result<Json> handle_oauth_deep_link(framework::AppHandle& app, std::string url) {
    platform::diagnostic("Received deep link: " + redact_deep_link(url));

    // Parsed as the browser that hands the link over parses it: what it refuses is refused here.
    auto parsed = parse_absolute_url(url);
    if (!parsed) return fail("Invalid deep link URL: " + parsed.error());
    // A link without a query decodes to an empty map, which then fails on the missing app
    // parameter.
    auto query = decode_query(parsed->query.value_or(std::string()));

    // Read once, so every event, success or failure, echoes the state the link carried.
    const Json state = text_or_null(query, "state");
    // The page's waiting sign-in learns of every failure from the event, so it need not time out.
    auto send_failure = [&](Json app_value, const std::string& error) {
        Json payload{{"error", error}, {"code", nullptr}, {"state", state}, {"app", std::move(app_value)}};
        (void)app.emit("oauth-callback", payload);
    };
    auto answer_failure = [&](Json app_value, const std::string& error) -> Result<Json> {
        send_failure(std::move(app_value), error);
        return fail(error);
    };

    // A provider error is checked first: the page gets its bare text and the app if there is one,
    // while the caller gets a prefixed text.
    if (auto error = query.find("error"); error != query.end()) {
        send_failure(text_or_null(query, "app"), error->second);
        return fail("OAuth error: " + error->second);
    }
    auto app_param = query.find("app");
    if (app_param == query.end()) {
        const std::string message = "No app parameter in deep link";
        platform::diagnostic(message);
        return answer_failure(nullptr, message);
    }
    // Exact match only; the message names both values.
    if (app_param->second != kApplicationName) {
        const std::string message = "Deep link intended for '" + app_param->second + "', not '" + std::string(kApplicationName) + "'";
        platform::diagnostic(message);
        return answer_failure(app_param->second, message);
    }
    platform::diagnostic("Deep link is for this app (" + std::string(kApplicationName) + ")");
    auto code = query.find("code");
    if (code == query.end()) return answer_failure(app_param->second, "No authorization code found in deep link");

    platform::diagnostic("Authorization code received successfully");
    // The same payload is emitted and returned, so the event listener and the command caller see
    // one object.
    Json payload{{"success", true}, {"code", code->second}, {"app", app_param->second}, {"state", state}};
    (void)app.emit("oauth-callback", payload);
    return payload;
}

// Unwraps the shared handler's answer into a reply, keeping its failure text.
Result<commands::Reply> handle_oauth_deep_link(const commands::Invocation& invocation) {
    auto answer = handle_oauth_deep_link(*invocation.app, invocation.text("url"));
    if (!answer) return fail(answer.error());
    return commands::Reply(*answer);
}

}  // namespace tessaline::sign_in
