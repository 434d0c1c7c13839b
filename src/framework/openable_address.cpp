/*
 * Decides whether an address may go to the system's opener. Any control byte rejects it first;
 * after that, only a fixed list of scheme prefixes is accepted, compared without regard to letter
 * case.
 */
#include "framework/openable_address.hpp"

#include <cctype>

namespace tessaline::framework {

namespace {

constexpr std::string_view kOpenablePrefixes[] = {"http://", "https://", "mailto:", "tel:"};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    // A text shorter than the prefix, such as "tel", cannot match.
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(prefix[i])) return false;
    }
    return true;
}

}  // namespace

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) return true;
        // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
        if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            return true;
        }
    }
    return false;
}

bool is_openable_address(std::string_view url) {
    if (has_control_character(url)) return false;
    for (std::string_view prefix : kOpenablePrefixes) {
        if (starts_with_ignoring_case(url, prefix)) return true;
    }
    return false;
}

}  // namespace tessaline::framework
