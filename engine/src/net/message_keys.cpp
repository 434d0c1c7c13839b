/*
 * Computes the two keys a message is matched by: its Message-ID from the header, made canonical
 * without angle brackets or surrounding blanks, and a SHA-256 hex digest of its bytes with every
 * line end turned into LF. keys_of runs both over the same bytes.
 */
#include "net/message_keys.hpp"

#include <glib.h>

#include <cctype>

namespace vanta::net {

std::string canonical_message_id(std::string_view raw) {
    // Only space, tab, CR and LF are blanks. Brackets go only as a pair: " <a@b> " gives "a@b",
    // while "<a@b" stays as it is.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!raw.empty() && blank(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && blank(raw.back())) raw.remove_suffix(1);
    if (raw.size() >= 2 && raw.front() == '<' && raw.back() == '>') raw = raw.substr(1, raw.size() - 2);
    return std::string(raw);
}

std::string message_digest(std::string_view bytes) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    // Every line end counts as LF: CRLF, LF and a lone CR, which goes out as CRLF (to_crlf()), so
    // a message and the server's copy of it agree. Trailing line ends are the container's.
    while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
    auto add = [sum](std::string_view piece) {
        g_checksum_update(sum, reinterpret_cast<const guchar*>(piece.data()), static_cast<gssize>(piece.size()));
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Only CR needs work: a CRLF becomes LF by skipping its LF, and a lone CR becomes LF. A
        // plain LF passes through inside the piece. "a\r\nb\rc\n" hashes as "a\nb\nc".
        if (bytes[i] != '\r') continue;
        add(bytes.substr(start, i - start));
        add("\n");
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        start = i + 1;
    }
    add(bytes.substr(start));
    // The hex text belongs to the checksum, so it is copied before the checksum is freed.
    std::string hex = g_checksum_get_string(sum);
    g_checksum_free(sum);
    return hex;
}

std::string header_message_id(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t end = bytes.find('\n', pos);
        if (end == std::string_view::npos) end = bytes.size();
        std::string_view line = bytes.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A blank line ends the header, so a Message-ID line in the body is never taken.
        if (line.empty()) return "";  // end of the header
        constexpr std::string_view kName = "message-id:";
        bool match = line.size() >= kName.size();
        for (std::size_t i = 0; match && i < kName.size(); ++i) {
            // The header name matches in any case, against the lowercase kName: "Message-ID:" and
            // "MESSAGE-ID:" both match.
            match = std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
        }
        if (match) {
            std::string value(line.substr(kName.size()));
            std::size_t next = end + 1;
            // Continuation lines start with a space or tab and are joined without their line end.
            // "Message-ID:\r\n <x@y>" gives " <x@y>", which canonical_message_id trims.
            while (next < bytes.size() && (bytes[next] == ' ' || bytes[next] == '\t')) {
                std::size_t fold_end = bytes.find('\n', next);
                if (fold_end == std::string_view::npos) fold_end = bytes.size();
                std::string_view fold = bytes.substr(next, fold_end - next);
                if (!fold.empty() && fold.back() == '\r') fold.remove_suffix(1);
                value += fold;
                next = fold_end + 1;
            }
            return canonical_message_id(value);
        }
        pos = end + 1;
    }
    return "";
}

MessageKeys keys_of(std::string_view bytes) { return {header_message_id(bytes), message_digest(bytes)}; }

}  // namespace vanta::net
