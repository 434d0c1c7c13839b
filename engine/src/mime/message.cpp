#include "mime/message.hpp"

#include <gmime/gmime.h>
#include <idn2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "mime/charsets.hpp"
#include "mime/date.hpp"
#include "mime/fast_message.hpp"
#include "mime/part_reading.hpp"
#include "mime/words.hpp"
#include "text/text.hpp"

namespace vanta {
namespace {

GMimeParserOptions* new_parser_options(const char* declared_charset) {
    GMimeParserOptions* o = g_mime_parser_options_new();
    // Mail in the wild breaks the rules; read what it meant.
    g_mime_parser_options_set_rfc2047_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_parameter_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_address_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    // Raw 8-bit header text is read in the first of these that takes it without a fault. Bytes
    // that are valid UTF-8 are almost never meant as anything else (a KOI8-R body under a UTF-8
    // subject); the rest are in the charset the message declares, else Windows Latin.
    const char* charsets[] = {"UTF-8", declared_charset != nullptr ? declared_charset : "windows-1252", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(o, charsets);
    return o;
}

}  // namespace

GMimeParserOptions* parser_options() {
    static GMimeParserOptions* options = new_parser_options(nullptr);
    return options;
}

namespace {

// Options that read raw 8-bit headers in the charset a message declares, one set per charset
// for the run. A file naming ever new charsets gets no more than a few dozen kept.
GMimeParserOptions* parser_options_for(const std::string& charset) {
    static std::mutex lock;
    static auto* kept = new std::map<std::string, GMimeParserOptions*>;
    std::lock_guard guard(lock);
    auto found = kept->find(charset);
    if (found != kept->end()) return found->second;
    if (kept->size() >= 64) return nullptr;
    GMimeParserOptions* options = new_parser_options(charset.c_str());
    kept->emplace(charset, options);
    return options;
}

GMimeFormatOptions* unix_format() {
    static GMimeFormatOptions* options = [] {
        GMimeFormatOptions* o = g_mime_format_options_new();
        g_mime_format_options_set_newline_format(o, GMIME_NEWLINE_FORMAT_UNIX);
        return o;
    }();
    return options;
}

struct Unref {
    void operator()(gpointer object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

// A header line: a field or a folded continuation.
bool is_header_line(std::string_view line) { return line[0] == ' ' || line[0] == '\t' || is_field_line(line); }

// A "From " envelope line, or one quoted by an mboxo writer.
bool is_envelope_line(std::string_view line) {
    std::size_t quotes = line.find_first_not_of('>');
    return quotes != std::string_view::npos && line.substr(quotes, 5) == "From ";
}

struct HeaderBlock {
    std::size_t end = 0;     // where the body begins
    bool separated = true;   // by a blank line (else the body's first line follows directly)
    bool crlf = false;       // the header lines end in CR LF
    bool eight_bit = false;  // raw 8-bit bytes in the header text
    std::size_t lead = 0;    // blanks before the first field name (" From: ..."), which GMime refuses
};

std::string_view line_at(std::string_view bytes, std::size_t pos) {
    std::size_t eol = bytes.find('\n', pos);
    std::string_view line = bytes.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The header block ends at the first blank line, or at the first line that is neither a header
// nor a continuation: that line begins the body (against the rules, but common). An envelope
// line, or a run of them, that opens the headers or stands among them (a mail program added
// fields above it) is skipped when a field follows it, as GMime and Python skip it; the bytes
// keep it.
HeaderBlock header_block(std::string_view bytes) {
    HeaderBlock block;
    std::size_t pos = 0;
    if (std::string_view first = line_at(bytes, 0); !first.empty() && (first[0] == ' ' || first[0] == '\t')) {
        block.lead = first.find_first_not_of(" \t");
        if (block.lead == std::string_view::npos || !is_field_line(first.substr(block.lead))) block.lead = 0;
    }
    while (pos < bytes.size()) {
        std::size_t eol = bytes.find('\n', pos);
        std::string_view line = bytes.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        bool cr = !line.empty() && line.back() == '\r';
        if (cr) line.remove_suffix(1);
        if (line.empty()) {
            block.end = pos;
            return block;
        }
        if (eol != std::string_view::npos && is_envelope_line(line)) {
            // A run of them (a message that went through two mailboxes) is skipped whole.
            std::size_t next = eol + 1;
            while (next < bytes.size() && is_envelope_line(line_at(bytes, next))) {
                std::size_t end = bytes.find('\n', next);
                next = end == std::string_view::npos ? bytes.size() : end + 1;
            }
            if (next < bytes.size() && is_field_line(line_at(bytes, next))) {
                pos = next;
                continue;
            }
        }
        if (!is_header_line(line)) {
            block.end = pos;
            block.separated = false;
            return block;
        }
        block.crlf = cr;
        for (char c : line) block.eight_bit |= static_cast<unsigned char>(c) >= 0x80;
        if (eol == std::string_view::npos) break;
        pos = eol + 1;
    }
    block.end = bytes.size();
    return block;
}

// A parsed message, the array that shows GMime the bytes it reads where they are, and those
// bytes when they are a copy of ours (a missing blank line given, encoded words joined). The
// message goes first, so it is declared last.
struct Parsed {
    std::unique_ptr<GByteArray> view;
    std::unique_ptr<std::string> copy;
    Ref<GMimeMessage> message;
    HeaderBlock block;
    std::string declared;  // the charset of raw 8-bit header text, when the message names one
    GMimeMessage* get() const { return message.get(); }
    explicit operator bool() const { return message != nullptr; }
};

// With `view`, GMime reads `bytes` in place (they must outlive the message); otherwise it copies
// them, which for a 100 MiB message is another 100 MiB.
GMimeMessage* parse_bytes(std::string_view bytes, GMimeParserOptions* options, GByteArray* view) {
    Ref<GMimeStream> stream;
    if (view != nullptr && bytes.size() <= G_MAXUINT) {
        view->data = reinterpret_cast<guint8*>(const_cast<char*>(bytes.data()));
        view->len = static_cast<guint>(bytes.size());
        stream.reset(g_mime_stream_mem_new_with_byte_array(view));
        g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);  // only read, never freed by GMime
    } else {
        stream.reset(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    }
    Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    return g_mime_parser_construct_message(parser.get(), options);
}

const char* declared_charset(GMimeObject* object, int depth);

// GMime reads multiparts nested up to this deep and leaves the parts below out (no real mail
// comes near it); the walks go as deep, so nothing GMime read is dropped, and what GMime left out
// is reported.
constexpr int kMaxNesting = 1024;

// GMime finds no delimiter of a boundary longer than its read buffer (a few thousand characters;
// RFC 2046 allows 70), so the parts of such a multipart were lost, where Python reads them. Such a
// boundary is given to GMime as a short one.
constexpr std::size_t kLongBoundary = 1000;

// The boundary of a multipart that GMime read as empty because the boundary is too long for it.
std::optional<std::string> unread_long_boundary(GMimeObject* object) {
    std::vector<GMimeObject*> stack{object};
    while (!stack.empty()) {
        GMimeObject* next = stack.back();
        stack.pop_back();
        if (next == nullptr || !GMIME_IS_MULTIPART(next)) continue;
        GMimeMultipart* multipart = GMIME_MULTIPART(next);
        const int count = g_mime_multipart_get_count(multipart);
        const char* boundary = g_mime_multipart_get_boundary(multipart);
        if (count == 0 && boundary != nullptr && std::strlen(boundary) > kLongBoundary) return std::string(boundary);
        for (int i = 0; i < count; ++i) stack.push_back(g_mime_multipart_get_part(multipart, i));
    }
    return std::nullopt;
}

// The bytes with `boundary` replaced by `token` where it stands as one: after "--" at the start
// of a line, and as a boundary parameter's value. The boundary holds no line end, so each look
// stops within its line and the whole stays linear.
std::string with_boundary(std::string_view bytes, std::string_view boundary, std::string_view token) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t copied = 0;
    auto replace_at = [&](std::size_t at) {
        if (at < copied || bytes.compare(at, boundary.size(), boundary) != 0) return;
        out.append(bytes.substr(copied, at - copied));
        out.append(token);
        copied = at + boundary.size();
    };
    constexpr std::string_view kParameter = "boundary=";
    for (std::size_t line = 0; line < bytes.size();) {
        std::size_t eol = bytes.find('\n', line);
        std::size_t end = eol == std::string_view::npos ? bytes.size() : eol;
        if (bytes.compare(line, 2, "--") == 0) {
            replace_at(line + 2);
        } else {
            std::string lowered = lower_ascii(bytes.substr(line, end - line));
            for (std::size_t at = lowered.find(kParameter); at != std::string::npos; at = lowered.find(kParameter, at + 1)) {
                std::size_t value = line + at + kParameter.size();
                replace_at(value < end && bytes[value] == '"' ? value + 1 : value);
            }
        }
        line = end + 1;
    }
    out.append(bytes.substr(copied));
    return out;
}

constexpr std::size_t kFieldsFilteredFrom = 1 << 20;

// The fields of a header block that reading a message looks at (its addresses, subject, date and
// id, and those that shape its body), each with its folded lines, in their order.
std::string fields_read(std::string_view header) {
    static constexpr std::string_view kRead[] = {"subject", "from", "to", "cc", "bcc", "message-id", "date", "mime-version"};
    std::string out;
    bool keep = false;
    for (std::size_t at = 0; at < header.size();) {
        std::size_t eol = header.find('\n', at);
        std::size_t next = eol == std::string_view::npos ? header.size() : eol + 1;
        std::string_view line = header.substr(at, next - at);
        if (line[0] != ' ' && line[0] != '\t') {
            std::size_t colon = line.find(':');
            std::string name = colon == std::string_view::npos ? std::string() : lower_ascii(line.substr(0, colon));
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
            keep = name.rfind("content-", 0) == 0 || std::find(std::begin(kRead), std::end(kRead), name) != std::end(kRead);
        }
        if (keep) out.append(line);
        at = next;
    }
    return out;
}

// Reads a message as mail programs do: a body that follows its headers without a blank line
// keeps its first line, and raw 8-bit headers are read in the charset the message declares.
// The bytes themselves are never changed; GMime is given a blank line where one is missing.
// With headers_only GMime reads the header block alone, the bulk of a message being its body;
// the whole is still read when only a text part can tell the charset of raw 8-bit headers.
// The message may read `bytes` in place: they must outlive it.
Parsed parse_message(std::string_view bytes, bool headers_only = false, bool for_fields = false) {
    HeaderBlock block = header_block(bytes);
    keep_header_charsets_loaded(bytes.substr(0, block.end));
    std::string joined;
    std::string_view whole = bytes;
    std::string_view header = bytes.substr(block.lead, block.end - block.lead);
    // GMime keeps every field it reads two or three times over: of a header block of many MiB,
    // read for its fields, it is given only the fields that are read.
    std::optional<std::string> read_fields;
    if (for_fields && header.size() > kFieldsFilteredFrom) header = *(read_fields = fields_read(header));
    // For the fields, runs of encoded words are given to GMime as one word each, decoded word by
    // word; a message written back (without its attachments) keeps its own header text.
    std::optional<std::string> words = for_fields ? with_encoded_words_joined(header) : std::nullopt;
    if (read_fields && !words) words = std::move(read_fields);
    if (headers_only && block.separated && block.lead == 0 && !words) {
        // The header block and its blank line, read where they are: a header of 100 MiB is not
        // copied for a look at its fields.
        const std::size_t blank = bytes.compare(block.end, 2, "\r\n") == 0 ? 2 : 1;
        bytes = bytes.substr(0, std::min(bytes.size(), block.end + blank));
    } else if (headers_only || !block.separated || block.lead > 0 || words) {
        joined.reserve((headers_only ? block.end : bytes.size()) + 2);
        if (words) joined.append(*words);
        else joined.append(bytes.substr(block.lead, block.end - block.lead));
        if (headers_only || !block.separated) joined.append(block.crlf ? "\r\n" : "\n");
        if (!headers_only) joined.append(bytes.substr(block.end));
    }
    Parsed parsed;
    parsed.block = block;
    parsed.view = std::make_unique<GByteArray>();
    // A copy lives as long as the message, which reads it in place.
    auto keep = [&](std::string copy) {
        parsed.message.reset();
        parsed.copy = std::make_unique<std::string>(std::move(copy));
        bytes = *parsed.copy;
    };
    if (!joined.empty()) keep(std::move(joined));
    auto parse = [&](GMimeParserOptions* options) {
        parsed.message.reset();
        parsed.message.reset(parse_bytes(bytes, options, parsed.view.get()));
    };
    parse(parser_options());
    for (int round = 0; parsed && !headers_only && round < 8; ++round) {
        std::optional<std::string> boundary = unread_long_boundary(g_mime_message_get_mime_part(parsed.get()));
        if (!boundary) break;
        keep(with_boundary(bytes, *boundary, "=_vanta_long_boundary_" + std::to_string(round)));
        parse(parser_options());
    }
    if (!parsed || !block.eight_bit) return parsed;
    GMimeObject* body = g_mime_message_get_mime_part(parsed.get());
    const char* charset = declared_charset(body, 0);
    if (charset == nullptr && headers_only && GMIME_IS_MULTIPART(body)) return parse_message(whole, false, for_fields);
    if (charset == nullptr) return parsed;
    std::string name = lower_ascii(g_mime_charset_canon_name(charset));
    if (name == "utf-8" || name == "us-ascii") return parsed;
    parsed.declared = name;
    GMimeParserOptions* options = parser_options_for(name);
    if (options == nullptr) return parsed;
    keep_charset_loaded(name.c_str());
    parse(options);
    return parsed;
}

std::string stream_bytes(GMimeStream* stream) {
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

// The domain GMime shows for `domain`: its ASCII form when that differs from it in more than
// case, else the domain as written. GMime works this out for every address it formats, which
// costs more than the rest of the formatting; a mailbox names few domains, so each thread keeps
// what it found.
const std::string& shown_domain(const char* domain) {
    thread_local std::unordered_map<std::string, std::string> shown;
    auto found = shown.find(domain);
    if (found != shown.end()) return found->second;
    if (shown.size() >= 4096) shown.clear();
    std::string text = domain;
    char* ascii = nullptr;
    if (idn2_to_ascii_8z(domain, &ascii, 0) == IDN2_OK) {
        if (g_ascii_strcasecmp(domain, ascii) != 0) text = ascii;
        idn2_free(ascii);
    }
    return shown.emplace(domain, std::move(text)).first->second;
}

// Gives each mailbox of the list the address GMime formats it with, as GMime would make it.
void fill_shown_addresses(InternetAddressList* list, int depth) {
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address));
            if (members != nullptr && depth < kMaxNesting) fill_shown_addresses(members, depth + 1);
        } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            InternetAddressMailbox* mailbox = INTERNET_ADDRESS_MAILBOX(address);
            if (mailbox->idn_addr != nullptr || mailbox->at <= 0 || mailbox->addr == nullptr) continue;
            const std::string& domain = shown_domain(mailbox->addr + mailbox->at + 1);
            std::string shown(mailbox->addr, static_cast<std::size_t>(mailbox->at) + 1);
            shown += domain;
            mailbox->idn_addr = g_strndup(shown.data(), shown.size());
        }
    }
}

}  // namespace

