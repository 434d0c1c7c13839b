#pragma once
// Base64 of attachment bytes and IMAP/OAuth tokens.
#include <string>
#include <string_view>

namespace vanta {

std::string base64_encode(std::string_view bytes);
// Decodes, skipping line breaks and blanks; invalid characters are skipped.
std::string base64_decode(std::string_view text);

// The value of one base64 digit, or -1; the last two digits differ between alphabets (UTF-7 and
// MIME use '+' and '/', IMAP's folder names '+' and ',').
inline int base64_digit(char c, char digit62 = '+', char digit63 = '/') {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == digit62) return 62;
    if (c == digit63) return 63;
    return -1;
}

}  // namespace vanta
