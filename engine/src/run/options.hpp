#pragma once
// The conversion options the host passes as flag pairs after the pause marker.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "model/model.hpp"
#include "text/dates.hpp"

namespace vanta {

struct ConvertOptions {
    bool include_attachments = true;
    bool remove_duplicates = false;
    bool save_attachments_separately = false;
    bool single_pdf_per_folder = false;
    bool date_filter = false;
    std::optional<CalendarDate> start_date;
    std::optional<CalendarDate> end_date;
    bool folder_filter = false;
    std::string folder_name;
    bool resume = false;
    std::string filename_template = "{index}_{subject}";
    // PST-only options, kept for the PST writer.
    bool split_pst = false;
    std::optional<long long> max_pst_size_mb;
    bool split_by_folder = false;
    // Flags this engine does not know; logged, not fatal (the page may send newer ones).
    std::vector<std::string> unknown;

    bool attachments_wanted() const { return include_attachments; }
};

// Reads the flag pairs ("--include-attachments", "true", ...). A flag without its value, or a
// value this option cannot take, is an error.
tessaline::Result<ConvertOptions> parse_convert_options(const std::vector<std::pair<std::string, std::string>>& flags);

// The value text as the host sends it: JSON with the enclosing quotes removed, so a string keeps
// its escapes ("C:\\out"). Gives the text the user meant.
std::string decode_option_value(const std::string& text);

}  // namespace vanta