std::string addresses(InternetAddressList* list) {
    if (list == nullptr || internet_address_list_length(list) == 0) return {};
    fill_shown_addresses(list, 0);
    char* text = internet_address_list_to_string(list, nullptr, FALSE);
    std::string out = text != nullptr ? lossy_utf8(text) : std::string();
    g_free(text);
    return out;
}

namespace {

// The header block as text for writers that keep it whole (transport headers): each line of raw
// 8-bit bytes read as GMime reads the fields, UTF-8 first, then the declared charset, then
// Windows Latin.
std::string header_text(std::string_view block, const std::string& declared) {
    if (is_valid_utf8(block)) return std::string(block);
    std::string out;
    out.reserve(block.size() + block.size() / 4);
    for (std::size_t pos = 0; pos < block.size();) {
        std::size_t eol = block.find('\n', pos);
        std::size_t next = eol == std::string_view::npos ? block.size() : eol + 1;
        std::string_view line = block.substr(pos, next - pos);
        std::optional<std::string> text;
        if (is_valid_utf8(line)) out.append(line);
        else if (!declared.empty() && (text = charset_to_utf8(line, declared.c_str()))) out += *text;
        else if ((text = charset_to_utf8(line, "windows-1252"))) out += *text;
        else out += lossy_utf8(line);
        pos = next;
    }
    return out;
}

// A GMime stream that appends what is written to it to a string: a decoded part lands in its
// final string at once, instead of in a byte array first and then in a copy of it.
struct VantaStringStream {
    GMimeStream parent;
    std::string* out;
    std::size_t limit;  // bytes past it are taken and dropped
};
struct VantaStringStreamClass {
    GMimeStreamClass parent_class;
};
G_DEFINE_TYPE(VantaStringStream, vanta_string_stream, GMIME_TYPE_STREAM)

void vanta_string_stream_init(VantaStringStream* self) {
    self->out = nullptr;
    self->limit = SIZE_MAX;
}

void vanta_string_stream_class_init(VantaStringStreamClass* klass) {
    GMimeStreamClass* stream = GMIME_STREAM_CLASS(klass);
    stream->read = [](GMimeStream*, char*, size_t) -> ssize_t { return -1; };
    stream->write = [](GMimeStream* self, const char* buffer, size_t length) -> ssize_t {
        VantaStringStream* sink = reinterpret_cast<VantaStringStream*>(self);
        if (sink->out->size() < sink->limit) sink->out->append(buffer, std::min(length, sink->limit - sink->out->size()));
        self->position += static_cast<gint64>(length);
        return static_cast<ssize_t>(length);
    };
    stream->flush = [](GMimeStream*) { return 0; };
    stream->close = [](GMimeStream*) { return 0; };
    stream->eos = [](GMimeStream*) -> gboolean { return TRUE; };
    stream->reset = [](GMimeStream*) { return -1; };
    stream->seek = [](GMimeStream*, gint64, GMimeSeekWhence) -> gint64 { return -1; };
    stream->tell = [](GMimeStream* self) -> gint64 { return self->position; };
    stream->length = [](GMimeStream*) -> gint64 { return -1; };
    stream->substream = [](GMimeStream*, gint64, gint64) -> GMimeStream* { return nullptr; };
}

// The encoded bytes of a leaf part where they stand in memory, when GMime reads them from there
// (every part it parses from a message in memory), and their transfer encoding.
std::optional<InPlace> content_in_place(GMimeDataWrapper* content) {
    if (G_OBJECT_TYPE(content) != GMIME_TYPE_DATA_WRAPPER) return std::nullopt;
    GMimeStream* stream = content->stream;
    if (stream == nullptr || G_OBJECT_TYPE(stream) != GMIME_TYPE_STREAM_MEM) return std::nullopt;
    GByteArray* array = GMIME_STREAM_MEM(stream)->buffer;
    if (array == nullptr) return std::nullopt;
    const gint64 end = stream->bound_end != -1 ? stream->bound_end : static_cast<gint64>(array->len);
    if (stream->bound_start < 0 || end < stream->bound_start || end > static_cast<gint64>(array->len)) return std::nullopt;
    // uuencoded parts are decoded from their "begin" line on, which GMime's stream finds.
    if (content->encoding == GMIME_CONTENT_ENCODING_UUENCODE) return std::nullopt;
    return InPlace{std::string_view(reinterpret_cast<const char*>(array->data) + stream->bound_start,
                                    static_cast<std::size_t>(end - stream->bound_start)),
                   content->encoding};
}

// The decoded bytes of a leaf part, up to `limit` of them.
std::string part_bytes(GMimePart* part, std::size_t limit = SIZE_MAX) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (content == nullptr) return {};
    std::string bytes;
    if (auto in_place = content_in_place(content)) {
        // Room for the encoded length from the start: decoding never makes bytes longer.
        bytes.reserve(std::min(in_place->bytes.size(), limit));
        decode_in_place(*in_place, [&](const char* data, std::size_t n) {
            bytes.append(data, std::min(n, limit - bytes.size()));
            return bytes.size() < limit;
        });
        return bytes;
    }
    // Room for the encoded length from the start: decoding never makes bytes longer, and room
    // never written costs no memory, where growing by doubling held up to twice the part.
    GMimeStream* encoded = g_mime_data_wrapper_get_stream(content);
    if (gint64 length = encoded != nullptr ? g_mime_stream_length(encoded) : -1; length > 0)
        bytes.reserve(std::min(static_cast<std::size_t>(length), limit));
    Ref<GMimeStream> out(GMIME_STREAM(g_object_new(vanta_string_stream_get_type(), nullptr)));
    g_mime_stream_construct(out.get(), 0, -1);
    reinterpret_cast<VantaStringStream*>(out.get())->out = &bytes;
    reinterpret_cast<VantaStringStream*>(out.get())->limit = limit;
    g_mime_data_wrapper_write_to_stream(content, out.get());
    return bytes;
}

