/*
 * Opens a page-supplied address with the system's handler after two refusing checks; every failure
 * text starts with the same prefix, followed by its cause.
 */
#include "shell/open_url.hpp"

#include "framework/openable_address.hpp"

namespace tessaline::shell {

runtime::Task<Result<commands::Reply>> open_url(commands::Invocation invocation) {
    const std::string& url = invocation.text("url");
    if (framework::has_control_character(url)) {
        co_return fail("Failed to open URL: the address holds a control character");
    }
    if (!framework::is_openable_address(url)) {
        co_return fail("Failed to open URL: only web, mail and phone addresses are opened");
    }
    auto opened = invocation.app->open_url(url);
    // The host's own error text follows the prefix unchanged.
    if (!opened) co_return fail("Failed to open URL: " + opened.error());
    co_return commands::Reply::null();
}

}  // namespace tessaline::shell
