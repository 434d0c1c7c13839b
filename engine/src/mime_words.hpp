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

}  // namespace vanta
