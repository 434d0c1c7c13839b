/*
 * Writes one PST file over an NDB layer, building it incrementally: open or resume sets the store
 * id and the fixed folder tree; folders and messages are added while the file grows; finish writes
 * the rest and closes it. A message's node goes to disk as soon as it arrives. Its contents-table
 * row is journaled, and only its journal position is kept in memory. close_folder streams a
 * folder's rows back from the journal into its contents table. finish writes every folder's own
 * node, its hierarchy table, the store, the name map and the templates. Each state change is
 * journaled as an 'F', 'R', 'C' or 'K' record, so replay can rebuild folders_, the rows,
 * pending_rows_ and the name ids on resume. open or resume must come first and finish last.
 */
#include "writers/pst/pst_file.hpp"

#include <algorithm>
#include <optional>
#include <random>

#include "common/json.hpp"
#include "common/json_parse.hpp"
#include "run/output.hpp"
#include "writers/pst/ltp.hpp"

namespace vanta::pst {
namespace {

using namespace mapi;

// The property id goes in the high 16 bits and the type in the low 16: id 0x1234 with type 0x0003
// gives 0x12340003.
constexpr std::uint32_t tag(std::uint16_t id, std::uint16_t type) { return (static_cast<std::uint32_t>(id) << 16) | type; }
// These are node types kept in the low five bits of a node id (see nid_of); the constants on the
// next two lines are whole node ids.
constexpr std::uint8_t kNidNormalFolder = 0x02, kNidMessage = 0x04, kNidAttachment = 0x05;
constexpr std::uint32_t kNidStore = 0x21, kNidNameMap = 0x61, kNidFolderTemplate = 0xA1, kNidSearchFolderTemplate = 0xC1;
constexpr std::uint32_t kNidAttachmentTable = 0x671, kNidRecipientTable = 0x692;

// Column order of every contents table. packed_row keeps only these cells, and finish uses the
// same list for the contents templates, so a change here changes both.
const std::vector<std::uint32_t>& contents_columns() {
    static const std::vector<std::uint32_t> cols = {
        tag(kImportance, kInt32),   tag(kMessageClass, kString),   tag(kSensitivity, kInt32),
        tag(kSubject, kString),     tag(kClientSubmitTime, kTime), tag(kSentRepresentingName, kString),
        tag(kMessageToMe, kBool),   tag(kMessageCcMe, kBool),      tag(kConversationTopic, kString),
        tag(kDisplayCc, kString),   tag(kDisplayTo, kString),      tag(kDeliveryTime, kTime),
        tag(kMessageFlags, kInt32), tag(kMessageSize, kInt32),     tag(kMessageStatus, kInt32),
        tag(kLastModified, kTime),  tag(kHasAttach, kBool)};
    return cols;
}
// Columns of each folder's hierarchy table (write_folder) and of the hierarchy template in finish.
const std::vector<std::uint32_t>& hierarchy_columns() {
    static const std::vector<std::uint32_t> cols = {tag(kDisplayName, kString), tag(kContentCount, kInt32), tag(kContentUnread, kInt32),
                                                    tag(kSubfolders, kBool), tag(kContainerClass, kString)};
    return cols;
}
// Columns of each message's recipient table and of the recipient template.
const std::vector<std::uint32_t>& recipient_columns() {
    static const std::vector<std::uint32_t> cols = {tag(kRecipientType, kInt32), tag(kObjectType, kInt32),  tag(kRowId, kInt32),
                                                    tag(kDisplayName, kString),  tag(kAddrType, kString),   tag(kEmailAddress, kString),
                                                    tag(kDisplayType, kInt32),   tag(kSmtpAddress, kString)};
    return cols;
}
// Columns of each message's attachment table and of the attachment template.
const std::vector<std::uint32_t>& attachment_columns() {
    static const std::vector<std::uint32_t> cols = {tag(kAttachSize, kInt32), tag(kAttachFilename, kString), tag(kAttachMethod, kInt32),
                                                    tag(kRenderingPosition, kInt32), tag(kAttachLongFilename, kString)};
    return cols;
}

// The index sits above the five type bits: index 0x404 with type 0x02 gives 0x8082. Only the low
// 27 bits of the index survive the shift.
std::uint32_t nid_of(std::uint32_t index, std::uint8_t type) { return (index << 5) | type; }

// The properties a contents table row shows, packed: a folder of 100,000 messages keeps its rows
// in memory until the folder is done, so each row is one short string.
std::string packed_row(const PropertySet& message) {
    std::string row;
    for (std::uint32_t t : contents_columns()) {
        // Each column's id is looked up in the message. A cell is written only when the property
        // exists with exactly the column's type.
        const Property* p = message.find(static_cast<std::uint16_t>(t >> 16));
        if (!p || p->type != (t & 0xFFFF)) continue;
        // Cell layout: id, type, then either a 16-bit length with the bytes, or the 64-bit number.
        // unpack_row reads the same layout back.
        put_u16(row, p->id);
        put_u16(row, p->type);
        if (is_variable(p->type)) {
            // Only the row is cut to 510 bytes; the message node itself keeps the full value from
            // message.props.
            std::size_t n = std::min<std::size_t>(p->bytes.size(), 510);
            put_u16(row, static_cast<std::uint16_t>(n));
            row.append(p->bytes, 0, n);
        } else {
            put_u64(row, p->number);
        }
    }
    return row;
}

// Reverse of packed_row. Integers are read low byte first, matching what the put_ helpers write
// for unpack_row to work.
void unpack_row(const std::string& row, PropertySet& props) {
    auto num = [&](std::size_t at, int n) {
        std::uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(row[at + i]);
        return v;
    };
    // Stops once fewer than four bytes remain, so an empty row gives no cells.
    for (std::size_t at = 0; at + 4 <= row.size();) {
        Property p;
        p.id = static_cast<std::uint16_t>(num(at, 2));
        p.type = static_cast<std::uint16_t>(num(at + 2, 2));
        at += 4;
        if (is_variable(p.type)) {
            std::size_t n = num(at, 2);
            p.bytes = row.substr(at + 2, n);
            at += 2 + n;
        } else {
            p.number = num(at, 8);
            at += 8;
        }
        props.list().push_back(std::move(p));
    }
    // After the stored cells are read, these three columns are set to fixed values rather than the
    // message's own.
    props.set_bool(kMessageToMe, false);
    props.set_bool(kMessageCcMe, false);
    props.set_int32(kMessageStatus, 0);
}

// Row bytes in a table: the row itself, its cells on the heap, its index entry, and the heap's
// own bookkeeping.
std::uint64_t table_cost(std::size_t packed) { return 2 * packed + 64; }

}  // namespace

// The store id is random for each new file; resume reads it back from the checkpoint instead.
Result<void> PstFile::open(const std::filesystem::path& path, const std::string& display_name, bool* taken) {
    display_name_ = display_name;
    std::random_device random;
    for (auto& b : uid_) b = static_cast<std::uint8_t>(random());
    // If creation fails, no folders are set up, and `taken` is reported by the NDB layer.
    if (auto created = ndb_.create(path, taken); !created) return created;
    base_folders();
    return {};
}

namespace {
// A row record holds the folder and the message (each a length and four bytes), then the row's
// length and the row.
constexpr std::uint64_t kRowInRecord = 8 + 8 + 4;

// Each part is written as a 32-bit length followed by its bytes: parts "ab" and "c" give 4+2+4+1 =
// 11 bytes. text_fields splits the record back.
std::string text_record(std::initializer_list<std::string_view> parts) {
    std::string r;
    for (std::string_view p : parts) {
        put_u32(r, static_cast<std::uint32_t>(p.size()));
        r.append(p);
    }
    return r;
}
std::vector<std::string> text_fields(std::string_view r) {
    std::vector<std::string> out;
    // Each length is read low byte first. A tail shorter than four bytes is ignored.
    for (std::size_t at = 0; at + 4 <= r.size();) {
        std::size_t n = static_cast<std::uint8_t>(r[at]) | (static_cast<std::uint8_t>(r[at + 1]) << 8) |
                        (static_cast<std::uint8_t>(r[at + 2]) << 16) | (static_cast<std::size_t>(static_cast<std::uint8_t>(r[at + 3])) << 24);
        out.emplace_back(r.substr(at + 4, n));
        at += 4 + n;
    }
    return out;
}
// Reads up to the first four bytes, low byte first; a shorter string gives a value from only the
// bytes it has.
std::uint32_t u32_of(const std::string& s) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0 && static_cast<std::size_t>(i) < s.size(); --i) v = (v << 8) | static_cast<std::uint8_t>(s[i]);
    return v;
}
std::string u32_text(std::uint32_t v) {
    std::string s;
    put_u32(s, v);
    return s;
}
}  // namespace

