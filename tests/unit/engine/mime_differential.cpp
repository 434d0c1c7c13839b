/*
 * Runs the fast reader and GMime's reader on the same message bytes under each option set, and
 * records every field where the two resulting Items disagree. compare_mbox splits a file with
 * MboxScanner and hands each message to compare_message. For each OptionSet, compare_message
 * builds ReadOptions and lets read_message_fast try first. Only when the fast reader accepts does
 * it run read_message_with_gmime on a second Item seeded the same way. compare_items then appends
 * one "<where> [<set>]: <field>" line per difference to the shared Differential, and the two
 * readers' problem reports are compared as ordered lists.
 */
#include "mime_differential.hpp"

#include <optional>

#include "mime/fast_message.hpp"
#include "mime/message.hpp"
#include "mime/part_reading.hpp"
#include "model/records.hpp"
#include "readers/mbox_scanner.hpp"

namespace vanta::test {
namespace {

// One column of the comparison. Each flag is copied straight into ReadOptions. header_text stays
// false unless a set names it, and only the mail-store set does.
struct OptionSet {
    const char* name;
    bool bodies;
    bool attachment_content;
    std::size_t body_limit;
    bool header_text = false;
};

// extract's records, the writers that decode whole bodies, those that keep attachment bytes,
// extract-attachment, a limit that cuts bodies in the middle of a decoded piece, and the mail
// stores, which keep the header block as text.
const OptionSet kOptionSets[] = {
    {"records", true, false, kRecordSourceLimit},
    {"bodies", true, false, SIZE_MAX},
    {"bodies and attachments", true, true, SIZE_MAX},
    {"attachments only", false, true, SIZE_MAX},
    {"short bodies", true, false, 37},
    {"mail stores (header text)", true, true, SIZE_MAX, true},
};

// Appends one "<where>: <field>" line per field that differs, naming attachments by index, e.g.
// "box @0 [records]: size of attachment 2". A date present on one side only counts as a difference
// before any member is compared.
void compare_items(const Item& fast, const Item& slow, const std::string& where, std::vector<std::string>& out) {
    auto differ = [&](const char* field) { out.push_back(where + ": " + field); };
    if (fast.subject != slow.subject) differ("subject");
    if (fast.from != slow.from) differ("from");
    if (fast.to != slow.to) differ("to");
    if (fast.cc != slow.cc) differ("cc");
    if (fast.message_id != slow.message_id) differ("message_id");
    if (fast.date.has_value() != slow.date.has_value() ||
        (fast.date && (fast.date->unix_seconds != slow.date->unix_seconds || fast.date->offset_minutes != slow.date->offset_minutes ||
                       fast.date->date_only != slow.date->date_only || fast.date->floating != slow.date->floating)))
        differ("date");
    if (fast.size != slow.size) differ("size");
    if (fast.kind != slow.kind) differ("kind");
    if (fast.text_body != slow.text_body) differ("text_body");
    if (fast.html_body != slow.html_body) differ("html_body");
    if (fast.headers != slow.headers) differ("headers");
    // A count mismatch ends the comparison, because the loop below indexes both vectors with the
    // same i.
    if (fast.attachments.size() != slow.attachments.size()) {
        differ("attachment count");
        return;
    }
    for (std::size_t i = 0; i < fast.attachments.size(); ++i) {
        const Attachment& a = fast.attachments[i];
        const Attachment& b = slow.attachments[i];
        const std::string n = " of attachment " + std::to_string(i);
        if (a.file_name != b.file_name) differ(("file_name" + n).c_str());
        if (a.media_type != b.media_type) differ(("media_type" + n).c_str());
        if (a.size != b.size) differ(("size" + n).c_str());
        if (a.is_inline != b.is_inline) differ(("is_inline" + n).c_str());
        if (a.content_id != b.content_id) differ(("content_id" + n).c_str());
        if (a.uri != b.uri) differ(("uri" + n).c_str());
        if (a.content != b.content) differ(("content" + n).c_str());
    }
}

}  // namespace

void compare_message(std::string_view bytes, const std::string& where, Differential& out) {
    init_mime();
    ++out.messages;
    std::size_t taken = 0;
    for (const OptionSet& set : kOptionSets) {
        std::vector<std::string> fast_problems, slow_problems;
        ReadOptions options;
        options.bodies = set.bodies;
        options.attachment_content = set.attachment_content;
        options.body_limit = set.body_limit;
        options.header_text = set.header_text;
        Item fast, slow;
        // Both Items start with the same id, kind and size, so differences in these fields or in
        // problem texts come from the readers alone.
        fast.id = slow.id = "f:0";
        fast.kind = slow.kind = ItemKind::Message;
        fast.size = slow.size = bytes.size();
        options.on_problem = [&](const std::string& text) { fast_problems.push_back(text); };
        // False means the fast reader declined this message under these options. GMime is then not
        // run, and nothing is compared for this set.
        if (!read_message_fast(bytes, options, fast)) continue;
        ++taken;
        options.on_problem = [&](const std::string& text) { slow_problems.push_back(text); };
        read_message_with_gmime(bytes, options, slow);
        const std::string at = where + " [" + set.name + "]";
        compare_items(fast, slow, at, out.differences);
        // Problems are compared as ordered lists, so the same reports in another order still count
        // as a difference.
        if (fast_problems != slow_problems) out.differences.push_back(at + ": problems");
    }
    // A message declined under every set adds to neither counter, only to messages.
    if (taken == std::size(kOptionSets)) ++out.taken;
    else if (taken > 0) ++out.declined_somewhere;
}

// Each message is labelled by file name and byte offset, e.g. "box.mbox @1024". The result is
// false when the file cannot be opened or the scanner stops on an error, even after some messages
// were compared.
bool compare_mbox(const std::filesystem::path& path, Differential& out) {
    MboxScanner scanner;
    if (!scanner.open(path)) return false;
    MboxMessage message;
    while (scanner.next(message, true)) compare_message(message.bytes, path.filename().string() + " @" + std::to_string(message.offset), out);
    return !scanner.error();
}

}  // namespace vanta::test