std::uint64_t part_size(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (content == nullptr) return 0;
    if (auto in_place = content_in_place(content)) {
        std::uint64_t size = 0;
        decode_in_place(*in_place, [&](const char*, std::size_t n) {
            size += n;
            return true;
        });
        return size;
    }
    Ref<GMimeStream> sink(g_mime_stream_null_new());
    g_mime_data_wrapper_write_to_stream(content, sink.get());
    return GMIME_STREAM_NULL(sink.get())->written;
}

}  // namespace

bool is_token_char(char c) { return c > ' ' && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos; }

// "type/subtype" at the start of a Content-Type value, blanks and comments allowed around the
// slash, anything after a blank or ';'.
bool media_type_readable(std::string_view value) {
    std::size_t i = 0;
    auto skip_blanks = [&] {
        for (;;) {
            while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\r' || value[i] == '\n')) ++i;
            if (i >= value.size() || value[i] != '(') return;
            for (int depth = 0; i < value.size(); ++i) {
                if (value[i] == '\\') ++i;
                else if (value[i] == '(') ++depth;
                else if (value[i] == ')' && --depth == 0) break;
            }
            ++i;
        }
    };
    auto token = [&] {
        std::size_t start = i;
        while (i < value.size() && is_token_char(value[i])) ++i;
        return i > start;
    };
    skip_blanks();
    if (!token()) return false;
    skip_blanks();
    if (i >= value.size() || value[i] != '/') return false;
    ++i;
    skip_blanks();
    if (!token()) return false;
    return i == value.size() || value[i] == ';' || value[i] == ' ' || value[i] == '\t' || value[i] == '\r' || value[i] == '\n' || value[i] == '(';
}

