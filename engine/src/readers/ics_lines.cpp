#include "readers/ics_lines.hpp"

#include <algorithm>
#include <mutex>

#include "text/text.hpp"

namespace vanta::ics {

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

Boundary boundary_of(const std::string& line) {
    const std::size_t name_end = line.find_first_of(";:");
    if (name_end == std::string::npos) return {};
    std::string_view keyword(line.data(), name_end);
    // libical takes "BEGIN\r" or "END " for the keyword; so must we, or the two disagree on where
    // a component ends.
    while (!keyword.empty() && std::string_view(" \t\n\v\f\r").find(keyword.back()) != std::string_view::npos) keyword.remove_suffix(1);
    Boundary found;
    if (equals_ignoring_ascii_case(keyword, "BEGIN")) found.edge = Boundary::Edge::Begin;
    else if (equals_ignoring_ascii_case(keyword, "END")) found.edge = Boundary::Edge::End;
    else return {};
    if (line[name_end] == ':') {
        const std::size_t from = name_end + 1;
        found.name = upper(std::string_view(line).substr(from, from < 64 ? 64 - from : 0));
        while (!found.name.empty() && (found.name.back() == ' ' || found.name.back() == '\t')) found.name.pop_back();
    }
    if (found.name.empty()) found.edge = Boundary::Edge::Malformed;
    return found;
}

std::string begun_name(const std::string& line) {
    Boundary boundary = boundary_of(line);
    return boundary.edge == Boundary::Edge::Begin ? std::move(boundary.name) : std::string();
}

bool is_item_block(const std::string& name) { return name == "VEVENT" || name == "VTODO" || name == "VJOURNAL"; }

bool is_top_level(const std::string& name) { return is_item_block(name) || name == "VTIMEZONE" || name == "VCALENDAR"; }

void init_ical() {
    static std::once_flag once;
    std::call_once(once, [] { icalerror_set_errors_are_fatal(0); });
}

bool is_property_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool is_content_line(std::string_view line) {
    const std::size_t name_end = line.find_first_of(";:");
    if (name_end == std::string_view::npos || !is_property_name(line.substr(0, name_end))) return false;
    return line[name_end] == ':' || line.find(':', name_end) != std::string_view::npos;
}

bool names_content(const std::string& line) {
    std::size_t end = line.find_first_of(";:");
    if (end == std::string::npos || line.back() == ':') return false;
    std::string name = upper(line.substr(0, end));
    return name == "SUMMARY" || name == "DTSTART" || name == "DUE" || name == "UID" || name == "DESCRIPTION" || name == "LOCATION";
}

icalcomponent* parse_block(const Block& block) {
    icalparser* parser = icalparser_new();
    icalcomponent* root = nullptr;
    std::string line;
    for (const std::string& text : block.lines) {
        line = text;  // libical may write into the line
        if (icalcomponent* done = icalparser_add_line(parser, line.data())) {
            if (root == nullptr) root = done;
            else icalcomponent_free(done);
        }
    }
    // A component libical still holds open is closed with END lines of our own. Its own way,
    // icalparser_clean, leaves the root on the parser's stack, and freeing the parser frees it.
    for (std::size_t left = block.lines.size(); root == nullptr && left > 0; --left) {
        line = "END:" + block.name;
        root = icalparser_add_line(parser, line.data());
    }
    icalparser_free(parser);
    return root;
}

std::string name_of(const std::string& line) { return upper(std::string_view(line).substr(0, line.find_first_of(";:"))); }

std::string_view value_of(const std::string& line) {
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        else if (line[i] == ':' && !quoted) return std::string_view(line).substr(i + 1);
    }
    return {};
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace vanta::ics
