#include "readers/ics_notes.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace vanta::ics {

std::string in_quotes(std::string_view text) {
    std::string piece = lossy_utf8(text);
    if (piece.size() > 80) piece = utf8_prefix(piece, 77) + "...";
    return "\"" + piece + "\"";
}

std::string type_words(const std::string& type) {
    static const std::map<std::string, std::string, std::less<>> kWords = {
        {"DATE-TIME", "a date and time"},
        {"DATE", "a date"},
        {"DURATION", "a duration"},
        {"RECUR", "a repeat rule"},
        {"INTEGER", "a number"},
        {"FLOAT", "a number"},
        {"GEO", "a position"},
        {"PERIOD", "a period"},
        {"UTC-OFFSET", "a time zone offset"},
        {"BOOLEAN", "true or false"},
        {"CAL-ADDRESS", "an address"},
        {"URI", "an address"},
    };
    auto found = kWords.find(type);
    return found != kWords.end() ? found->second : "a " + type + " value";
}

void note_unreadable(LineNotes& notes, std::uint64_t number, const std::string& property, std::string_view value, const std::string& type) {
    notes.add("value " + property, "Line " + std::to_string(number) + ": " + property + " " + in_quotes(value) + " cannot be read as " +
                                       type_words(type) + "; it is left out");
}

std::optional<std::size_t> own_line(const Block& block, std::string_view name) {
    int depth = 0;
    for (std::size_t i = 0; i < block.lines.size(); ++i) {
        Boundary::Edge edge = boundary_of(block.lines[i]).edge;
        if (edge == Boundary::Edge::Begin) ++depth;
        else if (edge == Boundary::Edge::End) --depth;
        else if (depth == 1 && name_of(block.lines[i]) == name) return i;
    }
    return std::nullopt;
}

void explain_parse_notes(icalcomponent* component, const Block& block, std::vector<bool>& taken, LineNotes& notes) {
    for (icalproperty* p = icalcomponent_get_first_property(component, ICAL_XLICERROR_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(component, ICAL_XLICERROR_PROPERTY)) {
        const char* said = icalproperty_get_xlicerror(p);
        const std::string text = said != nullptr ? said : "";
        icalparameter* kind = icalproperty_get_first_parameter(p, ICAL_XLICERRORTYPE_PARAMETER);
        const icalparameter_xlicerrortype type = kind != nullptr ? icalparameter_get_xlicerrortype(kind) : ICAL_XLICERRORTYPE_NONE;
        auto after = [&](std::string_view mark) -> std::optional<std::string> {
            std::size_t at = text.find(mark);
            if (at == std::string::npos) return std::nullopt;
            return text.substr(at + mark.size());
        };
        auto line_text = [](std::uint64_t number) { return "Line " + std::to_string(number) + ": "; };
        if (type == ICAL_XLICERRORTYPE_VALUEPARSEERROR) {
            if (text.rfind("No value for ", 0) == 0) continue;  // an empty value: nothing is lost
            // "Can't parse as DATE-TIME value in DTSTART property. Removing entire property: Next Year"
            auto as = after("Can't parse as "), value = after("Removing entire property: ");
            std::string type_name = as ? as->substr(0, as->find(" value")) : "";
            auto in = after(" value in ");
            std::string property = in ? in->substr(0, in->find(" property")) : "";
            if (!as || !value || property.empty()) {
                notes.add("value", line_text(block.number) + "a value of the " + block.name + " cannot be read: " + lossy_utf8(text));
                continue;
            }
            std::uint64_t number = line_of(block, taken, [&](const std::string& line) {
                return name_of(line) == property && trimmed(value_of(line)) == trimmed(*value);
            });
            note_unreadable(notes, number, property, *value, type_name);
        } else if (type == ICAL_XLICERRORTYPE_PROPERTYPARSEERROR) {
            // "Parse error in property name: CATEGORY": a name libical does not know, legal when it
            // is spelt as a name.
            std::string name = after("property name: ").value_or("");
            if (is_property_name(name)) continue;
            std::uint64_t number = line_of(block, taken, [&](const std::string& line) { return !name.empty() && line.rfind(name, 0) == 0; });
            notes.add("line", line_text(number) + in_quotes(name) + " is not a calendar property name; the line is left out");
        } else if (type == ICAL_XLICERRORTYPE_COMPONENTPARSEERROR && after("begin tag: ")) {
            // "Got a data line, but could not find a property name or component begin tag: <line>"
            std::string bad = *after("begin tag: ");
            std::uint64_t number = line_of(block, taken, [&](const std::string& line) { return line == bad; });
            notes.add("line", line_text(number) + in_quotes(bad) +
                                  " is not a calendar property (a name, then a colon and the value); the line is left out");
        } else if (type == ICAL_XLICERRORTYPE_PARAMETERNAMEPARSEERROR || type == ICAL_XLICERRORTYPE_PARAMETERVALUEPARSEERROR) {
            // "Invalid VALUE type for property DTSTART: VALUE=FOO", "Can't parse parameter name: =b"
            std::string property;
            if (auto of = after("for property ")) property = of->substr(0, of->find(':'));
            std::string parameter = text.substr(text.rfind(": ") == std::string::npos ? text.size() : text.rfind(": ") + 2);
            std::uint64_t number = line_of(block, taken, [&](const std::string& line) {
                std::string_view head = std::string_view(line).substr(0, line.size() - value_of(line).size());
                return (property.empty() || name_of(line) == property) && !parameter.empty() && head.find(parameter) != std::string_view::npos;
            });
            notes.add("parameter " + property, line_text(number) + "the parameter " + in_quotes(parameter) +
                                                   (property.empty() ? "" : " of " + property) + " cannot be read; it is ignored");
        } else {
            notes.add("other " + std::to_string(type),
                      line_text(block.number) + "the " + block.name + " has a line that cannot be read: " + lossy_utf8(text));
        }
    }
    for (icalcomponent* c = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT); c != nullptr;
         c = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT)) {
        explain_parse_notes(c, block, taken, notes);
    }
}

void note_unread_times(icalcomponent* component, const Block& block, const ZoneTable& zones, LineNotes& notes) {
    const bool todo = icalcomponent_isa(component) == ICAL_VTODO_COMPONENT;
    for (icalproperty_kind kind : {ICAL_DTSTART_PROPERTY, ICAL_DTEND_PROPERTY, ICAL_DUE_PROPERTY}) {
        icalproperty* property = icalcomponent_get_first_property(component, kind);
        if (property == nullptr) continue;
        const std::string name = icalproperty_kind_to_string(kind);
        std::optional<std::size_t> line = own_line(block, name);
        if (!line) continue;
        const std::uint64_t number = block.numbers[*line];
        const std::string_view value = trimmed(value_of(block.lines[*line]));
        if (value.empty()) continue;  // nothing is lost
        icaltimetype t = zoned_time(property, zones);
        if (!to_datetime(t)) {
            note_unreadable(notes, number, name, value, t.is_date ? "DATE" : "DATE-TIME");
        } else if (todo && kind == ICAL_DTEND_PROPERTY && icalcomponent_get_first_property(component, ICAL_DUE_PROPERTY) != nullptr) {
            notes.add("todo end", "Line " + std::to_string(number) + ": DTEND " + in_quotes(value) +
                                      " is no part of a VTODO, which is due at its DUE; it is left out");
        }
    }
}

}  // namespace vanta::ics