namespace {

// A Content-Type that cannot be read ("text" without a subtype, "text/", garbage) means
// text/plain, as RFC 2045 says; none at all means GMime's default for the place.
std::string media_type_of(GMimeObject* object) {
    const char* header = g_mime_object_get_header(object, "Content-Type");
    if (header != nullptr && !media_type_readable(header)) return "text/plain";
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (type == nullptr) return "application/octet-stream";
    const char* t = g_mime_content_type_get_media_type(type);
    const char* s = g_mime_content_type_get_media_subtype(type);
    return lower_ascii(std::string(t ? t : "application") + "/" + (s ? s : "octet-stream"));
}

// The charset of the message's Content-Type, else that of its first text part that names one.
const char* declared_charset(GMimeObject* object, int depth) {
    if (object == nullptr || depth >= kMaxNesting) return nullptr;
    if (const char* charset = g_mime_object_get_content_type_parameter(object, "charset")) return charset;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i) {
            GMimeObject* child = g_mime_multipart_get_part(multipart, i);
            if (GMIME_IS_MULTIPART(child) || (GMIME_IS_PART(child) && media_type_of(child).rfind("text/", 0) == 0)) {
                if (const char* charset = declared_charset(child, depth + 1)) return charset;
            }
        }
    }
    return nullptr;
}

}  // namespace