// The NDB layer is synced first, so the cursor, block ids and journal size in the text describe
// what is on disk.
Result<std::string> PstFile::checkpoint() {
    auto state = ndb_.sync();
    if (!state) return tessaline::fail(state.error());
    std::string uid;
    // Each uid byte becomes two lowercase hex digits, 32 characters in all. resume parses them
    // back two at a time.
    for (auto b : uid_) {
        static const char* digits = "0123456789abcdef";
        uid += digits[b >> 4];
        uid += digits[b & 15];
    }
    tessaline::Json j{{"cursor", state->cursor},
                      {"next_bid", state->next_bid},
                      {"next_page_bid", state->next_page_bid},
                      {"journal", state->journal_size},
                      {"uid", uid},
                      {"name", bytes_json(display_name_)},
                      {"next_folder", next_folder_index_},
                      {"next_message", next_message_index_}};
    return j.dump();
}

Result<void> PstFile::resume(const std::filesystem::path& path, const std::string& checkpoint) {
    auto j = tessaline::parse_json_or_discarded(checkpoint);
    // Only the object shape and "cursor" are checked here; any other missing field throws from
    // at() and ends in the catch below.
    if (j.is_discarded() || !j.is_object() || !j.contains("cursor"))
        return tessaline::fail("The checkpoint of " + path.string() + " is not readable");
    try {
        display_name_ = bytes_from_json(j.at("name")).value_or("Personal Folders");
        std::string uid = j.at("uid").get<std::string>();
        // Pairs are read while both digits exist. A short uid leaves the remaining bytes as they
        // were; a non-hex pair throws from stoi.
        for (std::size_t i = 0; i < uid_.size() && 2 * i + 1 < uid.size(); ++i)
            uid_[i] = static_cast<std::uint8_t>(std::stoi(uid.substr(2 * i, 2), nullptr, 16));
        next_folder_index_ = j.at("next_folder").get<std::uint32_t>();
        next_message_index_ = j.at("next_message").get<std::uint32_t>();
        NdbState state{j.at("cursor").get<std::uint64_t>(), j.at("next_bid").get<std::uint64_t>(),
                       j.at("next_page_bid").get<std::uint64_t>(), j.at("journal").get<std::uint64_t>()};
        // The fixed folders must exist before the journal replays, so replayed 'F' records can
        // hang under Top or Deleted Items.
        base_folders();
        // reopen hands each journaled record to replay with its kind, payload and journal offset.
        return ndb_.reopen(path, state, [&](char kind, std::string_view payload, std::uint64_t at) { replay(kind, payload, at); });
    } catch (const std::exception&) {
        return tessaline::fail("The checkpoint of " + path.string() + " is not readable");
    }
}

