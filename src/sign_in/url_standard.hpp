#pragma once
// Absolute URLs read as browsers read them (the WHATWG URL Standard's basic parser without a
// base): the links a browser hands over are the ones it accepted, so the host accepts and refuses
// the same texts. Only what the host reads is kept: scheme, host, port, query and fragment.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tessaline::sign_in {

struct ParsedUrl {
    std::string scheme;               // lower case, without the colon
    std::optional<std::string> host;  // serialised: a domain in ASCII, a dotted IPv4, a bracketed IPv6, or an opaque host
    std::optional<int> port;          // none when absent or the scheme's default
    std::optional<std::string> query;     // without the `?`; tabs and line breaks removed, escapes as written
    std::optional<std::string> fragment;  // without the `#`
};

// What a browser drops before it reads a link: surrounding blanks and controls, and every tab and
// line break inside.
std::string without_blanks_and_breaks(std::string_view input);

// Parses `input` as an absolute URL; the error says why it is none.
Result<ParsedUrl> parse_absolute_url(std::string_view input);

}  // namespace tessaline::sign_in