std::string extension_for(const std::string& media_type) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {"image/png", ".png"},  {"image/jpeg", ".jpg"},      {"image/gif", ".gif"},     {"application/pdf", ".pdf"},
        {"text/plain", ".txt"}, {"text/html", ".html"},      {"text/calendar", ".ics"}, {"message/rfc822", ".eml"},
        {"text/csv", ".csv"},   {"application/zip", ".zip"},
    };
    for (auto [type, ext] : kTypes) {
        if (media_type == type) return ext;
    }
    return ".bin";
}

namespace {

struct Walk {
    const ReadOptions* options;
    Item* item;
    bool have_text = false;
    bool have_html = false;
    bool cut = false;  // GMime left out parts nested deeper than it reads
};

void visit(GMimeObject* object, Walk& walk, int depth);

}  // namespace

void add_attachment(Item& item, Attachment attachment) {
    if (attachment.file_name.empty()) {
        attachment.file_name = "attachment_" + std::to_string(item.attachments.size() + 1) + extension_for(attachment.media_type);
    }
    item.attachments.push_back(std::move(attachment));
}

namespace {

// The raw value of a part's field, as the message has it.
const char* raw_field(GMimeObject* object, const char* name) {
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    GMimeHeader* header = list != nullptr ? g_mime_header_list_get_header(list, name) : nullptr;
    return header != nullptr ? g_mime_header_get_raw_value(header) : nullptr;
}

// A part's file name: the disposition's "filename", else the type's "name". Encoded words in
// them are decoded here, as GMime reads only the first of several.
std::optional<std::string> file_name_of(GMimeObject* object) {
    const char* name = g_mime_object_get_content_disposition_parameter(object, "filename");
    const char* field = "Content-Disposition";
    const char* parameter = "filename";
    if (name == nullptr) {
        name = g_mime_object_get_content_type_parameter(object, "name");
        field = "Content-Type";
        parameter = "name";
    }
    if (name == nullptr) return std::nullopt;
    if (const char* raw = raw_field(object, field)) {
        if (auto decoded = encoded_parameter(raw, parameter)) return lossy_utf8(*decoded);
    }
    return lossy_utf8(name);
}

void visit_part(GMimePart* part, Walk& walk) {
    GMimeObject* object = GMIME_OBJECT(part);
    std::string type = media_type_of(object);
    const char* name = g_mime_part_get_filename(part);
    const char* disposition = g_mime_object_get_disposition(object);
    bool is_attachment_disposition = disposition != nullptr && g_ascii_strcasecmp(disposition, "attachment") == 0;
    bool is_text_body = (type == "text/plain" || type == "text/html") && !is_attachment_disposition && name == nullptr;

    if (is_text_body) {
        bool html = type == "text/html";
        if ((html && walk.have_html) || (!html && walk.have_text)) {
            // A second body of the same kind (a digest, a forwarded text): keep it as an attachment.
        } else {
            if (walk.options->bodies) {
                std::string text =
                    text_to_utf8(part_bytes(part, walk.options->body_limit), g_mime_object_get_content_type_parameter(object, "charset"));
                (html ? walk.item->html_body : walk.item->text_body) = std::move(text);
            }
            (html ? walk.have_html : walk.have_text) = true;
            return;
        }
    }
    Attachment attachment;
    attachment.media_type = type;
    attachment.file_name = file_name_of(object).value_or(std::string());
    attachment.is_inline = !is_attachment_disposition;
    if (const char* id = g_mime_object_get_content_id(object); id != nullptr) attachment.content_id = lossy_utf8(id);
    if (walk.options->attachment_content) {
        attachment.content = part_bytes(part);
        attachment.size = attachment.content.size();
    } else if (walk.options->bodies) {
        attachment.size = part_size(part);
    }
    add_attachment(*walk.item, std::move(attachment));
}

void visit(GMimeObject* object, Walk& walk, int depth) {
    if (object == nullptr) return;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        int count = g_mime_multipart_get_count(multipart);
        if (count == 0 && depth >= kMaxNesting) walk.cut = true;
        for (int i = 0; i < count; ++i) visit(g_mime_multipart_get_part(multipart, i), walk, depth + 1);
        return;
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        Attachment attachment;
        attachment.media_type = "message/rfc822";
        if (auto name = file_name_of(object)) attachment.file_name = std::move(*name);
        else if (inner != nullptr && g_mime_message_get_subject(inner) != nullptr) {
            attachment.file_name = lossy_utf8(g_mime_message_get_subject(inner)) + ".eml";
        }
        if (inner != nullptr) {
            Ref<GMimeStream> out(g_mime_stream_mem_new());
            g_mime_object_write_to_stream(GMIME_OBJECT(inner), unix_format(), out.get());
            std::string bytes = stream_bytes(out.get());
            attachment.size = bytes.size();
            if (walk.options->attachment_content) attachment.content = std::move(bytes);
        }
        add_attachment(*walk.item, std::move(attachment));
        return;
    }
    if (GMIME_IS_PART(object)) visit_part(GMIME_PART(object), walk);
}

