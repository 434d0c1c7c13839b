/*
 * Turns an Item into a MAPI message object and provides the encodings it needs: little-endian
 * integers, UTF-16LE text, FILETIME times, a property set holding one value per id or name,
 * address-list parsing and a map of named properties. build_message fills the message's own
 * property set with subject, times and either mail or calendar properties, then adds one set per
 * recipient and attachment. NameMap::assign must then walk the whole message before its streams
 * are read. It gives each named property an id in first-seen order, and the GUID list, the entry
 * stream and the buckets are all derived from that same order.
 */
#include "writers/msg/properties.hpp"

#include <algorithm>
#include <chrono>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/text.hpp"

namespace vanta::mapi {

const Guid kPsMapi = {0x28, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
const Guid kPsPublicStrings = {0x29, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
const Guid kPsetidAppointment = {0x02, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
const Guid kPsetidTask = {0x03, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
const Guid kPsetidCommon = {0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// Little-endian, appended whole rather than byte by byte.
template <std::size_t N, class T>
void put_little(std::string& out, T value) {
    // Bytes go lowest first: put_u32 of 0x12345678 appends 78 56 34 12.
    char bytes[N];
    for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    out.append(bytes, N);
}
void put_u16(std::string& out, std::uint16_t value) { put_little<2>(out, value); }
void put_u32(std::string& out, std::uint32_t value) { put_little<4>(out, value); }
void put_u64(std::string& out, std::uint64_t value) { put_little<8>(out, value); }

std::string utf16le(std::string_view utf8) {
    // The bodies of most mail are mostly ASCII, and this runs over every text a PST or MSG holds:
    // sixteen ASCII bytes at a time are widened without decoding.
    std::string out;
    // Two output bytes per input byte is exact for ASCII. For valid UTF-8 it is also an upper
    // bound, since a four-byte sequence becomes four bytes and shorter ones become two.
    out.reserve(utf8.size() * 2);
    char unit[4];
    for (std::size_t i = 0; i < utf8.size();) {
#if defined(__SSE2__)
        // Only a full sixteen-byte window is tested; a shorter tail goes through the decoder
        // below.
        if (i + 16 <= utf8.size()) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(utf8.data() + i));
            // A zero mask means no byte has its top bit set, so all sixteen are ASCII.
            // Interleaving them with zero bytes gives each its UTF-16LE unit: the low eight fill
            // the first sixteen output bytes and the high eight the next.
            if (_mm_movemask_epi8(bytes) == 0) {
                char wide[32];
                _mm_storeu_si128(reinterpret_cast<__m128i*>(wide), _mm_unpacklo_epi8(bytes, _mm_setzero_si128()));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(wide + 16), _mm_unpackhi_epi8(bytes, _mm_setzero_si128()));
                out.append(wide, sizeof wide);
                i += 16;
                continue;
            }
        }
#endif
        // next_code_point moves i past the sequence it reads.
        char32_t cp = next_code_point(utf8, i);
        std::size_t n = 2;
        // Above the 16-bit range a surrogate pair is written. For example, U+1F600 becomes 0xF600
        // after the subtraction, giving high 0xD83D, low 0xDE00 and the bytes 3D D8 00 DE.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            char32_t high = 0xD800 + (cp >> 10), low = 0xDC00 + (cp & 0x3FF);
            unit[0] = static_cast<char>(high & 0xFF), unit[1] = static_cast<char>(high >> 8);
            unit[2] = static_cast<char>(low & 0xFF), unit[3] = static_cast<char>(low >> 8);
            n = 4;
        } else {
            // A single unit is written low byte first: U+00E9 gives E9 00.
            unit[0] = static_cast<char>(cp & 0xFF), unit[1] = static_cast<char>(cp >> 8);
        }
        out.append(unit, n);
    }
    return out;
}

std::uint64_t filetime(std::int64_t unix_seconds) {
    // 100-ns intervals since 1601; dates before 1601 are clamped rather than wrapped.
    std::int64_t since_1601 = unix_seconds + 11644473600LL;
    if (since_1601 < 0) since_1601 = 0;
    return static_cast<std::uint64_t>(since_1601) * 10000000ULL;
}

void PropertySet::put(Property property) {
    for (Property& existing : props_) {
        // A named property matches only a named one, by name; a numbered property matches by id. A
        // match is replaced in place, so each property keeps the position where it was first set.
        if (existing.named == property.named && (property.named ? existing.name == property.name : existing.id == property.id)) {
            existing = std::move(property);
            return;
        }
    }
    props_.push_back(std::move(property));
}

// The int32 is kept as its unsigned bit pattern, so -1 is stored as 0xFFFFFFFF.
void PropertySet::set_int32(std::uint16_t id, std::int32_t value) { put({id, kInt32, false, {}, static_cast<std::uint32_t>(value), {}}); }
void PropertySet::set_bool(std::uint16_t id, bool value) { put({id, kBool, false, {}, value ? 1u : 0u, {}}); }
void PropertySet::set_time(std::uint16_t id, std::int64_t unix_seconds) { put({id, kTime, false, {}, filetime(unix_seconds), {}}); }
void PropertySet::set_string(std::uint16_t id, std::string_view utf8) {
    // An empty text sets nothing, which also leaves an earlier value for the same id unchanged.
    if (utf8.empty()) return;
    put({id, kString, false, {}, 0, utf16le(utf8)});
}
void PropertySet::set_binary(std::uint16_t id, std::string bytes) { put({id, kBinary, false, {}, 0, std::move(bytes)}); }
void PropertySet::set_named(const NamedKey& name, std::uint16_t type, std::uint64_t number) { put({0, type, true, name, number, {}}); }
void PropertySet::set_named_string(const NamedKey& name, std::string_view utf8) {
    if (utf8.empty()) return;
    put({0, kString, true, name, 0, utf16le(utf8)});
}

// Only numbered properties are searched; a named property is never found here.
const Property* PropertySet::find(std::uint16_t id) const {
    for (const Property& p : props_) {
        if (!p.named && p.id == id) return &p;
    }
    return nullptr;
}

// Splits on commas and semicolons outside quotes and angle brackets. For example, `"X, Y" <z>, w`
// gives the name "X, Y" with email "z", then "w" as both name and email.
std::vector<Address> parse_address_list(std::string_view text) {
    std::vector<Address> out;
    std::string current;
    bool quoted = false;
    int angle = 0;
    auto flush = [&] {
        std::string part = current;
        current.clear();
        auto trim = [](std::string s) {
            std::size_t b = s.find_first_not_of(" \t\r\n");
            if (b == std::string::npos) return std::string();
            std::size_t e = s.find_last_not_of(" \t\r\n");
            return s.substr(b, e - b + 1);
        };
        part = trim(part);
        if (part.empty()) return;
        Address a;
        // The last '<' and '>' are used; when they do not form a pair in that order, the whole
        // part is taken as the email.
        std::size_t lt = part.rfind('<');
        std::size_t gt = part.rfind('>');
        if (lt != std::string::npos && gt != std::string::npos && gt > lt) {
            a.email = trim(part.substr(lt + 1, gt - lt - 1));
            a.name = trim(part.substr(0, lt));
        } else {
            a.email = part;
        }
        // Surrounding quotes are stripped from the name. A missing name takes the email, so every
        // parsed address has a non-empty name.
        if (a.name.size() >= 2 && a.name.front() == '"' && a.name.back() == '"') a.name = a.name.substr(1, a.name.size() - 2);
        if (a.name.empty()) a.name = a.email;
        out.push_back(std::move(a));
    };
    for (char c : text) {
        // Quotes toggle only outside angle brackets, brackets count only outside quotes, and a '>'
        // with no open '<' is ignored.
        if (c == '"' && angle == 0) quoted = !quoted;
        else if (c == '<' && !quoted) ++angle;
        else if (c == '>' && !quoted && angle > 0) --angle;
        if ((c == ',' || c == ';') && !quoted && angle == 0) {
            flush();
            continue;
        }
        current.push_back(c);
    }
    // The last flush takes the text after the final separator; blank entries, or a blank list, add
    // nothing.
    flush();
    return out;
}

namespace {

// Entries are joined with "; ", for example "A; B", using the email where a name is empty.
std::string display_list(const std::vector<Address>& list) {
    std::string out;
    for (const Address& a : list) {
        if (!out.empty()) out += "; ";
        out += a.name.empty() ? a.email : a.name;
    }
    return out;
}

// Type 1 is passed for To and 2 for Cc by build_message and add_calendar. An empty name falls back
// to the email for the display name.
PropertySet recipient(const Address& a, std::int32_t type) {
    PropertySet r;
    r.set_int32(kRecipientType, type);
    r.set_string(kDisplayName, a.name.empty() ? a.email : a.name);
    r.set_string(kEmailAddress, a.email);
    r.set_string(kAddrType, "SMTP");
    r.set_string(kSmtpAddress, a.email);
    r.set_int32(kObjectType, 6);  // a mail user
    r.set_int32(kDisplayType, 0);
    return r;
}

// Used only when an item has neither its own date nor a calendar start.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void add_attachment(MessageObject& message, const Attachment& source) {
    PropertySet a;
    std::string name = source.file_name.empty() ? std::string("attachment") : source.file_name;
    a.set_string(kAttachLongFilename, name);
    a.set_string(kAttachFilename, name);
    a.set_string(kDisplayName, name);
    a.set_string(kAttachMimeTag, source.media_type.empty() ? std::string("application/octet-stream") : source.media_type);
    a.set_int32(kRenderingPosition, -1);
    a.set_int32(kObjectType, 7);  // an attachment
    // By reference only when there is a URI and no content; anything else, even an empty
    // attachment with no URI, is stored by value.
    if (!source.uri.empty() && source.content.empty()) {
        a.set_int32(kAttachMethod, 2);     // by reference: a calendar link, no bytes of our own
        a.set_string(0x370D, source.uri);  // the long path name
        a.set_int32(kAttachSize, 0);
    } else {
        a.set_int32(kAttachMethod, 1);  // by value
        // The size is capped at the largest int32, so a 3 GiB attachment reports 2147483647 while
        // all its bytes are still stored.
        a.set_int32(kAttachSize, static_cast<std::int32_t>(std::min<std::uint64_t>(source.content.size(), 0x7FFFFFFF)));
        a.set_binary(kAttachDataBin, source.content);
    }
    if (source.is_inline) a.set_bool(kAttachmentHidden, true);
    message.attachments.push_back(std::move(a));
}

// Named properties here are keyed by a property-set GUID and a numeric id within it.
constexpr NamedKey appt(std::uint32_t lid) { return {kPsetidAppointment, lid}; }
constexpr NamedKey common(std::uint32_t lid) { return {kPsetidCommon, lid}; }
constexpr NamedKey task(std::uint32_t lid) { return {kPsetidTask, lid}; }

void add_calendar(MessageObject& message, const Item& item) {
    const CalendarData& cal = *item.calendar;
    PropertySet& p = message.props;
    // When both the description and the text body are empty, set_string adds no body at all.
    p.set_string(kBody, cal.description.empty() ? item.text_body : cal.description);
    // The start falls back to the item's date, then to 0; a missing end takes the start.
    std::int64_t start = cal.start ? cal.start->unix_seconds : (item.date ? item.date->unix_seconds : 0);
    std::int64_t end = cal.end ? cal.end->unix_seconds : start;
    // An end before the start is raised to the start, so the duration is never negative.
    if (end < start) end = start;
    bool all_day = cal.start && cal.start->date_only;
    if (item.kind == ItemKind::Event) {
        p.set_string(kMessageClass, "IPM.Appointment");
        p.set_named(appt(0x820D), kTime, filetime(start));                                  // start, whole
        p.set_named(appt(0x820E), kTime, filetime(end));                                    // end, whole
        // Whole minutes, rounded down: 09:00 to 10:30 is 5400 seconds, giving 90.
        p.set_named(appt(0x8213), kInt32, static_cast<std::uint32_t>((end - start) / 60));  // minutes
        p.set_named(appt(0x8215), kBool, all_day ? 1 : 0);
        p.set_named(appt(0x8205), kInt32, 2);  // shown as busy
        // A repeating event keeps its rule as text: claiming "recurring" without the binary
        // pattern would make mail programs show occurrences they cannot open.
        p.set_named(appt(0x8223), kBool, 0);
        if (!cal.recurrence_rule.empty()) p.set_named_string(appt(0x8232), "Repeats: " + cal.recurrence_rule);
        // The event is marked a meeting only when it has attendees.
        p.set_named(appt(0x8217), kInt32, cal.attendees.empty() ? 0 : 1);  // a meeting when others are invited
        p.set_named_string(appt(0x8208), cal.location);
        p.set_named(common(0x8516), kTime, filetime(start));
        p.set_named(common(0x8517), kTime, filetime(end));
    } else if (item.kind == ItemKind::Todo) {
        p.set_string(kMessageClass, "IPM.Task");
        // Task dates are set only when present in the source, so a task with only an end gets no
        // start.
        if (cal.start) p.set_named(task(0x8104), kTime, filetime(start));
        if (cal.end) p.set_named(task(0x8105), kTime, filetime(end));
        // The status is compared after lower-casing, so "COMPLETED" also counts as done.
        p.set_named(task(0x811C), kBool, lower_ascii(cal.status) == "completed" ? 1 : 0);
    } else {
        p.set_string(kMessageClass, "IPM.Activity");
    }
    p.set_time(kStartDate, start);
    p.set_time(kEndDate, end);
    // Sender and sent-representing fields are set only when the organizer has a name or an email;
    // the email alone fills both name fields.
    if (!cal.organizer.email.empty() || !cal.organizer.name.empty()) {
        p.set_string(kSenderName, cal.organizer.name.empty() ? cal.organizer.email : cal.organizer.name);
        p.set_string(kSenderEmail, cal.organizer.email);
        p.set_string(kSenderAddrType, "SMTP");
        p.set_string(kSentRepresentingName, cal.organizer.name.empty() ? cal.organizer.email : cal.organizer.name);
        p.set_string(kSentRepresentingEmail, cal.organizer.email);
        p.set_string(kSentRepresentingAddrType, "SMTP");
    }
    std::vector<Address> to;
    // Every attendee becomes a To recipient and also appears in the To display list.
    for (const Attendee& a : cal.attendees) {
        to.push_back({a.name.empty() ? a.email : a.name, a.email});
        message.recipients.push_back(recipient(to.back(), 1));
    }
    p.set_string(kDisplayTo, display_list(to));
}

}  // namespace

MessageObject build_message(const Item& item, bool with_attachments) {
    MessageObject message;
    PropertySet& p = message.props;
    p.set_string(kSubject, item.subject);
    p.set_string(kConversationTopic, item.subject);
    p.set_int32(kImportance, 1);
    p.set_int32(kSensitivity, 0);
    // The message date falls back to the calendar start, then to the current time, so every
    // message gets times.
    std::int64_t when = item.date ? item.date->unix_seconds
                                  : (item.calendar && item.calendar->start ? item.calendar->start->unix_seconds : now_seconds());
    p.set_time(kClientSubmitTime, when);
    p.set_time(kDeliveryTime, when);
    p.set_time(kCreationTime, when);
    p.set_time(kLastModified, when);
    // The stored size is capped at the largest int32.
    p.set_int32(kMessageSize, static_cast<std::int32_t>(std::min<std::uint64_t>(item.size, 0x7FFFFFFF)));
    p.set_int32(kInternetCodepage, 65001);
    p.set_int32(kMessageCodepage, 65001);

    if (item.calendar) {
        add_calendar(message, item);
    } else {
        p.set_string(kMessageClass, "IPM.Note");
        std::vector<Address> from = parse_address_list(item.from);
        if (!from.empty()) {
            p.set_string(kSenderName, from[0].name);
            p.set_string(kSenderEmail, from[0].email);
            p.set_string(kSenderAddrType, "SMTP");
            p.set_string(kSentRepresentingName, from[0].name);
            p.set_string(kSentRepresentingEmail, from[0].email);
            p.set_string(kSentRepresentingAddrType, "SMTP");
        }
        std::vector<Address> to = parse_address_list(item.to);
        std::vector<Address> cc = parse_address_list(item.cc);
        p.set_string(kDisplayTo, display_list(to));
        p.set_string(kDisplayCc, display_list(cc));
        for (const Address& a : to) message.recipients.push_back(recipient(a, 1));
        for (const Address& a : cc) message.recipients.push_back(recipient(a, 2));
        std::string text = item.text_body;
        // HTML is turned into text only when there is no plain text body.
        if (text.empty() && !item.html_body.empty()) text = html_to_text(item.html_body);
        p.set_string(kBody, text);
        // HTML is stored as bytes, first passed through lossy_utf8 when it is not valid UTF-8.
        if (!item.html_body.empty()) p.set_binary(kHtml, is_valid_utf8(item.html_body) ? item.html_body : lossy_utf8(item.html_body));
        p.set_string(kInternetMessageId, item.message_id);
        p.set_string(kTransportHeaders, item.headers);
    }
    // The flags and kHasAttach below follow the attachments added here, so with attachments off a
    // message reports none.
    if (with_attachments) {
        for (const Attachment& a : item.attachments) add_attachment(message, a);
    }
    std::int32_t flags = 0x1;  // read
    if (!message.attachments.empty()) flags |= 0x10;
    p.set_int32(kMessageFlags, flags);
    p.set_bool(kHasAttach, !message.attachments.empty());
    return message;
}

std::uint16_t NameMap::id_for(const NamedKey& name) {
    auto found = ids_.find(name);
    if (found != ids_.end()) return found->second;
    // Ids run from 0x8000 in first-seen order: the first name gets 0x8000, the third 0x8002, and a
    // repeated name gets its earlier id.
    std::uint16_t id = static_cast<std::uint16_t>(0x8000 + order_.size());
    ids_.emplace(name, id);
    order_.push_back(name);
    // The two standard GUIDs are never listed; guid_index gives them fixed indexes 1 and 2.
    if (name.guid != kPsMapi && name.guid != kPsPublicStrings && std::find(guids_.begin(), guids_.end(), name.guid) == guids_.end()) {
        guids_.push_back(name.guid);
    }
    return id;
}

void NameMap::assign(PropertySet& set) {
    for (Property& p : set.list()) {
        // Only named properties get a new id; numbered ones keep theirs.
        if (p.named) p.id = id_for(p.name);
    }
}

void NameMap::assign(MessageObject& message) {
    // The order of the message properties, then recipients, then attachments fixes which id each
    // name receives.
    assign(message.props);
    for (PropertySet& r : message.recipients) assign(r);
    for (PropertySet& a : message.attachments) assign(a);
}

std::uint16_t NameMap::guid_index(const Guid& guid) const {
    if (guid == kPsMapi) return 1;
    if (guid == kPsPublicStrings) return 2;
    auto at = std::find(guids_.begin(), guids_.end(), guid);
    // Any other GUID is 3 plus its position in the list; every name in order_ has its GUID listed
    // by id_for.
    return static_cast<std::uint16_t>(3 + (at - guids_.begin()));
}

std::string NameMap::guid_stream() const {
    std::string out;
    // Only the listed GUIDs are written, in list order, so the first one written has index 3.
    for (const Guid& g : guids_) out.append(reinterpret_cast<const char*>(g.data()), g.size());
    return out;
}

std::string NameMap::entry_stream() const {
    std::string out;
    for (std::size_t i = 0; i < order_.size(); ++i) {
        put_u32(out, order_[i].lid);
        // property index in the high word, GUID index and the numeric kind (0) in the low word
        put_u32(out, (static_cast<std::uint32_t>(i) << 16) | (static_cast<std::uint32_t>(guid_index(order_[i].guid)) << 1));
    }
    return out;
}

std::map<std::uint32_t, std::string> NameMap::buckets(std::uint32_t bucket_count) const {
    std::map<std::uint32_t, std::string> out;
    for (std::size_t i = 0; i < order_.size(); ++i) {
        std::uint32_t g = guid_index(order_[i].guid);
        // For example, id 0x8205 under GUID index 3 with 31 buckets gives (0x8205 ^ 6) % 31 =
        // 33283 % 31 = 20.
        std::uint32_t bucket = (order_[i].lid ^ (g << 1)) % bucket_count;
        // Entries that share a bucket are appended in name order; only buckets with at least one
        // entry appear in the map, which keeps them sorted by number.
        std::string& entry = out[bucket];
        put_u32(entry, order_[i].lid);
        put_u32(entry, (static_cast<std::uint32_t>(i) << 16) | (g << 1));
    }
    return out;
}

}  // namespace vanta::mapi
