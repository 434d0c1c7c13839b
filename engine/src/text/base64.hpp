#pragma once
// Base64 of attachment bytes and IMAP/OAuth tokens.
#include <string>
#include <string_view>

namespace vanta {

std::string base64_encode(std::string_view bytes);
// Decodes, skipping line breaks and blanks; invalid characters are skipped.
std::string base64_decode(std::string_view text);

}  // namespace vanta