bool is_attachment_part(GMimeObject* object) {
    if (GMIME_IS_MESSAGE_PART(object)) return true;
    if (!GMIME_IS_PART(object)) return false;
    std::string type = media_type_of(object);
    const char* name = g_mime_part_get_filename(GMIME_PART(object));
    const char* disposition = g_mime_object_get_disposition(object);
    bool attachment = disposition != nullptr && g_ascii_strcasecmp(disposition, "attachment") == 0;
    if (attachment || name != nullptr) return true;
    return type != "text/plain" && type != "text/html";
}

int strip(GMimeObject* object, int depth) {
    if (!GMIME_IS_MULTIPART(object) || depth >= kMaxNesting) return 0;
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    int removed = 0;
    for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i) {
        GMimeObject* child = g_mime_multipart_get_part(multipart, i);
        if (GMIME_IS_MULTIPART(child)) {
            removed += strip(child, depth + 1);
        } else if (is_attachment_part(child)) {
            GMimeObject* gone = g_mime_multipart_remove_at(multipart, i);
            if (gone != nullptr) g_object_unref(gone);
            ++removed;
        }
    }
    return removed;
}

std::string format_attendee(const Attendee& who) {
    if (who.name.empty()) return who.email;
    if (who.email.empty()) return who.name;
    return who.name + " <" + who.email + ">";
}

