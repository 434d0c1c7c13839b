#pragma once
// One message in mboxo form: its "From " line, the message with every line that begins with
// "From " quoted by a '>', a line end at the end, and the blank separator line.
#include <string>
#include <string_view>

#include "mime/message.hpp"
#include "model/model.hpp"
#include "readers/mbox_scanner.hpp"

namespace vanta {

// The From_ line to write for a message: its own when a reader takes it for a separator, else one
// made from its headers (a first message may begin with any "From " line, but written after
// another it would merge into that one).
inline std::string mbox_from_line(const Item& item) {
    return looks_like_from_line(item.from_line) ? item.from_line : synthetic_from_line(item);
}

// The mboxo form handed to `emit` in pieces: stretches of the stored bytes and the '>'s added
// between them, so a large message is written without a second copy of it. Mailboxes are read as
// mboxo (see the scanner), so a line that begins with '>'s and "From " is written as it is: the
// message of an mbox comes back with its own bytes, where mboxrd quoting would add a '>' to each
// such line (a quoted reply, or a misplaced envelope line among the headers).
template <class Emit>
void emit_mbox_message(std::string_view from_line, std::string_view message, Emit&& emit) {
    emit(from_line);
    emit(std::string_view("\n"));
    static constexpr std::string_view kFrom = "From ";
    std::size_t copied = 0;
    for (std::size_t from = 0;;) {
        std::size_t hit = find_text(message, kFrom, from);
        if (hit == std::string_view::npos) break;
        if (hit == 0 || message[hit - 1] == '\n') {
            emit(message.substr(copied, hit - copied));
            emit(std::string_view(">"));
            copied = hit;
        }
        from = hit + 1;
    }
    emit(message.substr(copied));
    if (!message.empty() && message.back() != '\n') emit(std::string_view("\n"));
    emit(std::string_view("\n"));
}

inline void append_mbox_message(std::string& out, std::string_view from_line, std::string_view message) {
    emit_mbox_message(from_line, message, [&](std::string_view piece) { out.append(piece); });
}

}  // namespace vanta
