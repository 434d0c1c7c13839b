#pragma once
// HTML as the engine writes and reads it: escaping for documents, readable text of bodies.
#include <string>
#include <string_view>

namespace vanta {

std::string html_escape(std::string_view text);
// For a text of one line (a subject) in HTML or XML: a CR in it (from "=0D" in an encoded word) is
// written as a character reference, since readers of both turn a raw one into a line feed.
std::string html_escape_line(std::string_view text);
// Readable text of an HTML body: tags dropped, scripts and styles skipped, breaks kept.
std::string html_to_text(std::string_view html);
// A short one-line preview: blanks collapsed, at most `chars` characters.
std::string make_preview(std::string_view text, std::size_t chars = 200);

}  // namespace vanta