// Repeats in memory what add_folder, add_row, close_folder and add_message did before the
// checkpoint. A record with the wrong field count is ignored.
void PstFile::replay(char kind, std::string_view payload, std::uint64_t at) {
    auto f = text_fields(payload);
    if (kind == 'F' && f.size() == 4) {
        std::uint32_t nid = u32_of(f[0]), parent = u32_of(f[1]);
        folders_[nid] = {nid, parent, f[2], f[3], {}, 0, {}, false};
        // operator[] makes an empty record for a parent not seen yet.
        folders_[parent].children.push_back(nid);
    } else if (kind == 'R' && f.size() == 3) {
        auto& folder = folders_[u32_of(f[0])];
        // The row bytes begin kRowInRecord bytes after the record's offset, which is where
        // close_folder reads them.
        folder.rows.push_back({u32_of(f[1]), at + kRowInRecord, static_cast<std::uint32_t>(f[2].size())});
        pending_rows_ += table_cost(f[2].size());
        ++folder.count;
        ++messages_;
    } else if (kind == 'C' && f.size() == 1) {
        auto& folder = folders_[u32_of(f[0])];
        // A closed folder's rows no longer count toward the projected size, just as in
        // close_folder.
        for (const auto& r : folder.rows) pending_rows_ -= table_cost(r.size);
        folder.rows.clear();
        folder.closed = true;
    } else if (kind == 'K' && f.size() == 2 && f[0].size() == 16) {
        NamedKey key;
        std::copy(f[0].begin(), f[0].end(), key.guid.begin());
        key.lid = u32_of(f[1]);
        names_.id_for(key);
    }
}

