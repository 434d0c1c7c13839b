#pragma once
// Encoded words (RFC 2047) of header text, decoded one word at a time. GMime joins the text of
// adjacent words before it decodes them, so the '=' padding of a word that mailers encode word
// by word ends the base64 of the whole and the words after it are lost.
#include <optional>
#include <string>
#include <string_view>

namespace vanta {

// The header block with each run of adjacent encoded words that GMime would read otherwise (more
// than one word, a charset GMime cannot convert, UTF-8 with a defect) written as one UTF-8 word
// of the same text; nothing when no run needs it. Each word is decoded on its own, and the bytes
// of adjacent words in one charset are joined before they are converted, so that a character
// split across two words stays whole.
std::optional<std::string> with_encoded_words_joined(std::string_view header_block);

// A parameter's value (a file name) with every run of adjacent encoded words decoded as above
// and the blanks between the words of a run dropped, as Python reads it; other text stays.
std::string decode_encoded_words(std::string_view text);

// The value of the parameter `name` ("filename", "name") in the raw text of a Content-Disposition
// or Content-Type field, unquoted and unfolded, when it holds encoded words: GMime reads only the
// first of two words in a quoted value. Nothing otherwise (GMime's reading stands, RFC 2231
// continuations included).
std::optional<std::string> encoded_parameter(std::string_view field_value, std::string_view name);

}  // namespace vanta
