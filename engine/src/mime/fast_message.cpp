#include "mime/fast_message.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mime/charsets.hpp"
#include "mime/date.hpp"
#include "mime/message.hpp"
#include "mime/part_reading.hpp"
#include "mime/words.hpp"
#include "text/text.hpp"

namespace vanta {
namespace {

constexpr std::string_view::size_type npos = std::string_view::npos;

// Past these a message is left to GMime: it reads them, but not always as this reading would.
constexpr std::size_t kLongestLine = 998;
constexpr std::size_t kLongestBoundary = 70;
constexpr int kDeepest = 8;
// GMime's reading is given only the fields it reads of a header larger than this.
constexpr std::size_t kLargestHeader = 1 << 20;

// A header's fields that the reading looks at, each value as it stands after the colon, folded
// lines and all; a field that comes twice is left to GMime.
struct Fields {
    std::optional<std::string_view> subject, from, to, cc, message_id, date;
    std::optional<std::string_view> content_type, encoding, disposition, content_id;
};

std::optional<std::string_view>* slot_for(Fields& fields, std::string_view name) {
    struct Named {
        std::string_view name;
        std::optional<std::string_view> Fields::* slot;
    };
    static constexpr Named kNamed[] = {
        {"subject", &Fields::subject},
        {"from", &Fields::from},
        {"to", &Fields::to},
        {"cc", &Fields::cc},
        {"message-id", &Fields::message_id},
        {"date", &Fields::date},
        {"content-type", &Fields::content_type},
        {"content-transfer-encoding", &Fields::encoding},
        {"content-disposition", &Fields::disposition},
        {"content-id", &Fields::content_id},
    };
    for (const Named& named : kNamed) {
        if (equals_ignoring_ascii_case(name, named.name)) return &(fields.*named.slot);
    }
    return nullptr;
}

bool plain_header_byte(unsigned char c) { return (c >= 0x20 && c < 0x7f) || c == '\t'; }

// The names real fields have; one with other characters (or an envelope line) GMime may not take
// for a field.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// Reads "Name: value" lines and their folded continuations from `at` through the blank line that
// ends them, leaving `at` after it. False for anything else: raw 8-bit or control bytes, a blank
// first, a line of blanks, a name of other characters (an envelope line), an over-long line, no
// blank line at the end.
bool read_fields(std::string_view text, std::size_t& at, Fields& fields) {
    std::optional<std::string_view>* open = nullptr;  // the field being read, when it is looked at
    std::size_t value_start = 0;
    std::size_t value_end = 0;
    bool any = false;
    auto close = [&] {
        if (open != nullptr) *open = text.substr(value_start, value_end - value_start);
        open = nullptr;
    };
    for (;;) {
        const std::size_t eol = text.find('\n', at);
        if (eol == npos) return false;
        std::string_view line = text.substr(at, eol - at);
        if (line.size() > kLongestLine) return false;
        if (line.empty()) {
            close();
            at = eol + 1;
            return true;
        }
        for (char c : line) {
            if (!plain_header_byte(static_cast<unsigned char>(c))) return false;
        }
        if (line[0] == ' ' || line[0] == '\t') {
            // A line of blanks alone may end a header for GMime.
            if (!any || line.find_first_not_of(" \t") == npos) return false;
        } else {
            close();
            const std::size_t colon = line.find(':');
            if (colon == 0 || colon == npos) return false;
            std::string_view name = line.substr(0, colon);
            if (!std::all_of(name.begin(), name.end(), is_name_char)) return false;
            std::optional<std::string_view>* slot = slot_for(fields, name);
            if (slot != nullptr && slot->has_value()) return false;
            open = slot;
            value_start = at + colon + 1;
            any = true;
        }
        value_end = eol;
        at = eol + 1;
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

struct Parameter {
    std::string_view name;
    std::string_view value;
};

// A Content-Type or Content-Disposition value in its plain form: a token (and "/" and a subtype
// for a type), then "; name=value" pairs, each value a token or a quoted string without escapes
// or line breaks. Comments, RFC 2231 names ("name*"), a name given twice, a stray ';' and
// anything else are left to GMime, whose loose reading of them this does not repeat.
struct Structured {
    std::string_view type;
    std::string_view subtype;
    std::vector<Parameter> parameters;

    const Parameter* find(std::string_view name) const {
        for (const Parameter& p : parameters) {
            if (equals_ignoring_ascii_case(p.name, name)) return &p;
        }
        return nullptr;
    }
};

bool read_structured(std::string_view value, bool with_subtype, Structured& out) {
    std::size_t i = 0;
    auto skip_blanks = [&] {
        while (i < value.size() && is_blank(value[i])) ++i;
    };
    auto token = [&] {
        const std::size_t start = i;
        while (i < value.size() && is_token_char(value[i])) ++i;
        return value.substr(start, i - start);
    };
    skip_blanks();
    out.type = token();
    if (out.type.empty()) return false;
    if (with_subtype) {
        if (i >= value.size() || value[i] != '/') return false;
        ++i;
        out.subtype = token();
        if (out.subtype.empty()) return false;
    }
    skip_blanks();
    while (i < value.size()) {
        if (value[i] != ';') return false;
        ++i;
        skip_blanks();
        Parameter parameter;
        parameter.name = token();
        if (parameter.name.empty() || parameter.name.find('*') != npos) return false;
        if (i >= value.size() || value[i] != '=') return false;
        ++i;
        if (i < value.size() && value[i] == '"') {
            const std::size_t close = value.find('"', i + 1);
            if (close == npos || close == i + 1) return false;
            parameter.value = value.substr(i + 1, close - i - 1);
            if (parameter.value.find_first_of("\\\n\t") != npos) return false;
            i = close + 1;
        } else {
            parameter.value = token();
            if (parameter.value.empty()) return false;
        }
        if (out.find(parameter.name) != nullptr) return false;
        out.parameters.push_back(parameter);
        skip_blanks();
    }
    return true;
}

struct GFree {
    void operator()(char* text) const { g_free(text); }
};
using GText = std::unique_ptr<char, GFree>;

// A field's value as GMime gives it: unfolded, its encoded words decoded.
std::string decoded_text(std::string_view raw) {
    GText unfolded(g_mime_utils_header_unfold(std::string(raw).c_str()));
    if (!unfolded) return {};
    GText decoded(g_mime_utils_header_decode_text(parser_options(), unfolded.get()));
    return decoded ? std::string(decoded.get()) : std::string();
}

std::optional<std::string> message_id(std::string_view raw) {
    GText id(g_mime_utils_decode_message_id(std::string(raw).c_str()));
    if (!id) return std::nullopt;
    return lossy_utf8(id.get());
}

std::string address_list(std::string_view raw) {
    InternetAddressList* list = internet_address_list_parse(parser_options(), std::string(raw).c_str());
    if (list == nullptr) return {};
    std::string text = addresses(list);
    g_object_unref(list);
    return text;
}

// The transfer encodings read here; the rest (uuencode above all) are left to GMime.
std::optional<GMimeContentEncoding> encoding_of(std::string_view raw) {
    std::size_t first = 0;
    while (first < raw.size() && is_blank(raw[first])) ++first;
    std::size_t last = raw.size();
    while (last > first && is_blank(raw[last - 1])) --last;
    std::string name = lower_ascii(raw.substr(first, last - first));
    if (name == "7bit") return GMIME_CONTENT_ENCODING_7BIT;
    if (name == "8bit") return GMIME_CONTENT_ENCODING_8BIT;
    if (name == "binary") return GMIME_CONTENT_ENCODING_BINARY;
    if (name == "base64") return GMIME_CONTENT_ENCODING_BASE64;
    if (name == "quoted-printable") return GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
    return std::nullopt;
}

struct Reading {
    const ReadOptions* options = nullptr;
    std::string text_body;
    std::string html_body;
    bool have_text = false;
    bool have_html = false;
    Item naming;  // holds the attachments while they are named after their place
};

// A part's file name as GMime's reading finds it: the disposition's "filename", else the type's
// "name", encoded words decoded as that reading decodes them. Nothing when encoded words stand
// where only GMime's own decoding would read them.
std::optional<std::optional<std::string>> file_name(const Structured* disposition, std::string_view disposition_raw,
                                                    const Structured* type, std::string_view type_raw) {
    const Parameter* name = disposition != nullptr ? disposition->find("filename") : nullptr;
    std::string_view raw = disposition_raw;
    std::string_view parameter = "filename";
    if (name == nullptr) {
        name = type != nullptr ? type->find("name") : nullptr;
        raw = type_raw;
        parameter = "name";
    }
    if (name == nullptr) return std::optional<std::string>();
    if (raw.find("=?") != npos) {
        if (auto decoded = encoded_parameter(raw, parameter)) return std::optional<std::string>(lossy_utf8(*decoded));
    }
    if (name->value.find("=?") != npos) return std::nullopt;
    return std::optional<std::string>(lossy_utf8(name->value));
}

// A part that is no multipart; `type` is its Content-Type as read_entity read it (empty without one).
bool read_leaf(const Fields& fields, const Structured& type, std::string_view content, Reading& reading) {
    if (content.empty()) return false;
    std::string media_type = "text/plain";
    if (fields.content_type) {
        if (!media_type_readable(*fields.content_type)) return false;
        media_type = lower_ascii(type.type) + "/" + lower_ascii(type.subtype);
    }
    if (media_type.rfind("message/", 0) == 0 || media_type.rfind("multipart/", 0) == 0) return false;
    GMimeContentEncoding encoding = GMIME_CONTENT_ENCODING_DEFAULT;
    if (fields.encoding) {
        auto known = encoding_of(*fields.encoding);
        if (!known) return false;
        encoding = *known;
    }
    Structured disposition;
    if (fields.disposition && !read_structured(*fields.disposition, false, disposition)) return false;
    std::optional<std::string> content_id;
    if (fields.content_id) {
        if (fields.content_id->find_first_of("(\"\\") != npos) return false;
        content_id = message_id(*fields.content_id);
    }
    auto name = file_name(fields.disposition ? &disposition : nullptr, fields.disposition.value_or(std::string_view()),
                          fields.content_type ? &type : nullptr, fields.content_type.value_or(std::string_view()));
    if (!name) return false;

    const InPlace in_place{content, encoding};
    const bool is_attachment_disposition = fields.disposition && equals_ignoring_ascii_case(disposition.type, "attachment");
    const bool is_text_body = (media_type == "text/plain" || media_type == "text/html") && !is_attachment_disposition && !*name;
    if (is_text_body) {
        const bool html = media_type == "text/html";
        if (!(html ? reading.have_html : reading.have_text)) {
            if (reading.options->bodies) {
                const std::size_t limit = reading.options->body_limit;
                std::string bytes;
                bytes.reserve(std::min(content.size(), limit));
                decode_in_place(in_place, [&](const char* data, std::size_t n) {
                    bytes.append(data, std::min(n, limit - bytes.size()));
                    return bytes.size() < limit;
                });
                const Parameter* charset = type.find("charset");
                std::string text = text_to_utf8(std::move(bytes), charset != nullptr ? std::string(charset->value).c_str() : nullptr);
                (html ? reading.html_body : reading.text_body) = std::move(text);
            }
            (html ? reading.have_html : reading.have_text) = true;
            return true;
        }
        // A second body of the same kind: kept as an attachment, as GMime's reading keeps it.
    }
    Attachment attachment;
    attachment.media_type = media_type;
    attachment.file_name = name->value_or(std::string());
    attachment.is_inline = !is_attachment_disposition;
    if (content_id) attachment.content_id = std::move(*content_id);
    if (reading.options->attachment_content) {
        attachment.content.reserve(content.size());
        decode_in_place(in_place, [&](const char* data, std::size_t n) {
            attachment.content.append(data, n);
            return true;
        });
        attachment.size = attachment.content.size();
    } else if (reading.options->bodies) {
        decode_in_place(in_place, [&](const char*, std::size_t n) {
            attachment.size += n;
            return true;
        });
    }
    add_attachment(reading.naming, std::move(attachment));
    return true;
}

bool read_entity(const Fields& fields, std::string_view body, int depth, Reading& reading);

// Whether the line opens with the boundary in any case: such a line is read here only when it is
// the delimiter or the close exactly.
bool names_boundary(std::string_view line, std::string_view boundary) {
    return line.size() >= boundary.size() + 2 && line[0] == '-' && line[1] == '-' &&
           equals_ignoring_ascii_case(line.substr(2, boundary.size()), boundary);
}

// A part between two boundary lines: its header, a blank line and its content. The line break
// before a boundary line belongs to the boundary, so `part` ends before it.
bool read_part(std::string_view part, int depth, Reading& reading) {
    Fields fields;
    std::size_t at = 0;
    if (!part.empty() && part[0] == '\n') {
        at = 1;  // no header at all: the defaults of a part
    } else if (!read_fields(part, at, fields)) {
        return false;
    }
    return read_entity(fields, part.substr(at), depth, reading);
}

bool read_multipart(std::string_view body, std::string_view boundary, int depth, Reading& reading) {
    std::size_t part_start = npos;
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t eol = body.find('\n', at);
        std::string_view line = body.substr(at, eol == npos ? npos : eol - at);
        if (names_boundary(line, boundary)) {
            std::string_view rest = line.substr(boundary.size() + 2);
            if (line.compare(2, boundary.size(), boundary) != 0 || (!rest.empty() && rest != "--")) return false;
            if (part_start != npos && !read_part(body.substr(part_start, at - 1 - part_start), depth + 1, reading)) return false;
            if (rest == "--") return part_start != npos;  // the epilogue after it is no part
            if (eol == npos) return false;
            part_start = eol + 1;
        }
        if (eol == npos) break;
        at = eol + 1;
    }
    return false;  // no close: left to GMime
}

bool read_entity(const Fields& fields, std::string_view body, int depth, Reading& reading) {
    if (depth > kDeepest) return false;
    Structured type;
    if (fields.content_type) {
        if (!read_structured(*fields.content_type, true, type)) return false;
        if (equals_ignoring_ascii_case(type.type, "multipart")) {
            // A digest's parts default to message/rfc822, which GMime writes out again.
            if (equals_ignoring_ascii_case(type.subtype, "digest")) return false;
            if (fields.encoding) {
                auto encoding = encoding_of(*fields.encoding);
                if (!encoding || *encoding == GMIME_CONTENT_ENCODING_BASE64 || *encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE)
                    return false;
            }
            const Parameter* boundary = type.find("boundary");
            if (boundary == nullptr || boundary->value.size() > kLongestBoundary || boundary->value.find(' ') != npos) return false;
            return read_multipart(body, boundary->value, depth, reading);
        }
    }
    return read_leaf(fields, type, body, reading);
}

}  // namespace

bool read_message_fast(std::string_view bytes, const ReadOptions& options, Item& item) {
    // Reads without bodies stay with GMime.
    if (!options.headers || (!options.bodies && !options.attachment_content)) return false;
    if (!item.attachments.empty()) return false;
    init_mime();
    // CR line ends and NUL bytes GMime reads in ways of its own.
    if (std::memchr(bytes.data(), '\r', bytes.size()) != nullptr || std::memchr(bytes.data(), '\0', bytes.size()) != nullptr)
        return false;

    Fields fields;
    std::size_t body_at = 0;
    if (!read_fields(bytes, body_at, fields) || body_at > kLargestHeader) return false;
    const std::string_view header = bytes.substr(0, body_at - 1);
    keep_header_charsets_loaded(header);
    // Runs of encoded words are read as GMime's reading reads them: joined into one word each.
    std::optional<std::string> joined = with_encoded_words_joined(header);
    if (joined) {
        joined->push_back('\n');
        fields = Fields{};
        std::size_t at = 0;
        if (!read_fields(*joined, at, fields) || at != joined->size()) return false;
    }

    Reading reading;
    reading.options = &options;
    if (!read_entity(fields, bytes.substr(body_at), 0, reading)) return false;

    if (fields.subject) item.subject = lossy_utf8(decoded_text(*fields.subject));
    if (fields.from) item.from = address_list(*fields.from);
    if (fields.to) item.to = address_list(*fields.to);
    if (fields.cc) item.cc = address_list(*fields.cc);
    if (fields.message_id) {
        if (auto id = message_id(*fields.message_id)) item.message_id = std::move(*id);
    }
    if (fields.date) item.date = parse_mail_date(decoded_text(*fields.date));
    // Plain bytes only, so the header block is its own text.
    if (options.header_text) item.headers = std::string(header);
    if (options.bodies) {
        if (reading.have_text) item.text_body = std::move(reading.text_body);
        if (reading.have_html) item.html_body = std::move(reading.html_body);
    }
    item.attachments = std::move(reading.naming.attachments);
    item.kind = ItemKind::Message;
    item.size = bytes.size();
    return true;
}

}  // namespace vanta
