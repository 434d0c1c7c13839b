#pragma once
// Small text helpers shared by readers and writers.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "model.hpp"

namespace vanta {

// UTF-8 is decoded by the base's one decoder, shared with the host.
using tessaline::append_utf8;
using tessaline::is_valid_utf8;
using tessaline::lossy_utf8;
using tessaline::next_code_point;

// Cuts at a character boundary so that at most `bytes` bytes remain.
std::string utf8_prefix(std::string_view text, std::size_t bytes);

std::string html_escape(std::string_view text);
// Readable text of an HTML body: tags dropped, scripts and styles skipped, breaks kept.
std::string html_to_text(std::string_view html);
// A short one-line preview: blanks collapsed, at most `chars` characters.
std::string make_preview(std::string_view text, std::size_t chars = 200);

std::string base64_encode(std::string_view bytes);
// Decodes, skipping line breaks and blanks; invalid characters are skipped.
std::string base64_decode(std::string_view text);

// ISO 8601 as the page's date parser reads it: "2024-03-12T10:00:00+01:00"; an all-day or
// floating value without an offset, so it shows as that local day and time.
std::string iso_date(const DateTime& when);
// "2024-03-12 10:00" in the value's own zone, for documents.
std::string display_date(const DateTime& when);

// Civil calendar from days since 1970-01-01 and back.
void civil_from_days(std::int64_t days, int& year, int& month, int& day);
std::int64_t days_from_civil(int year, int month, int day);

std::string lower_ascii(std::string_view text);

}  // namespace vanta
