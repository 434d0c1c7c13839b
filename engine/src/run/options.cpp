/*
 * Turns the host's flag pairs into ConvertOptions. Each value is first decoded from its
 * quote-stripped JSON form. A value that is empty or "null" leaves the option at its default.
 * Flags the code does not know are collected rather than rejected, and the first value an option
 * cannot take ends the parse with an error.
 */
#include "run/options.hpp"

#include <cstdlib>

#include "common/json.hpp"
#include "text/text.hpp"

namespace vanta {

// For example, the text C:\\out is parsed as "C:\\out" and gives C:\out. Text that does not form a
// valid JSON string once quoted is returned unchanged.
std::string decode_option_value(const std::string& text) {
    // A string came without its quotes but with its escapes: put the quotes back and read it.
    auto parsed = tessaline::Json::parse("\"" + text + "\"", nullptr, false);
    if (!parsed.is_discarded() && parsed.is_string()) return parsed.get<std::string>();
    return text;
}

tessaline::Result<ConvertOptions> parse_convert_options(const std::vector<std::pair<std::string, std::string>>& flags) {
    ConvertOptions options;
    bool migrate_without_attachments = false;
    // Not a structured binding: clang before 16 cannot capture one in the lambdas below.
    for (const auto& entry : flags) {
        const std::string& flag = entry.first;
        const std::string value = decode_option_value(entry.second);
        // Both forms mean "not set": each option below keeps whatever it already holds.
        const bool empty = value.empty() || value == "null";
        // Only the exact words true and false are accepted, so "True" or "1" is an error.
        auto boolean = [&](bool& target) -> tessaline::Result<void> {
            if (empty) return {};
            if (value == "true") target = true;
            else if (value == "false") target = false;
            else return tessaline::fail("Option " + flag + " takes true or false, not " + value);
            return {};
        };
        // When the text does not parse, the date is cleared before the error returns.
        auto date = [&](std::optional<CalendarDate>& target) -> tessaline::Result<void> {
            if (empty) return {};
            target = parse_calendar_date(value);
            if (!target) return tessaline::fail("Option " + flag + " takes a date (YYYY-MM-DD), not " + value);
            return {};
        };
        tessaline::Result<void> ok;
        if (flag == "--include-attachments") ok = boolean(options.include_attachments);
        else if (flag == "--migrate-without-attachments") ok = boolean(migrate_without_attachments);
        else if (flag == "--remove-duplicate-messages") ok = boolean(options.remove_duplicates);
        else if (flag == "--save-attachments-separately") ok = boolean(options.save_attachments_separately);
        else if (flag == "--create-single-pdf-per-folder") ok = boolean(options.single_pdf_per_folder);
        else if (flag == "--date-filter-enabled") ok = boolean(options.date_filter);
        else if (flag == "--start-date") ok = date(options.start_date);
        else if (flag == "--end-date") ok = date(options.end_date);
        else if (flag == "--folder-filter-enabled") ok = boolean(options.folder_filter);
        else if (flag == "--folder-name") options.folder_name = empty ? std::string() : value;
        else if (flag == "--resume") ok = boolean(options.resume);
        else if (flag == "--split-resultant-pst") ok = boolean(options.split_pst);
        else if (flag == "--split-by-folder") ok = boolean(options.split_by_folder);
        else if (flag == "--max-pst-size") {
            // The whole text must be a base-10 number: "500" sets 500, while "500MB" or "abc"
            // fails here.
            if (!empty) {
                char* end = nullptr;
                long long n = std::strtoll(value.c_str(), &end, 10);
                if (end == value.c_str() || *end != '\0')
                    return tessaline::fail("Option --max-pst-size takes a number of MB, not " + value);
                options.max_pst_size_mb = n;
            }
        } else if (flag == "--filename-template") {
            if (!empty) options.filename_template = value;
        } else {
            // The unknown flag's value is ignored.
            options.unknown.push_back(flag);
        }
        // A bad value stops the loop, so flags after it are never read.
        if (!ok) return tessaline::fail(ok.error());
    }
    // "Without attachments" is the same wish as attachments off.
    if (migrate_without_attachments) options.include_attachments = false;
    // The migrate flag is applied after the loop, so it overrides --include-attachments whatever
    // order the two came in.
    return options;
}

}  // namespace vanta
