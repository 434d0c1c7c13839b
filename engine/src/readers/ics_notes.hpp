#pragma once
// What a user is told of a calendar's faults that cost no item: lines and values that cannot be
// read, each kind once per file.
#include <libical/ical.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "readers/ics_lines.hpp"
#include "readers/ics_zones.hpp"

namespace vanta::ics {

// A piece of the file quoted in a note: short, and valid UTF-8.
std::string in_quotes(std::string_view text);

// libical's value types in the words of a note.
std::string type_words(const std::string& type);

// What a user is told of a calendar's faults that cost no item (lines that cannot be read, a
// structure read around), each kind once per file: the first, and how many more there were.
class LineNotes {
public:
    // The kind of a note that names no kind of its own: its text without its numbers.
    static std::string kind_of(const std::string& text) {
        std::string kind;
        for (char c : text) {
            if (c < '0' || c > '9') kind += c;
        }
        return kind;
    }

    void add(const std::string& kind, std::string text) {
        auto [at, fresh] = index_.try_emplace(kind, notes_.size());
        if (fresh) notes_.push_back({std::move(text), 0});
        else ++notes_[at->second].more;
    }
    void say(const std::function<void(const std::string&)>& to) const {
        if (!to) return;
        for (const Note& note : notes_) {
            to(note.more == 0 ? note.text
                              : note.text + " (and " + std::to_string(note.more) + " more line" + (note.more == 1 ? "" : "s") + " like it)");
        }
    }

private:
    struct Note {
        std::string text;
        std::size_t more;
    };
    std::map<std::string, std::size_t, std::less<>> index_;
    std::vector<Note> notes_;
};

// A value that cannot be read, told with its line: "Line 7: DTSTART "Next Year" cannot be read as
// a date and time; it is left out". One kind of note for each property.
void note_unreadable(LineNotes& notes, std::uint64_t number, const std::string& property, std::string_view value, const std::string& type);

// The index of the component's own line (not one of its alarms' or other parts') of that name.
std::optional<std::size_t> own_line(const Block& block, std::string_view name);

// The line of a block a note of libical's is about: the first not yet taken that `fits`, else the
// block's first line.
template <class Fits>
std::uint64_t line_of(const Block& block, std::vector<bool>& taken, Fits fits) {
    for (std::size_t i = 0; i < block.lines.size(); ++i) {
        if (taken[i] || block.numbers[i] == 0 || !fits(block.lines[i])) continue;
        taken[i] = true;
        return block.numbers[i];
    }
    return block.number;
}

// libical's notes about a component (its X-LIC-ERROR properties, its own and its parts'), turned
// into notes for the user. Lines RFC 5545 allows give none: an empty value (a TEXT value may be
// empty) and a property of a name libical does not know (any iana-token is a property, and the
// component's text keeps it). A line that is no property, and a value or parameter that cannot be
// read, lose something and are told with their line.
void explain_parse_notes(icalcomponent* component, const Block& block, std::vector<bool>& taken, LineNotes& notes);

// Dates and times libical takes without a note although they are none (a DTSTART of
// "-0011130T000000"), told as the dates it refuses are; and a to-do's DTEND, which stands for its
// due time only where it has no DUE.
void note_unread_times(icalcomponent* component, const Block& block, const ZoneTable& zones, LineNotes& notes);

}  // namespace vanta::ics