void PstFile::base_folders() {
    // Readers refuse a name map without entries, so the file always knows one name: the common
    // start time, which calendar items use anyway.
    names_.id_for({kPsetidCommon, 0x8516});
    // The root is its own parent.
    folders_[kRoot] = {kRoot, kRoot, "", "", {}, 0, {}, false};
    auto fixed = [&](std::uint32_t nid, std::uint32_t parent, const char* name) {
        folders_[nid] = {nid, parent, name, "", {}, 0, {}, false};
        folders_[parent].children.push_back(nid);
    };
    fixed(kTop, kRoot, "Top of Personal Folders");
    fixed(kSearchRoot, kRoot, "Search Root");
    fixed(kDeleted, kTop, "Deleted Items");
    // Only Deleted Items gets a container class among the fixed folders.
    folders_[kDeleted].container_class = "IPF.Note";
}

std::uint32_t PstFile::add_folder(std::uint32_t parent, const std::string& name, const std::string& container_class) {
    // Folder nids come from the index counter, which starts at 0x404 and is never reused.
    std::uint32_t nid = nid_of(next_folder_index_++, kNidNormalFolder);
    // An unknown parent falls back to Top of Personal Folders.
    if (!folders_.count(parent)) parent = kTop;
    folders_[nid] = {nid, parent, name, container_class, {}, 0, {}, false};
    folders_[parent].children.push_back(nid);
    // Journaled so that resume can rebuild the folder through replay.
    ndb_.journal('F', text_record({u32_text(nid), u32_text(parent), name, container_class}));
    return nid;
}

// The entry id is four zero bytes, the 16-byte store uid, then the nid: 24 bytes.
std::string PstFile::entry_id(std::uint32_t nid) const {
    std::string id(4, '\0');
    id.append(reinterpret_cast<const char*>(uid_.data()), uid_.size());
    put_u32(id, nid);
    return id;
}

// Writes the image's blocks, then registers the node with its data and subnode BIDs under
// `parent`.
Result<void> PstFile::write_node(std::uint32_t nid, std::uint32_t parent, const NodeImage& image) {
    auto blocks = pst::write_node(ndb_, image);
    if (!blocks) return tessaline::fail(blocks.error());
    ndb_.add_node({nid, blocks->data, blocks->sub, parent});
    return {};
}

// The estimate counts blocks, folders and tables still unwritten, on top of the message itself.
std::uint64_t PstFile::projected_size(std::uint64_t bytes) const {
    // Besides the message: the tables still to come, each folder's own nodes, the store, the
    // name map and the templates.
    std::uint64_t later = pending_rows_ + folders_.size() * 4096 + 32768;
    // With bytes = 80,000, four folders and nothing pending, the byte argument is 80,000 + 5,000 +
    // 4,096 + 16,384 + 32,768 = 138,248.
    return ndb_.projected_size(bytes + bytes / 16 + 4096 + later, bytes / 8000 + 8 + folders_.size() * 4, 1 + folders_.size() * 4);
}

