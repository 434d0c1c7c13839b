#pragma once
// What GMime's reading of a message and the reading without its object tree share, so that both
// decode, name and format a message's parts the same way. Only mime/ includes it.
#include <gmime/gmime.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "model/model.hpp"
#include "model/read_options.hpp"

namespace vanta {

// The options every message is parsed with, unless its raw 8-bit headers name a charset.
GMimeParserOptions* parser_options();

// A list of addresses as GMime formats it, each domain shown as GMime shows it.
std::string addresses(InternetAddressList* list);

// Whether the character may stand in a MIME token (RFC 2045): printable, not a blank or a tspecial.
bool is_token_char(char c);

// Whether a Content-Type value begins with a "type/subtype" (else it means text/plain).
bool media_type_readable(std::string_view value);

// The file name extension of an attachment named after its type.
std::string extension_for(const std::string& media_type);

// Adds the attachment, named after its place and type when it has no name.
void add_attachment(Item& item, Attachment attachment);

// The transfer-encoded bytes of a leaf part, as they stand in the message.
struct InPlace {
    std::string_view bytes;
    GMimeContentEncoding encoding;
};

// Decodes as GMime's decoding stream does, without its stream and filter objects (making and
// freeing them is what costs, and freeing takes process-wide locks): base64 and quoted-printable
// with GMime's own decoder, in the pieces of 4096 bytes that stream reads, then the end; other
// encodings as they are. `take` gets the decoded bytes in order and returns false
// once it wants no more.
template <class Take>
void decode_in_place(const InPlace& content, Take&& take) {
    if (content.encoding != GMIME_CONTENT_ENCODING_BASE64 && content.encoding != GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE) {
        take(content.bytes.data(), content.bytes.size());
        return;
    }
    constexpr std::size_t kPiece = 4096;
    GMimeEncoding state;
    g_mime_encoding_init_decode(&state, content.encoding);
    thread_local std::string out;
    for (std::size_t at = 0; at < content.bytes.size(); at += kPiece) {
        const std::size_t n = std::min(kPiece, content.bytes.size() - at);
        out.resize(std::max<std::size_t>(1, g_mime_encoding_outlen(&state, n)));
        const std::size_t made = g_mime_encoding_step(&state, content.bytes.data() + at, n, out.data());
        if (!take(out.data(), made)) return;
    }
    out.resize(std::max<std::size_t>(1, g_mime_encoding_outlen(&state, 0)));
    const std::size_t made = g_mime_encoding_flush(&state, out.data(), 0, out.data());
    take(out.data(), made);
}

// read_message through GMime's object tree alone; the differential check compares the fast
// reading with it.
void read_message_with_gmime(std::string_view bytes, const ReadOptions& options, Item& item);

}  // namespace vanta