std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ULL;
    return hash;
}

}  // namespace

void init_mime() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_mime_init();
        // GMime's last resort for raw 8-bit header text.
        keep_charset_loaded("windows-1252");
    });
}

void read_message(std::string_view bytes, const ReadOptions& options, Item& item) {
    // Most messages are read without GMime's object tree, whose making and freeing cost more than
    // the rest of the read; whatever that reading is not sure of goes through GMime as before.
    if (!read_message_fast(bytes, options, item)) read_message_with_gmime(bytes, options, item);
}

void read_message_with_gmime(std::string_view bytes, const ReadOptions& options, Item& item) {
    init_mime();
    item.kind = ItemKind::Message;
    item.size = bytes.size();
    if (!options.headers) return;
    // Without bodies and attachments only the headers are wanted (exports that copy the bytes).
    const bool headers_only = !options.bodies && !options.attachment_content;
    Parsed message = parse_message(bytes, headers_only, true);
    if (!message) {
        if (options.on_problem) options.on_problem("Message " + item.id + " could not be read as MIME");
        return;
    }
    if (const char* subject = g_mime_message_get_subject(message.get())) item.subject = lossy_utf8(subject);
    item.from = addresses(g_mime_message_get_from(message.get()));
    item.to = addresses(g_mime_message_get_to(message.get()));
    item.cc = addresses(g_mime_message_get_cc(message.get()));
    if (const char* id = g_mime_message_get_message_id(message.get())) item.message_id = lossy_utf8(id);
    if (const char* date = g_mime_object_get_header(GMIME_OBJECT(message.get()), "Date")) item.date = parse_mail_date(date);
    if (options.header_text) item.headers = header_text(bytes.substr(0, message.block.end), message.declared);

    if (headers_only) return;
    Walk walk{&options, &item};
    visit(g_mime_message_get_mime_part(message.get()), walk, 0);
    if (walk.cut && options.on_problem) {
        options.on_problem("Message " + item.id + ": MIME parts nested more than " + std::to_string(kMaxNesting) +
                           " deep were left out");
    }
}

std::string without_attachments(std::string_view bytes) {
    init_mime();
    Parsed message = parse_message(bytes);
    if (!message) return std::string(bytes);
    GMimeObject* body = g_mime_message_get_mime_part(message.get());
    if (body == nullptr) return std::string(bytes);
    if (!GMIME_IS_MULTIPART(body)) {
        if (!is_attachment_part(body)) return std::string(bytes);
        // The whole body is the attachment: keep the headers and say what was left out.
        GMimeTextPart* note = g_mime_text_part_new_with_subtype("plain");
        g_mime_text_part_set_text(note, "(The attachment of this message was left out of the export.)\n");
        g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(note));
        g_object_unref(note);
    } else if (strip(body, 0) == 0) {
        return std::string(bytes);
    }
    Ref<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), unix_format(), out.get());
    return stream_bytes(out.get());
}

std::string synthetic_from_line(const Item& item) {
    std::time_t when = item.date ? static_cast<std::time_t>(item.date->unix_seconds) : 0;
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &parts);
    std::string sender = "MAILER-DAEMON";
    if (item.calendar && !item.calendar->organizer.email.empty() && item.calendar->organizer.email.find(' ') == std::string::npos) {
        sender = item.calendar->organizer.email;
    }
    return "From " + sender + " " + text;
}

// GMime drops the blanks at either end of a subject; a calendar summary keeps them (it is TEXT),
// so such a subject is written as encoded words, which keep every blank. Each word holds whole
// characters, in pieces of 45 bytes where it can (no base64 padding inside the subject).
void set_blank_keeping_subject(GMimeMessage* message, std::string_view subject) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (subject.empty() || (!blank(subject.front()) && !blank(subject.back()))) return;
    GMimeHeader* header = g_mime_header_list_get_header(g_mime_object_get_header_list(GMIME_OBJECT(message)), "Subject");
    if (header == nullptr) return;
    std::string raw;
    for (std::size_t at = 0; at < subject.size();) {
        std::size_t n = std::min<std::size_t>(45, subject.size() - at);
        while (n > 1 && at + n < subject.size() && (static_cast<unsigned char>(subject[at + n]) & 0xC0) == 0x80) --n;
        raw += (raw.empty() ? " " : "\n ") + ("=?utf-8?b?" + base64_encode(subject.substr(at, n)) + "?=");
        at += n;
    }
    g_mime_header_set_raw_value(header, (raw + "\n").c_str());
}

namespace {
// A text part that holds UTF-8 as it is, with charset=utf-8. GMime's own setter picks the smallest
// charset the text fits (ISO-8859-1), while a calendar part says it is UTF-8 and must be so.
GMimeTextPart* utf8_text_part(const char* subtype, const std::string& text) {
    GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype);
    Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
    GMimeDataWrapper* wrapper = g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT);
    g_mime_part_set_content(GMIME_PART(part), wrapper);
    g_object_unref(wrapper);
    g_mime_text_part_set_charset(part, "utf-8");
    g_mime_part_set_content_encoding(GMIME_PART(part), g_mime_part_get_best_content_encoding(GMIME_PART(part), GMIME_ENCODING_CONSTRAINT_7BIT));
    return part;
}
}  // namespace