namespace {

// True if any named property appears in the message's own properties, a recipient or an
// attachment.
bool has_named(const MessageObject& message) {
    auto named = [](const PropertySet& set) {
        for (const Property& p : set.list()) {
            if (p.named) return true;
        }
        return false;
    };
    if (named(message.props)) return true;
    for (const PropertySet& r : message.recipients) {
        if (named(r)) return true;
    }
    for (const PropertySet& a : message.attachments) {
        if (named(a)) return true;
    }
    return false;
}

// The message's node: its properties, its recipient table, its attachments and their table. It
// points into `message`, which must outlive it.
NodeImage message_image(MessageObject& message) {
    // Each build_pc and build_tc call gets its own counter starting at 0x100.
    std::uint32_t subnode = 0x100;
    NodeImage image = build_pc(message.props, subnode);

    std::vector<TableRow> recipient_rows;
    for (std::size_t i = 0; i < message.recipients.size(); ++i) {
        // Each recipient's row id is its position in the list.
        message.recipients[i].set_int32(kRowId, static_cast<std::int32_t>(i));
        recipient_rows.push_back({static_cast<std::uint32_t>(i), &message.recipients[i]});
    }
    std::uint32_t table_sub = 0x100;
    NodeImage recipients = build_tc(recipient_columns(), recipient_rows, table_sub);
    // The recipient table is always added, even with no recipients; the attachment table only when
    // there are attachments.
    recipients.nid = kNidRecipientTable;
    image.subnodes.push_back(std::move(recipients));

    if (!message.attachments.empty()) {
        std::vector<TableRow> attachment_rows;
        for (std::size_t i = 0; i < message.attachments.size(); ++i) {
            // The first attachment's index 0x401 with type 0x05 gives nid 0x8025, and each later
            // one adds 0x20.
            std::uint32_t attach_nid = nid_of(static_cast<std::uint32_t>(0x401 + i), kNidAttachment);
            message.attachments[i].set_int32(0x0E21, static_cast<std::int32_t>(i));  // attachment number
            std::uint32_t own = 0x100;
            NodeImage attachment = build_pc(message.attachments[i], own);
            attachment.nid = attach_nid;
            image.subnodes.push_back(std::move(attachment));
            attachment_rows.push_back({attach_nid, &message.attachments[i]});
        }
        std::uint32_t attach_sub = 0x100;
        NodeImage table = build_tc(attachment_columns(), attachment_rows, attach_sub);
        table.nid = kNidAttachmentTable;
        image.subnodes.push_back(std::move(table));
    }
    return image;
}

}  // namespace

std::optional<PreparedMessage> PstFile::prepare(MessageObject& message) {
    // A named property's id is the file's, given in the order the messages come.
    if (has_named(message)) return std::nullopt;
    PreparedMessage prepared;
    // Blocks go into the message's own list, not the file. Their BIDs are local and are shifted
    // when add_prepared appends them.
    auto blocks = pst::write_node(prepared.blocks, message_image(message));
    if (!blocks) return std::nullopt;  // written at its turn, which tells why
    prepared.data = blocks->data;
    prepared.sub = blocks->sub;
    prepared.row = packed_row(message.props);
    return prepared;
}

// Fails for an unknown nid as well as for a folder already closed.
Result<PstFile::FolderRecord*> PstFile::open_folder(std::uint32_t folder_nid) {
    auto folder = folders_.find(folder_nid);
    if (folder == folders_.end() || folder->second.closed) return tessaline::fail("A message came for a folder that is already written");
    return &folder->second;
}

void PstFile::add_row(FolderRecord& folder, std::uint32_t nid, const std::string& row) {
    // The journal offset is all that is kept; close_folder rereads the row from there.
    std::uint64_t at = ndb_.journal('R', text_record({u32_text(folder.nid), u32_text(nid), row}));
    folder.rows.push_back({nid, at + kRowInRecord, static_cast<std::uint32_t>(row.size())});
    pending_rows_ += table_cost(row.size());
    ++folder.count;
    ++messages_;
}

