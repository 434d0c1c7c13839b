#pragma once
// The "send" request: the messages of one input file into a mail account or a Thunderbird
// profile. PROGRESS lines count messages done (sent, skipped or refused) from the start of the
// file, so the last one seen is the resume_offset that picks the send up without a repeat.
#include "common/json.hpp"

namespace vanta {
class ProgressChannel;
}

namespace vanta::net {

using tessaline::Json;

struct SendOutcome {
    Json reply;  // {Success, SentCount, TotalCount, Errors, Message, ...}
    int exit_code = 0;
};

SendOutcome run_send(const Json& request, ProgressChannel& progress);

// The date of an mbox "From " line ("From sender Tue Mar 12 10:00:00 2024"), as seconds since
// 1970 read as UTC; 0 when the line holds none.
long long from_line_seconds(std::string_view line);

}  // namespace vanta::net
