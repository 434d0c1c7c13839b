#pragma once
// Charset converters for the whole run, a set per thread. glibc loads a charset's conversion module on the first
// iconv_open and unloads it soon after the last iconv_close, and GMime opens and closes one for
// every encoded word and every raw 8-bit header: without converters kept open, each message maps
// and unmaps modules, which cost most of a run's time (and nearly all its system time).
#include <optional>
#include <string>
#include <string_view>

namespace vanta {

// The bytes, written in `charset` (a MIME name), as UTF-8; nothing when the charset is unknown
// or the bytes are not valid text in it.
std::optional<std::string> charset_to_utf8(std::string_view bytes, const char* charset);

// Text in `charset` as UTF-8, whatever the bytes: declared UTF-8 keeps each well-formed
// character and gives one U+FFFD for each ill-formed subpart; UTF-7 gives one for each bad
// sequence; another charset that takes the bytes whole gives them converted; otherwise bytes that
// are valid UTF-8 stay, then Windows Latin, then U+FFFD for what neither takes.
std::string text_to_utf8(std::string_view bytes, const char* charset);
// The same, keeping the bytes themselves where they are the answer (UTF-8 or ASCII text).
std::string text_to_utf8(std::string&& bytes, const char* charset);

// Whether the engine converts `charset` (lower case) itself rather than through iconv: UTF-7,
// whose defects iconv refuses whole, and HZ-GB-2312 (RFC 1842), which glibc does not have.
bool charset_decoded_here(std::string_view charset);

// Keeps the converter of a charset open for the run.
void keep_charset_loaded(const char* charset);

// Keeps the converter of every charset that the encoded words ("=?charset?...") of the header
// text name open for the run, so GMime's own converters for them find their modules loaded.
void keep_header_charsets_loaded(std::string_view header_text);

}  // namespace vanta