Result<void> PstFile::add_message(std::uint32_t folder_nid, MessageObject message) {
    auto folder = open_folder(folder_nid);
    if (!folder) return tessaline::fail(folder.error());
    // Names unknown before this message get new ids from assign. Each new key is journaled in
    // order, so replay reproduces the same ids.
    const std::size_t known_names = names_.size();
    names_.assign(message);
    for (std::size_t i = known_names; i < names_.size(); ++i) {
        const NamedKey& key = names_.at(i);
        ndb_.journal('K', text_record({std::string_view(reinterpret_cast<const char*>(key.guid.data()), key.guid.size()), u32_text(key.lid)}));
    }
    // The index is taken before the write, so a failed write leaves that index unused.
    std::uint32_t nid = nid_of(next_message_index_++, kNidMessage);
    if (auto written = write_node(nid, folder_nid, message_image(message)); !written) return written;
    add_row(**folder, nid, packed_row(message.props));
    return {};
}

Result<void> PstFile::add_prepared(std::uint32_t folder_nid, PreparedMessage& message) {
    auto folder = open_folder(folder_nid);
    if (!folder) return tessaline::fail(folder.error());
    std::uint32_t nid = nid_of(next_message_index_++, kNidMessage);
    // The appended blocks land after those already in the file; the returned shift moves each
    // local BID to its place.
    auto shift = ndb_.append_blocks(message.blocks);
    if (!shift) return tessaline::fail(shift.error());
    // BID 0 means "no blocks" and stays 0: data 3 with a shift of 1,000 becomes 1,003.
    auto own = [&](std::uint64_t bid) { return bid == 0 ? bid : bid + *shift; };
    ndb_.add_node({nid, own(message.data), own(message.sub), folder_nid});
    add_row(**folder, nid, message.row);
    return {};
}

Result<void> PstFile::close_folder(std::uint32_t folder_nid) {
    auto folder = folders_.find(folder_nid);
    // An unknown or already closed folder counts as success, so write_folder can call this for
    // every folder.
    if (folder == folders_.end() || folder->second.closed) return {};
    FolderRecord& f = folder->second;
    std::uint32_t sub = 0x100;
    std::string failure;
    // Written as it is built: the table of a folder of 100,000 messages is tens of megabytes.
    auto contents = stream_tc(
        ndb_, contents_columns(), f.rows.size(),
        [&](std::size_t i, PropertySet& props) {
        // The callback cannot return an error, so a failed read is kept in `failure` and checked
        // once streaming ends.
        auto row = ndb_.read_journal(f.rows[i].at, f.rows[i].size);
        if (row) unpack_row(*row, props);
        else failure = row.error();
        return f.rows[i].nid;
        },
        sub);
    if (!failure.empty()) return tessaline::fail(failure);
    if (!contents) return tessaline::fail(contents.error());
    // Subtracted only after the table is built, so a failure leaves the size estimate unchanged.
    for (const auto& r : f.rows) pending_rows_ -= table_cost(r.size);
    std::uint32_t index = f.nid >> 5;
    // The contents table reuses the folder's index with another node type and has no parent.
    if (auto w = write_node(nid_of(index, 0x0E), 0, *contents); !w) return w;
    // shrink_to_fit frees the row references, not just their count.
    f.rows.clear();
    f.rows.shrink_to_fit();
    f.closed = true;
    // Journaled only after the table is written, so a resume before this point still has every
    // row.
    ndb_.journal('C', text_record({u32_text(f.nid)}));
    return {};
}

