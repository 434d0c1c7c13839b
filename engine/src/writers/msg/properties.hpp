#pragma once
// Message objects as property lists, the way MSG and PST files store them: an item becomes a set
// of tagged properties for the message, one set per recipient and one per attachment. Both writers
// share this so that a message reads the same from either file.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.hpp"

namespace vanta::mapi {

enum PropType : std::uint16_t {
    kInt16 = 0x0002,
    kInt32 = 0x0003,
    kBool = 0x000B,
    kInt64 = 0x0014,
    kTime = 0x0040,
    kString = 0x001F,
    kBinary = 0x0102,
};

inline bool is_variable(std::uint16_t type) { return type == kString || type == kBinary; }

using Guid = std::array<std::uint8_t, 16>;  // in its stored (little-endian field) byte order

extern const Guid kPsMapi;
extern const Guid kPsPublicStrings;
extern const Guid kPsetidAppointment;
extern const Guid kPsetidCommon;
extern const Guid kPsetidTask;

struct NamedKey {
    Guid guid{};
    std::uint32_t lid = 0;  // numeric names only: every name we write has a numeric id
    auto operator<=>(const NamedKey&) const = default;
};

struct Property {
    std::uint16_t id = 0;  // for a named property: filled in by the file's name map
    std::uint16_t type = 0;
    bool named = false;
    NamedKey name;
    std::uint64_t number = 0;  // fixed-size types
    std::string bytes;         // variable types: UTF-16LE text (no terminator) or raw bytes
    std::uint32_t tag() const { return (static_cast<std::uint32_t>(id) << 16) | type; }
};

class PropertySet {
public:
    void set_int32(std::uint16_t id, std::int32_t value);
    void set_bool(std::uint16_t id, bool value);
    void set_time(std::uint16_t id, std::int64_t unix_seconds);
    void set_string(std::uint16_t id, std::string_view utf8);  // empty text is left out
    void set_binary(std::uint16_t id, std::string bytes);
    void set_named(const NamedKey& name, std::uint16_t type, std::uint64_t number);
    void set_named_string(const NamedKey& name, std::string_view utf8);

    std::vector<Property>& list() { return props_; }
    const std::vector<Property>& list() const { return props_; }
    const Property* find(std::uint16_t id) const;

private:
    void put(Property property);
    std::vector<Property> props_;
};

struct MessageObject {
    PropertySet props;
    std::vector<PropertySet> recipients;
    std::vector<PropertySet> attachments;
};

// The message class and properties of an item; attachments only when wanted.
MessageObject build_message(const Item& item, bool with_attachments);

// The named properties of one file: each distinct name gets the next id from 0x8000.
class NameMap {
public:
    std::uint16_t id_for(const NamedKey& name);
    // Gives every named property of the set its id.
    void assign(PropertySet& set);
    void assign(MessageObject& message);

    // The three streams both formats keep: GUIDs, 8-byte entries, strings (empty: numeric only).
    std::string guid_stream() const;
    std::string entry_stream() const;
    // The entries of each hash bucket (bucket number, its entries), for readers that look names up.
    std::map<std::uint32_t, std::string> buckets(std::uint32_t bucket_count) const;
    bool empty() const { return order_.empty(); }
    std::size_t size() const { return order_.size(); }
    const NamedKey& at(std::size_t i) const { return order_[i]; }

private:
    std::uint16_t guid_index(const Guid& guid) const;
    std::map<NamedKey, std::uint16_t> ids_;
    std::vector<NamedKey> order_;
    std::vector<Guid> guids_;
};

// Helpers shared by the writers.
std::string utf16le(std::string_view utf8);
std::uint64_t filetime(std::int64_t unix_seconds);
void put_u16(std::string& out, std::uint16_t value);
void put_u32(std::string& out, std::uint32_t value);
void put_u64(std::string& out, std::uint64_t value);

struct Address {
    std::string name;
    std::string email;
};
// "Ann <a@x>, \"Doe, J\" <j@x>, b@y" as separate addresses.
std::vector<Address> parse_address_list(std::string_view text);

// Property ids used by more than one writer.
enum PropId : std::uint16_t {
    kImportance = 0x0017,
    kMessageClass = 0x001A,
    kSensitivity = 0x0036,
    kSubject = 0x0037,
    kClientSubmitTime = 0x0039,
    kSentRepresentingName = 0x0042,
    kMessageToMe = 0x0057,
    kMessageCcMe = 0x0058,
    kStartDate = 0x0060,
    kEndDate = 0x0061,
    kSentRepresentingAddrType = 0x0064,
    kSentRepresentingEmail = 0x0065,
    kConversationTopic = 0x0070,
    kTransportHeaders = 0x007D,
    kRecipientType = 0x0C15,
    kSenderName = 0x0C1A,
    kSenderAddrType = 0x0C1E,
    kSenderEmail = 0x0C1F,
    kDisplayCc = 0x0E03,
    kDisplayTo = 0x0E04,
    kDeliveryTime = 0x0E06,
    kMessageFlags = 0x0E07,
    kMessageSize = 0x0E08,
    kMessageStatus = 0x0E17,
    kHasAttach = 0x0E1B,
    kAttachSize = 0x0E20,
    kRecordKey = 0x0FF9,
    kObjectType = 0x0FFE,
    kBody = 0x1000,
    kHtml = 0x1013,
    kInternetMessageId = 0x1035,
    kRowId = 0x3000,
    kDisplayName = 0x3001,
    kAddrType = 0x3002,
    kEmailAddress = 0x3003,
    kCreationTime = 0x3007,
    kLastModified = 0x3008,
    kContentCount = 0x3602,
    kContentUnread = 0x3603,
    kSubfolders = 0x360A,
    kContainerClass = 0x3613,
    kAttachDataBin = 0x3701,
    kAttachFilename = 0x3704,
    kAttachMethod = 0x3705,
    kAttachLongFilename = 0x3707,
    kRenderingPosition = 0x370B,
    kAttachMimeTag = 0x370E,
    kAttachContentId = 0x3712,
    kDisplayType = 0x3900,
    kSmtpAddress = 0x39FE,
    kInternetCodepage = 0x3FDE,
    kMessageCodepage = 0x3FFD,
    kLtpRowId = 0x67F2,
    kLtpRowVer = 0x67F3,
    kAttachmentHidden = 0x7FFE,
};

}  // namespace vanta::mapi
