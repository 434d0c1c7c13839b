#include "framework/openable_address.hpp"

#include <cctype>

namespace tessaline::framework {

namespace {

constexpr std::string_view kOpenablePrefixes[] = {"http://", "https://", "mailto:", "tel:"};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(prefix[i])) return false;
    }
    return true;
}

}  // namespace

bool is_openable_address(std::string_view url) {
    for (std::string_view prefix : kOpenablePrefixes) {
        if (starts_with_ignoring_case(url, prefix)) return true;
    }
    return false;
}

}  // namespace tessaline::framework