std::string calendar_message(const Item& item, bool with_attachments) {
    init_mime();
    const CalendarData empty;
    const CalendarData& cal = item.calendar ? *item.calendar : empty;
    Ref<GMimeMessage> message(g_mime_message_new(TRUE));

    if (!cal.organizer.email.empty() || !cal.organizer.name.empty()) {
        g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_FROM, cal.organizer.name.c_str(),
                                   cal.organizer.email.empty() ? "unknown@invalid" : cal.organizer.email.c_str());
    } else {
        g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_FROM, "Calendar", "calendar@localhost");
    }
    for (const Attendee& who : cal.attendees) {
        if (!who.email.empty()) g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_TO, who.name.c_str(), who.email.c_str());
    }
    g_mime_message_set_subject(message.get(), item.subject.empty() ? "(No Subject)" : item.subject.c_str(), "utf-8");
    set_blank_keeping_subject(message.get(), item.subject);
    if (item.date) {
        GDateTime* utc = g_date_time_new_from_unix_utc(item.date->unix_seconds);
        g_mime_message_set_date(message.get(), utc);
        g_date_time_unref(utc);
    }
    std::string id_seed = cal.uid.empty() ? cal.component : cal.uid + "/" + cal.recurrence_id;
    char id[64];
    std::snprintf(id, sizeof id, "%016llx.calendar@vantaEngine", static_cast<unsigned long long>(fnv1a(id_seed)));
    g_mime_message_set_message_id(message.get(), id);

    std::string text;
    text += item.subject.empty() ? "(No Subject)" : item.subject;
    text += "\n\n";
    if (cal.start) text += "When: " + display_date(*cal.start) + (cal.end ? " - " + display_date(*cal.end) : std::string()) + "\n";
    if (!cal.recurrence_rule.empty()) text += "Repeats: " + cal.recurrence_rule + "\n";
    if (!cal.location.empty()) text += "Where: " + cal.location + "\n";
    if (!cal.organizer.email.empty() || !cal.organizer.name.empty()) text += "Organizer: " + format_attendee(cal.organizer) + "\n";
    if (!cal.attendees.empty()) {
        text += "Attendees: ";
        for (std::size_t i = 0; i < cal.attendees.size(); ++i) text += (i ? ", " : "") + format_attendee(cal.attendees[i]);
        text += "\n";
    }
    if (!cal.description.empty()) text += "\n" + cal.description + "\n";

    GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
    char boundary[64];
    std::snprintf(boundary, sizeof boundary, "=-vanta-%016llx", static_cast<unsigned long long>(fnv1a(id_seed) ^ 0x5bd1e995ULL));
    g_mime_multipart_set_boundary(mixed, boundary);

    GMimeTextPart* summary = utf8_text_part("plain", lossy_utf8(text));
    g_mime_multipart_add(mixed, GMIME_OBJECT(summary));
    g_object_unref(summary);

    if (!cal.component.empty()) {
        std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Tessaline//vantaEngine//EN\r\nMETHOD:PUBLISH\r\n";
        if (cal.timezones) ics += *cal.timezones;
        ics += cal.component;
        ics += "END:VCALENDAR\r\n";
        GMimeTextPart* invite = utf8_text_part("calendar", lossy_utf8(ics));
        g_mime_object_set_content_type_parameter(GMIME_OBJECT(invite), "method", "PUBLISH");
        g_mime_part_set_filename(GMIME_PART(invite), "invite.ics");
        g_mime_multipart_add(mixed, GMIME_OBJECT(invite));
        g_object_unref(invite);
    }

    if (with_attachments) {
        for (const Attachment& attachment : item.attachments) {
            if (!attachment.uri.empty() || attachment.content.empty()) continue;  // references stay in the invite
            std::string type = attachment.media_type.empty() ? "application/octet-stream" : attachment.media_type;
            std::size_t slash = type.find('/');
            GMimePart* part = g_mime_part_new_with_type(type.substr(0, slash).c_str(),
                                                        slash == std::string::npos ? "octet-stream" : type.substr(slash + 1).c_str());
            g_mime_part_set_filename(part, attachment.file_name.c_str());
            Ref<GMimeStream> data(g_mime_stream_mem_new_with_buffer(attachment.content.data(), attachment.content.size()));
            GMimeDataWrapper* wrapper = g_mime_data_wrapper_new_with_stream(data.get(), GMIME_CONTENT_ENCODING_DEFAULT);
            g_mime_part_set_content(part, wrapper);
            g_object_unref(wrapper);
            g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
            g_mime_multipart_add(mixed, GMIME_OBJECT(part));
            g_object_unref(part);
        }
    }
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed));
    g_object_unref(mixed);

    Ref<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), unix_format(), out.get());
    return stream_bytes(out.get());
}

}  // namespace vanta
