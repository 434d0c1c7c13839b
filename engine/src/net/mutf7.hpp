#pragma once
// IMAP mailbox names travel in modified UTF-7: printable ASCII as itself, "&" as "&-", anything
// else as "&" + base64 (with "," for "/") of its UTF-16 + "-".
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vanta::net {

std::string mutf7_encode(std::string_view utf8);
// Fails on a malformed name; the server's own spelling is then kept as it came.
tessaline::Result<std::string> mutf7_decode(std::string_view mutf7);

}  // namespace vanta::net
