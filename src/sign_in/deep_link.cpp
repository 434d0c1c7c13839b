#include "sign_in/deep_link.hpp"

#include <boost/url/parse.hpp>

#include "common/percent.hpp"
#include "common/utf8.hpp"
#include "platform/diagnostics.hpp"

namespace tessaline::sign_in {

namespace {

// One name or value of a form: `+` is a blank, a malformed escape stays as written.
std::string form_decode(std::string_view text) { return lossy_utf8(percent_decode(text, true)); }

// What a browser's URL parser drops before it reads a link: surrounding blanks and controls, and
// every tab and line break inside.
std::string cleaned(std::string_view link) {
    std::size_t begin = 0, end = link.size();
    while (begin < end && static_cast<unsigned char>(link[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(link[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        char c = link[i];
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

// Browsers accept links with blanks, non-ASCII letters and stray `%` and escape them while they
// parse; the strict parser wants them escaped first. Decoding the query later undoes this.
std::string escaped_for_parsing(std::string_view link) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(link.size() + 16);
    bool in_query_or_fragment = false, in_fragment = false;
    for (std::size_t i = 0; i < link.size(); ++i) {
        auto b = static_cast<unsigned char>(link[i]);
        bool escape = b <= 0x20 || b >= 0x7F || b == '"' || b == '<' || b == '>' || b == '`' || b == '{' || b == '}' || b == '|' ||
                      b == '\\' || b == '^';
        if (b == '%' && !escape_at(link, i)) {
            escape = true;
        }
        if (in_query_or_fragment && (b == '[' || b == ']')) escape = true;
        if (b == '#') {
            if (in_fragment) escape = true;
            in_fragment = true;
            in_query_or_fragment = true;
        }
        if (b == '?') in_query_or_fragment = true;
        if (escape) {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

Json text_or_null(const std::map<std::string, std::string>& query, const char* name) {
    auto it = query.find(name);
    return it == query.end() ? Json(nullptr) : Json(it->second);
}

}  // namespace

std::map<std::string, std::string> decode_query(std::string_view query) {
    std::map<std::string, std::string> pairs;
    std::size_t start = 0;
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
    std::string text = cleaned(link);
    std::size_t hash = text.find('#');
    std::size_t question = text.find('?');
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

    std::string prepared = escaped_for_parsing(cleaned(url));
    auto parsed = boost::urls::parse_uri(prepared);
    if (!parsed) return fail("Invalid deep link URL: " + parsed.error().message());
    auto query = decode_query(parsed->has_query() ? std::string_view(parsed->encoded_query()) : std::string_view());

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
    if (app_param->second != kApplicationName) {
        const std::string message = "Deep link intended for '" + app_param->second + "', not '" + std::string(kApplicationName) + "'";
        platform::diagnostic(message);
        return answer_failure(app_param->second, message);
    }
    platform::diagnostic("Deep link is for this app (" + std::string(kApplicationName) + ")");
    auto code = query.find("code");
    if (code == query.end()) return answer_failure(app_param->second, "No authorization code found in deep link");

    platform::diagnostic("Authorization code received successfully");
    Json payload{{"success", true}, {"code", code->second}, {"app", app_param->second}, {"state", state}};
    (void)app.emit("oauth-callback", payload);
    return payload;
}

Result<commands::Reply> handle_oauth_deep_link(const commands::Invocation& invocation) {
    auto answer = handle_oauth_deep_link(*invocation.app, invocation.text("url"));
    if (!answer) return fail(answer.error());
    return commands::Reply(*answer);
}

}  // namespace tessaline::sign_in
