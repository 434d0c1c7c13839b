#include "writers/msg/msg_file.hpp"

#include <string>

#include "cfb/compound_file.hpp"

namespace vanta {
namespace {

using mapi::Property;
using mapi::PropertySet;

// Eight upper-case hex digits; a stream name of every property of every item has one.
std::string hex8(std::uint32_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(8, '0');
    for (int i = 7; i >= 0; --i, value >>= 4) text[i] = kDigits[value & 0xF];
    return text;
}

constexpr std::uint32_t kReadWrite = 0x6;

// The property stream of one object and the value streams of its variable-size properties, whose
// bytes move into the file.
void write_object(cfb::CompoundFileWriter& file, int storage, PropertySet& set, std::string header) {
    std::string stream = std::move(header);
    for (Property& p : set.list()) {
        mapi::put_u32(stream, p.tag());
        mapi::put_u32(stream, kReadWrite);
        if (mapi::is_variable(p.type)) {
            // A text's size counts the terminator that the stream itself leaves out.
            std::uint32_t size = static_cast<std::uint32_t>(p.bytes.size() + (p.type == mapi::kString ? 2 : 0));
            mapi::put_u32(stream, size);
            mapi::put_u32(stream, 0);
            file.add_stream(storage, "__substg1.0_" + hex8(p.tag()), std::move(p.bytes));
        } else {
            mapi::put_u64(stream, p.number);
        }
    }
    file.add_stream(storage, "__properties_version1.0", std::move(stream));
}

}  // namespace

std::vector<std::string> msg_file_pieces(mapi::MessageObject message) {
    mapi::NameMap names;
    names.assign(message);
    message.props.set_int32(0x340D, 0x00040000);  // store support mask: strings are Unicode

    cfb::CompoundFileWriter file;
    int nameid = file.add_storage(cfb::CompoundFileWriter::kRoot, "__nameid_version1.0");
    file.add_stream(nameid, "__substg1.0_00020102", names.guid_stream());
    file.add_stream(nameid, "__substg1.0_00030102", names.entry_stream());
    file.add_stream(nameid, "__substg1.0_00040102", std::string());
    for (const auto& [bucket, entries] : names.buckets(0x1F))
        file.add_stream(nameid, "__substg1.0_" + hex8(((0x1000 + bucket) << 16) | 0x0102), entries);

    std::string header(8, '\0');
    auto recipients = static_cast<std::uint32_t>(message.recipients.size());
    auto attachments = static_cast<std::uint32_t>(message.attachments.size());
    mapi::put_u32(header, recipients);   // next recipient id
    mapi::put_u32(header, attachments);  // next attachment id
    mapi::put_u32(header, recipients);
    mapi::put_u32(header, attachments);
    header.append(8, '\0');
    write_object(file, cfb::CompoundFileWriter::kRoot, message.props, header);

    for (std::uint32_t i = 0; i < recipients; ++i) {
        PropertySet& r = message.recipients[i];
        r.set_int32(mapi::kRowId, static_cast<std::int32_t>(i));
        int storage = file.add_storage(cfb::CompoundFileWriter::kRoot, "__recip_version1.0_#" + hex8(i));
        write_object(file, storage, r, std::string(8, '\0'));
    }
    for (std::uint32_t i = 0; i < attachments; ++i) {
        PropertySet& a = message.attachments[i];
        a.set_int32(0x0E21, static_cast<std::int32_t>(i));  // attachment number
        int storage = file.add_storage(cfb::CompoundFileWriter::kRoot, "__attach_version1.0_#" + hex8(i));
        write_object(file, storage, a, std::string(8, '\0'));
    }
    return file.build_pieces();
}

}  // namespace vanta
