#include "shell/open_url.hpp"

namespace tessaline::shell {

bool is_openable_address(std::string_view url) {
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string scheme;
    for (char c : url.substr(0, colon)) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!letter && !(other && !scheme.empty())) return false;
        scheme += static_cast<char>(letter && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

runtime::Task<Result<commands::Reply>> open_url(commands::Invocation invocation) {
    const std::string& url = invocation.text("url");
    if (!is_openable_address(url)) {
        co_return fail("Failed to open URL: only web, mail and phone addresses are opened");
    }
    auto opened = invocation.app->open_url(url);
    if (!opened) co_return fail("Failed to open URL: " + opened.error());
    co_return commands::Reply::null();
}

}  // namespace tessaline::shell
