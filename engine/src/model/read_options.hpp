#pragma once
// What a read of items decodes and keeps. The readers take it and hand it on to the MIME reader,
// so it lives above both.
#include <cstdint>
#include <cstddef>
#include <functional>
#include <string>

namespace vanta {

struct ReadOptions {
    bool bodies = true;               // decode text and HTML bodies (and measure attachments)
    bool attachment_content = false;  // keep decoded attachment bytes in Item::attachments
    bool raw = false;                 // keep Item::raw (the message bytes) for writers
    bool headers = true;              // read subject, addresses and date (else only the bytes)
    bool header_text = false;         // keep Item::headers (the header block as text)
    // Decoded bytes of a text or HTML body kept, at most: what reads only the start of a body
    // (a record's preview, a spreadsheet cell) need not hold a body of gigabytes.
    std::size_t body_limit = SIZE_MAX;
    std::uint64_t start_cursor = 0;   // resume: begin at this position of the folder (0 = start)
    // A problem with one item that does not stop the read (a broken message, a bad component).
    std::function<void(const std::string&)> on_problem;
    // A defect of the input that loses a detail but keeps every item (a line that cannot be read,
    // a component left open). Without it such notes go to on_problem.
    std::function<void(const std::string&)> on_note;
};

}  // namespace vanta