Result<void> PstFile::write_folder(FolderRecord& f) {
    // Folders never closed get their contents table here.
    if (auto closed = close_folder(f.nid); !closed) return closed;
    std::uint32_t index = f.nid >> 5;
    PropertySet props;
    props.set_string(kDisplayName, f.name);
    props.set_int32(kContentCount, static_cast<std::int32_t>(f.count));
    props.set_int32(kContentUnread, 0);
    props.set_bool(kSubfolders, !f.children.empty());
    props.set_string(kContainerClass, f.container_class);
    std::uint32_t sub = 0x100;
    // Written under the folder's parent.
    if (auto w = write_node(f.nid, f.parent, build_pc(props, sub)); !w) return w;

    // Reserving keeps child_props from reallocating, so the pointers stored in `rows` stay valid.
    std::vector<PropertySet> child_props;
    child_props.reserve(f.children.size());
    for (std::uint32_t c : f.children) {
        const FolderRecord& child = folders_.at(c);
        PropertySet row;
        row.set_string(kDisplayName, child.name);
        row.set_int32(kContentCount, static_cast<std::int32_t>(child.count));
        row.set_int32(kContentUnread, 0);
        row.set_bool(kSubfolders, !child.children.empty());
        row.set_string(kContainerClass, child.container_class);
        child_props.push_back(std::move(row));
    }
    std::vector<TableRow> rows;
    for (std::size_t i = 0; i < f.children.size(); ++i) rows.push_back({f.children[i], &child_props[i]});
    sub = 0x100;
    if (auto w = write_node(nid_of(index, 0x0D), 0, build_tc(hierarchy_columns(), rows, sub)); !w) return w;
    sub = 0x100;
    // An empty table under a third node type at the same index.
    return write_node(nid_of(index, 0x0F), 0, build_tc(contents_columns(), {}, sub));
}

Result<void> PstFile::finish() {
    // folders_ is ordered by nid, so the fixed folders are written along with the user's own.
    for (auto& [nid, folder] : folders_) {
        if (auto w = write_folder(folder); !w) return w;
    }
    std::uint32_t sub = 0x100;
    PropertySet store;
    // The record key is the same uid that entry_id puts in every entry id.
    store.set_binary(kRecordKey, std::string(reinterpret_cast<const char*>(uid_.data()), uid_.size()));
    store.set_string(kDisplayName, display_name_);
    store.set_binary(0x35E0, entry_id(kTop));         // the folders the user sees
    store.set_binary(0x35E3, entry_id(kDeleted));     // deleted items
    store.set_binary(0x35E7, entry_id(kSearchRoot));  // search results
    store.set_int32(0x35DF, 0x89);                    // those three are valid
    store.set_int32(0x67FF, 0);                       // no password
    if (auto w = write_node(kNidStore, 0, build_pc(store, sub)); !w) return w;

    PropertySet map;
    // The bucket count is stored as property 0x0001 and also groups the entries, so the two must
    // match.
    constexpr std::uint32_t kBuckets = 251;
    map.set_int32(0x0001, kBuckets);
    map.set_binary(0x0002, names_.guid_stream());
    map.set_binary(0x0003, names_.entry_stream());
    map.set_binary(0x0004, std::string());
    // One binary property per non-empty bucket, numbered from 0x1000.
    for (auto& [bucket, entries] : names_.buckets(kBuckets)) map.set_binary(static_cast<std::uint16_t>(0x1000 + bucket), entries);
    sub = 0x100;
    if (auto w = write_node(kNidNameMap, 0, build_pc(map, sub)); !w) return w;

    // Templates a mail program copies when it makes new folders and tables.
    PropertySet empty;
    const std::pair<std::uint32_t, const std::vector<std::uint32_t>*> templates[] = {{0x60D, &hierarchy_columns()},
                                                                                     {0x60E, &contents_columns()},
                                                                                     {0x60F, &contents_columns()},
                                                                                     {0x610, &contents_columns()},
                                                                                     {kNidAttachmentTable, &attachment_columns()},
                                                                                     {kNidRecipientTable, &recipient_columns()}};
    // Each template is an empty table with its column list.
    for (const auto& [nid, cols] : templates) {
        sub = 0x100;
        if (auto w = write_node(nid, 0, build_tc(*cols, {}, sub)); !w) return w;
    }
    for (std::uint32_t nid : {kNidFolderTemplate, kNidSearchFolderTemplate}) {
        sub = 0x100;
        if (auto w = write_node(nid, 0, build_pc(empty, sub)); !w) return w;
    }
    // Passes the next unused folder and message indexes to the NDB layer before it completes the
    // file.
    ndb_.set_next_nid_index(kNidNormalFolder, next_folder_index_);
    ndb_.set_next_nid_index(kNidMessage, next_message_index_);
    return ndb_.finish();
}

}  // namespace vanta::pst
