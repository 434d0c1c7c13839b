// PST files: our checker verifies the structure (checksums, B-trees, allocation maps, heaps,
// tables) and reads the objects back; Debian's readpst and pffexport must see the same folders,
// messages and attachments.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "pst_checker.hpp"
#include "test_items.hpp"
#include "writers/pst/ndb.hpp"
#include "writers/pst/pst_writer.hpp"

namespace {
namespace fs = std::filesystem;
using namespace pst_test;

// The node id the top folder must have; its low five bits, 0x8022 & 0x1F = 0x02, mark a folder in
// the same way walk tells folders from messages.
constexpr std::uint32_t kTop = 0x8022;

// What read_pst collects from one file: the reader stays open so tests can fetch properties and
// subnodes afterwards, and the maps are keyed by folder path, "" for the top folder and
// "/Inbox/Work" style below it.
struct Read {
    pstcheck::PstReader reader;
    std::map<std::string, std::vector<std::uint32_t>> messages;  // folder path -> message nids
    std::map<std::string, std::string> classes;                  // folder path -> container class
};

// Walks the folder tree from "Top of Personal Folders" through the hierarchy tables and checks
// each folder's tables against its nodes.
void walk(Read& r, std::uint32_t folder, const std::string& path) {
    auto& rd = r.reader;
    // The folder's table node ids share its index and change only the low five bits: for 0x8022
    // the index is 0x401, giving 0x802D for the hierarchy table and 0x802E for the contents table.
    std::uint32_t index = folder >> 5;
    auto hierarchy = rd.table((index << 5) | 0x0D);
    auto contents = rd.table((index << 5) | 0x0E);
    std::vector<std::uint32_t> subfolders, messages;
    // A child whose low five bits are 0x02 is taken as a subfolder, and every other child counts
    // as a message, so any other node type hung under a folder would raise the message count.
    for (std::uint32_t c : rd.children(folder)) ((c & 0x1F) == 0x02 ? subfolders : messages).push_back(c);
    EXPECT_EQ(hierarchy.size(), subfolders.size()) << path;
    EXPECT_EQ(contents.size(), messages.size()) << path;
    pstcheck::Props props = rd.properties(folder);
    // Property 0x3602 of the folder must equal the number of message children; operator[] yields a
    // zero Value when the property is absent, so a missing one passes only for an empty folder.
    EXPECT_EQ(props[0x3602].number, messages.size()) << path;
    for (const auto& row : contents) {
        // Each contents row carries its message's node id in 0x67F2; at() throws if a row lacks
        // it, which fails the test.
        std::uint32_t nid = static_cast<std::uint32_t>(row.at(0x67F2).number);
        EXPECT_TRUE(std::count(messages.begin(), messages.end(), nid)) << path;
        // The row's copy of 0x0037 must match the message's own property context.
        EXPECT_EQ(rd.string_of(row, 0x0037), rd.string_of(rd.properties(nid), 0x0037));
    }
    r.messages[path] = messages;
    r.classes[path] = rd.string_of(props, 0x3613);
    // Recursion comes after this folder's maps are filled, so folders are recorded in preorder;
    // each subfolder's path appends the 0x3001 string of its hierarchy row, so two sibling folders
    // with the same name would share one key and the later one would replace the earlier.
    for (const auto& row : hierarchy) {
        std::uint32_t nid = static_cast<std::uint32_t>(row.at(0x67F2).number);
        EXPECT_EQ(rd.string_of(row, 0x3001), rd.string_of(rd.properties(nid), 0x3001));
        walk(r, nid, path + "/" + rd.string_of(row, 0x3001));
    }
}

// Opens the file, finds the top folder through the store's property context (node 0x21) and walks
// the whole tree into r; the reader also records faults while the walk reads tables and
// properties, so problems() is checked again at the end.
void read_pst(Read& r, const fs::path& file) {
    ASSERT_TRUE(r.reader.open(file)) << r.reader.problems().front();
    pstcheck::Props store = r.reader.properties(0x21);
    // The store's 0x35E0 must be exactly 24 bytes; its last four bytes give the top folder's node
    // id.
    ASSERT_EQ(store[0x35E0].bytes.size(), 24u);
    std::uint32_t top = static_cast<std::uint32_t>(pstcheck::Value{}.number);
    const std::string& id = store[0x35E0].bytes;
    // Bytes 20 to 23 are read little-endian: the bytes 22 80 00 00 give 0x8022.
    top = static_cast<std::uint8_t>(id[20]) | (static_cast<std::uint8_t>(id[21]) << 8) | (static_cast<std::uint8_t>(id[22]) << 16) |
          (static_cast<std::uint32_t>(static_cast<std::uint8_t>(id[23])) << 24);
    EXPECT_EQ(top, kTop);
    walk(r, top, "");
    // GoogleTest evaluates the streamed message only when the check fails, so front() is reached
    // only when problems() holds an entry.
    EXPECT_TRUE(r.reader.problems().empty()) << r.reader.problems().front();
}

struct AttachmentRead {
    std::string name;
    std::string data;
};
// Looks among the message's subnodes for the attachment table at id 0x671; each row's 0x67F2 names
// the subnode holding that attachment's properties, where 0x3707 gives the name and 0x3701 the raw
// bytes. A message with no such subnode yields an empty list, and a row naming an absent subnode
// makes at() throw.
std::vector<AttachmentRead> attachments_of(pstcheck::PstReader& rd, std::uint32_t message) {
    std::vector<AttachmentRead> out;
    auto subs = rd.subnodes(rd.nodes().at(message).sub);
    if (!subs.count(0x671)) return out;
    for (const auto& row : rd.table(subs[0x671])) {
        auto nid = static_cast<std::uint32_t>(row.at(0x67F2).number);
        pstcheck::Props a = rd.properties(subs.at(nid));
        out.push_back({rd.string_of(a, 0x3707), a[0x3701].bytes});
    }
    return out;
}

// What pffexport (Debian's pff-tools, a second independent reader) finds: per folder below
// "Top of Personal Folders", the subject and the attachments (name:size) of every message.
std::map<std::string, std::multiset<std::string>> pff_view(const fs::path& file, const fs::path& out, int* status) {
    std::map<std::string, std::multiset<std::string>> view;
    // stderr is merged into the log so a failing run reports pffexport's own output.
    std::string log = capture("pffexport -q -t '" + out.string() + "' '" + file.string() + "' 2>&1", status);
    if (*status != 0) ADD_FAILURE() << "pffexport could not run or read the file: " << log;
    // pffexport writes its tree into the target path with ".export" appended; only the part below
    // "Top of Personal Folders" is compared.
    const fs::path top = out.string() + ".export/Top of Personal Folders";
    // When the export produced nothing an empty view is returned; the status check above has
    // already recorded the failure.
    if (!fs::is_directory(top)) return view;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
        if (!e.is_directory()) continue;
        std::string name = e.path().filename().string();
        std::string folder = fs::relative(e.path().parent_path(), top).string();
        // A directory counts as a message only when its name starts with "Message" and it holds
        // OutlookHeaders.txt; any other directory not named "Message…" or "Attachments" is
        // recorded as a folder, and operator[] creates an empty set so folders without messages
        // still show.
        if (name.rfind("Message", 0) != 0 || !fs::exists(e.path() / "OutlookHeaders.txt")) {
            if (name.rfind("Message", 0) != 0 && name != "Attachments") view[fs::relative(e.path(), top).string()];
            continue;
        }
        std::ifstream in(e.path() / "OutlookHeaders.txt");
        std::string line, subject;
        while (std::getline(in, line)) {
            // The last Subject line wins; tabs and spaces after the eight characters of "Subject:"
            // are skipped.
            if (line.rfind("Subject:", 0) == 0) subject = line.substr(line.find_first_not_of("\t ", 8));
        }
        std::vector<std::string> atts;
        if (fs::is_directory(e.path() / "Attachments")) {
            for (const auto& a : fs::directory_iterator(e.path() / "Attachments")) {
                std::string n = a.path().filename().string();
                // The exported file name carries a prefix up to its first underscore, which is
                // dropped; with no underscore find gives npos, npos + 1 wraps to 0 and the whole
                // name is kept. The size is that of the file on disk.
                atts.push_back(n.substr(n.find('_') + 1) + ":" + std::to_string(fs::file_size(a.path())));
            }
        }
        // Sorting makes the key independent of directory order, so a message yields
        // "Hi|a.txt:10,b.pdf:4000," just as expected builds it from the items.
        std::sort(atts.begin(), atts.end());
        std::string key = subject + "|";
        for (const auto& a : atts) key += a + ",";
        view[folder].insert(key);
    }
    return view;
}

// Defined below with the readpst view, whose key format it shares.
std::multiset<std::string> expected(const std::vector<vanta::Item>& items);

TEST(PstWriter, FoldersMessagesAndAttachmentsReadBack) {
    auto dir = scratch("pst");
    vanta::ConvertOptions options;
    // An attachment of 300000 bytes, which the comment says needs a data tree of many blocks.
    vanta::Item big = message(3, 300000, "big.dat");  // a data tree of many blocks
    big.text_body = std::string(20000, 'x');          // a body too large for the heap
    big.to.clear();
    // Forty recipients in one To string, each ending in ", ", which should give forty To rows in
    // the recipients table checked below.
    for (int i = 0; i < 40; ++i) big.to += "Person " + std::to_string(i) + " <p" + std::to_string(i) + "@example.org>, ";
    FolderItems inbox{{"0", "Inbox", 3, {}, ""}, {}, {message(1, 10, "a.txt"), message(2), big}};
    FolderItems work{{"0.0", "Work", 1, {}, ""}, {"Work"}, {message(4, 4000, "w.pdf")}};
    FolderItems empty{{"0.1", "Empty", 0, {}, ""}, {"Empty"}, {}};
    auto writer = vanta::make_pst_writer();
    std::vector<fs::path> files;
    // run returns an empty string on success and fills files with each finished PST.
    ASSERT_EQ(run(*writer, dir / "Box", {inbox, work, empty}, options, &files), "");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], dir / "Box.pst");
    // After a finished run the hidden in-progress name must be gone.
    EXPECT_FALSE(fs::exists(dir / ".Box.pst.part"));

    Read r;
    read_pst(r, files[0]);
    std::set<std::string> folders;
    for (const auto& [path, ids] : r.messages) folders.insert(path);
    // Besides the three given folders the writer adds the top folder ("") and Deleted Items, and
    // Work and Empty appear below Inbox.
    EXPECT_EQ(folders, (std::set<std::string>{"", "/Deleted Items", "/Inbox", "/Inbox/Work", "/Inbox/Empty"}));
    ASSERT_EQ(r.messages["/Inbox"].size(), 3u);
    EXPECT_EQ(r.classes["/Inbox"], "IPF.Note");
    auto& rd = r.reader;
    // Messages are listed in the order the reader gives the folder's children, which the test
    // takes to be the order written, so index 2 is big.
    std::uint32_t third = r.messages["/Inbox"][2];
    pstcheck::Props p = rd.properties(third);
    EXPECT_EQ(rd.string_of(p, 0x0037), big.subject);
    EXPECT_EQ(rd.string_of(p, 0x1000), big.text_body);
    // The HTML body is compared as raw bytes, not through string_of.
    EXPECT_EQ(p[0x1013].bytes, big.html_body);
    auto atts = attachments_of(rd, third);
    ASSERT_EQ(atts.size(), 1u);
    EXPECT_EQ(atts[0].name, "big.dat");
    EXPECT_EQ(atts[0].data, big.attachments[0].content);
    auto subs = rd.subnodes(rd.nodes().at(third).sub);
    // Subnode 0x692 of the message holds a table with one row per recipient.
    EXPECT_EQ(rd.table(subs.at(0x692)).size(), 41u);  // 40 To and one Cc
    auto small = attachments_of(rd, r.messages["/Inbox"][0]);
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(small[0].data, inbox.items[0].attachments[0].content);
    EXPECT_TRUE(rd.problems().empty()) << rd.problems().front();

    ASSERT_TRUE(installed("pffexport", "pff-tools"));
    {
        int status = -1;
        auto view = pff_view(files[0], dir / "pff", &status);
        EXPECT_EQ(status, 0);
        // A folder with no messages appears only because pff_view creates an entry for every
        // folder directory.
        EXPECT_TRUE(view.count("Inbox/Empty"));
        EXPECT_TRUE(view.count("Deleted Items"));
        // This pff-tools release decodes characters beyond the BMP wrongly (our own reader and
        // olefile read them right), so subjects are compared up to the first of them.
        auto bmp = [](const std::multiset<std::string>& keys) {
            std::multiset<std::string> out;
            for (const std::string& k : keys) {
                std::size_t bar = k.find('|');
                std::string subject = k.substr(0, bar);
                for (std::size_t i = 0; i < subject.size(); ++i) {
                    // A byte whose top five bits are 11110 starts a four-byte UTF-8 sequence, a
                    // character beyond the BMP: 0xF0 & 0xF8 = 0xF0, while the two-byte lead 0xC3
                    // gives 0xC0 and is kept.
                    if ((static_cast<unsigned char>(subject[i]) & 0xF8) == 0xF0) {
                        subject.resize(i);
                        break;
                    }
                }
                // Only the subject is cut; the attachment part from the bar on is kept whole.
                out.insert(subject + k.substr(bar));
            }
            return out;
        };
        // view["Inbox"] creates an empty set if pffexport lost the folder, so the comparison fails
        // rather than throwing.
        EXPECT_EQ(bmp(view["Inbox"]), bmp(expected(inbox.items)));
        EXPECT_EQ(bmp(view["Inbox/Work"]), bmp(expected(work.items)));
    }
    fs::remove_all(dir);
}

}  // namespace

namespace {

// What readpst (Debian's pst-utils) finds: folder names it processed, and per folder directory
// the subject and attachments (name, size) of every message it wrote.
struct ReadpstView {
    // Taken from readpst's log, one per "Processing Folder" line, so a folder processed twice
    // counts once.
    std::set<std::string> folder_names;
    std::map<std::string, std::multiset<std::string>> messages;  // folder -> "subject|name:size,..."
    // Stays -1 until capture sets it.
    int status = -1;
};

ReadpstView readpst(const fs::path& file, const fs::path& out) {
    ReadpstView view;
    fs::create_directories(out);
    // stderr is merged into the log so both the folder lines and any error message are captured.
    std::string log = capture("readpst -S -D -j 0 -o '" + out.string() + "' '" + file.string() + "' 2>&1", &view.status);
    if (view.status != 0) ADD_FAILURE() << "readpst could not run or read the file: " << log;
    for (std::size_t at = log.find("Processing Folder \""); at != std::string::npos; at = log.find("Processing Folder \"", at + 1)) {
        // 19 is the length of `Processing Folder "`, so from points at the name's first character;
        // the name ends at the next double quote.
        std::size_t from = at + 19;
        view.folder_names.insert(log.substr(from, log.find('"', from) - from));
    }
    std::map<std::string, std::map<std::string, std::vector<std::string>>> by_folder;  // folder -> number -> attachments
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        if (!e.is_regular_file()) continue;
        // The folder key is the directory relative to out, for example "Mail/Inbox/Work".
        std::string folder = fs::relative(e.path().parent_path(), out).string();
        std::string name = e.path().filename().string();
        std::size_t digits = name.find_first_not_of("0123456789");
        // A name of digits only is a message file: "12" registers message 12 even when it has no
        // attachments.
        if (digits == std::string::npos) {
            by_folder[folder][name];
        } else if (digits > 0 && name[digits] == '-') {
            by_folder[folder][name.substr(0, digits)].push_back(name.substr(digits + 1) + ":" + std::to_string(fs::file_size(e.path())));
        }
    }
    for (auto& [folder, numbers] : by_folder) {
        for (auto& [number, attachments] : numbers) {
            // The subject is the rest of the first line starting with "Subject: " (nine
            // characters), or empty if there is none.
            std::ifstream in(out / folder / number);
            std::string line, subject;
            while (std::getline(in, line)) {
                if (line.rfind("Subject: ", 0) == 0) {
                    subject = line.substr(9);
                    break;
                }
            }
            std::sort(attachments.begin(), attachments.end());
            std::string key = subject + "|";
            for (const auto& a : attachments) key += a + ",";
            view.messages[folder].insert(key);
        }
    }
    return view;
}

// The same view, expected from the items written.
std::multiset<std::string> expected(const std::vector<vanta::Item>& items) {
    std::multiset<std::string> out;
    for (const auto& item : items) {
        std::vector<std::string> atts;
        for (const auto& a : item.attachments) atts.push_back(a.file_name + ":" + std::to_string(a.content.size()));
        std::sort(atts.begin(), atts.end());
        std::string key = item.subject + "|";
        for (const auto& a : atts) key += a + ",";
        out.insert(key);
    }
    return out;
}

// Items whose stored header says the same subject as the item (readpst shows the header).
vanta::Item plain(int n, std::size_t attachment = 0, const std::string& name = "") {
    vanta::Item item = message(n, attachment, name);
    item.subject = "Message " + std::to_string(n);
    return item;
}

TEST(PstWriter, ReadpstSeesTheSameFoldersMessagesAndAttachments) {
    ASSERT_TRUE(installed("readpst", "pst-utils"));
    auto dir = scratch("readpst");
    // 10,000 messages, many with attachments, one above 8 MiB (a two-level data tree).
    FolderItems inbox{{"0", "Inbox", -1, {}, ""}, {}, {}};
    FolderItems work{{"0.0", "Work", -1, {}, ""}, {"Work"}, {}};
    FolderItems deep{{"0.0.0", "Deep \xC3\xA9", -1, {}, ""}, {"Work", "Deep \xC3\xA9"}, {}};
    FolderItems empty{{"0.1", "Empty", 0, {}, ""}, {"Empty"}, {}};
    // Every tenth message (i % 10 == 0) goes to Work, so 1000 land there and 9000 in Inbox; every
    // third gets an attachment of 100 + (i * 37) % 20000 bytes, and every seventh a non-ASCII
    // name: i = 21 gets 877 bytes named "résumé 21.doc".
    for (int i = 0; i < 10000; ++i) {
        auto& target = i % 10 == 0 ? work : inbox;
        target.items.push_back(plain(i, i % 3 == 0 ? static_cast<std::size_t>(100 + (i * 37) % 20000) : 0,
                                     i % 7 == 0 ? "r\xC3\xA9sum\xC3\xA9 " + std::to_string(i) + ".doc" : ""));
    }
    // 9 << 20 is 9,437,184 bytes, above the 8 MiB the comment names.
    deep.items.push_back(plain(20000, 9 << 20, "large.iso"));
    vanta::ConvertOptions options;
    auto writer = vanta::make_pst_writer();
    std::vector<fs::path> files;
    ASSERT_EQ(run(*writer, dir / "Mail", {inbox, work, deep, empty}, options, &files), "");
    ASSERT_EQ(files.size(), 1u);

    Read ours;
    // Our own checker reads the whole file first, so structural faults show before readpst's view
    // is compared.
    read_pst(ours, files[0]);
    EXPECT_EQ(ours.messages["/Inbox"].size(), inbox.items.size());

    ReadpstView view = readpst(files[0], dir / "out");
    EXPECT_EQ(view.status, 0);
    // The top folder is not in the expected set; Deleted Items, which the writer adds, is, and the
    // nested folder is named in UTF-8.
    EXPECT_EQ(view.folder_names, (std::set<std::string>{"Deleted Items", "Inbox", "Work", "Deep \xC3\xA9", "Empty"}));
    // readpst's directories sit under "Mail", so each folder key starts there.
    EXPECT_EQ(view.messages["Mail/Inbox"], expected(inbox.items));
    EXPECT_EQ(view.messages["Mail/Inbox/Work"], expected(work.items));
    EXPECT_EQ(view.messages["Mail/Inbox/Work/Deep \xC3\xA9"], expected(deep.items));
    fs::remove_all(dir);
}

}  // namespace

namespace {

TEST(PstWriter, SplitStartsANewFileBeforeTheLimitIsPassed) {
    auto dir = scratch("split");
    vanta::ConvertOptions options;
    options.split_pst = true;
    options.max_pst_size_mb = 1;
    FolderItems inbox{{"0", "Inbox", -1, {}, ""}, {}, {}};
    FolderItems sub{{"0.0", "Sub", -1, {}, ""}, {"Sub"}, {}};
    // Sixty messages of 60000-byte attachments are 3.6 MB, more than three 1 MiB files can hold.
    for (int i = 0; i < 40; ++i) inbox.items.push_back(message(i, 60000));
    for (int i = 40; i < 60; ++i) sub.items.push_back(message(i, 60000));
    sub.items.push_back(message(99, 1500000, "oversize.bin"));  // larger than the limit: a file of its own
    auto writer = vanta::make_pst_writer();
    std::vector<fs::path> files;
    ASSERT_EQ(run(*writer, dir / "Box", {inbox, sub}, options, &files), "");
    // The first split file keeps the plain name and later ones are numbered from _2.
    ASSERT_GE(files.size(), 4u);
    EXPECT_EQ(files[0], dir / "Box.pst");
    EXPECT_EQ(files[1], dir / "Box_2.pst");
    std::size_t total = 0, sub_total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].string());
        // Every file except the last must stay within 1u << 20 = 1,048,576 bytes; the test expects
        // the oversize message, written last, to be in the last file.
        if (i + 1 < files.size()) {
            EXPECT_LE(fs::file_size(files[i]), 1u << 20);
        }
        Read r;
        read_pst(r, files[i]);
        for (const auto& [path, ids] : r.messages) total += ids.size();
        // operator[] adds an empty entry in files without Sub, so they add 0.
        sub_total += r.messages["/Inbox/Sub"].size();
        // Every file has the folder chain of the messages it holds.
        EXPECT_TRUE(r.messages.count("/Inbox"));
    }
    // 40 + 20 + 1 = 61 messages over all files, none lost or doubled, 21 of them in Sub.
    EXPECT_EQ(total, 61u);
    EXPECT_EQ(sub_total, 21u);
    fs::remove_all(dir);
}

// A limit of 0 MB is rejected with this message before anything is created, so dir stays empty.
TEST(PstWriter, BadSizeLimitIsAClearError) {
    auto dir = scratch("badsize");
    vanta::ConvertOptions options;
    options.split_pst = true;
    options.max_pst_size_mb = 0;
    auto writer = vanta::make_pst_writer();
    EXPECT_EQ(run(*writer, dir / "Box", {{{"0", "Inbox", 1, {}, ""}, {}, {message(1)}}}, options),
              "The maximum PST size must be at least 1 MB, not 0");
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove_all(dir);
}

// The writer is destroyed inside the block without finish() or a checkpoint, as if the run were
// stopped.
TEST(PstWriter, AStoppedRunLeavesNoFileUnderTheFinalName) {
    auto dir = scratch("cancel");
    vanta::ConvertOptions options;
    vanta::WriteContext context;
    context.output_root = dir / "Box";
    context.options = &options;
    {
        auto writer = vanta::make_pst_writer();
        ASSERT_TRUE(writer->begin(context));
        ASSERT_TRUE(writer->begin_folder({"0", "Inbox", 1, {}, ""}, {}));
        ASSERT_TRUE(writer->write(message(1, 1000), 0));
        // While writing, the data lives under the hidden ".Box.pst.part" name.
        EXPECT_TRUE(fs::exists(dir / ".Box.pst.part")) << "unfinished, it has a name no output can have";
        EXPECT_FALSE(fs::exists(dir / "Box.pst"));
    }  // stopped before any checkpoint: nothing could take the file up, so nothing stays
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove_all(dir);
}

// A paused run of another input of the same name holds the hidden name: this run takes another,
// and the paused run's file and journal keep their bytes.
TEST(PstWriter, AnotherRunsUnfinishedFileIsLeftAlone) {
    auto dir = scratch("other-run");
    const std::string theirs = "the unfinished file of a paused run";
    {
        // Plants another run's hidden file and journal under the names this run would try first.
        std::ofstream(dir / ".Box.pst.part") << theirs;
        std::ofstream(dir / ".Box.pst.part.journal") << theirs;
    }
    auto writer = vanta::make_pst_writer();
    std::vector<fs::path> files;
    // {} gives default options.
    ASSERT_EQ(run(*writer, dir / "Box", {{{"0", "Inbox", 1, {}, ""}, {}, {message(1), message(2)}}}, {}, &files), "");
    ASSERT_EQ(files, std::vector<fs::path>{dir / "Box.pst"});
    Read r;
    read_pst(r, files[0]);
    EXPECT_EQ(r.messages["/Inbox"].size(), 2u);
    for (const char* name : {".Box.pst.part", ".Box.pst.part.journal"}) {
        std::ifstream in(dir / name);
        std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(kept, theirs) << name;
    }
    std::size_t entries = 0;
    // Counts entries other than Box.pst: only the two planted files may be there, so this run left
    // neither a part file nor a journal of its own.
    for (const auto& e : fs::directory_iterator(dir)) entries += e.path() != dir / "Box.pst";
    EXPECT_EQ(entries, 2u) << "nothing of this run is left beside its file";
    fs::remove_all(dir);
}

TEST(PstWriter, AResumedRunGoesOnFromTheCheckpoint) {
    auto dir = scratch("resume");
    vanta::ConvertOptions options;
    options.split_pst = true;
    options.max_pst_size_mb = 1;
    vanta::WriteContext context;
    context.output_root = dir / "Box";
    context.options = &options;
    std::vector<fs::path> files;
    // on_file records each finished file, in the killed run and again in the resumed one.
    context.on_file = [&](const fs::path& p) { files.push_back(p); };
    const vanta::Folder inbox{"0", "Inbox", -1, {}, ""}, sub{"0.0", "Sub", -1, {}, ""};
    std::string state;
    {
        auto writer = vanta::make_pst_writer();
        ASSERT_TRUE(writer->begin(context));
        ASSERT_TRUE(writer->begin_folder(inbox, {}));
        // Twenty messages of 100000 bytes, about 2 MB, force at least one split under the 1 MB
        // limit before the checkpoint.
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(writer->write(message(i, 100000), i));  // past one split
        ASSERT_TRUE(writer->end_folder());
        ASSERT_TRUE(writer->begin_folder(sub, {"Sub"}));
        for (int i = 20; i < 23; ++i) ASSERT_TRUE(writer->write(message(i, 1000), i - 20));
        // Taken after messages 20 to 22 in Sub; the returned string is all the resumed run is
        // given.
        auto saved = writer->checkpoint_state();
        ASSERT_TRUE(saved) << saved.error();
        state = *saved;
        // Written after the checkpoint: a resumed run writes these again.
        for (int i = 23; i < 25; ++i) ASSERT_TRUE(writer->write(message(i, 1000), i - 20));
    }  // the run is killed here
    // Files the killed run finished before the checkpoint.
    const std::size_t finished_before = files.size();
    ASSERT_GE(finished_before, 1u);
    files.clear();
    // The resumed run gets the same context plus the saved state.
    context.resume_state = state;
    auto writer = vanta::make_pst_writer();
    auto begun = writer->begin(context);
    ASSERT_TRUE(begun) << begun.error();
    // Sub is opened again and writing goes on from message 23, whose index in the folder is 3,
    // right after the three kept before the checkpoint.
    ASSERT_TRUE(writer->begin_folder(sub, {"Sub"}));
    for (int i = 23; i < 30; ++i) ASSERT_TRUE(writer->write(message(i, 1000), i - 20));
    ASSERT_TRUE(writer->end_folder());
    ASSERT_TRUE(writer->finish());
    // The resumed run reports the earlier files again plus exactly one new file holding the rest.
    ASSERT_EQ(files.size(), finished_before + 1);  // the earlier files are listed again
    std::multiset<std::string> subjects;
    for (const fs::path& f : files) {
        Read r;
        read_pst(r, f);
        for (const auto& [path, ids] : r.messages) {
            for (std::uint32_t id : ids) subjects.insert(r.reader.string_of(r.reader.properties(id), 0x0037));
        }
    }
    std::multiset<std::string> want;
    // Messages 0 to 29 each exactly once: 23 and 24, written after the checkpoint in the killed
    // run, must not survive beside their rewritten copies.
    for (int i = 0; i < 30; ++i) want.insert(message(i).subject);
    EXPECT_EQ(subjects, want);  // each message once: none lost, none twice
    // Only .pst files may remain: no part file and no journal.
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().extension(), ".pst") << e.path();
    ASSERT_TRUE(installed("readpst", "pst-utils"));
    ASSERT_TRUE(installed("pffexport", "pff-tools"));
    {
        ReadpstView view = readpst(files.back(), dir / "out");
        EXPECT_EQ(view.status, 0);
        EXPECT_EQ(view.folder_names.count("Sub"), 1u);
    }
    {
        int status = -1;
        auto view = pff_view(files.back(), dir / "pff", &status);
        EXPECT_EQ(status, 0);
        // Sub in the last file holds 20 to 22 from before the checkpoint and 23 to 29 from after
        // it.
        EXPECT_EQ(view["Inbox/Sub"].size(), 7u + 3u);  // three before the checkpoint, seven after
    }
    fs::remove_all(dir);
}

TEST(PstWriter, CalendarItemsGoToACalendarFolder) {
    auto dir = scratch("calendar");
    vanta::Item event;
    event.kind = vanta::ItemKind::Event;
    event.subject = "Planning";
    vanta::CalendarData cal;
    cal.start = vanta::DateTime{1710237600, 60, false, false};
    // The end is 3600 seconds after the start.
    cal.end = vanta::DateTime{1710241200, 60, false, false};
    cal.location = "Room 4";
    cal.attendees = {{"Bob", "bob@example.org"}};
    event.calendar = cal;
    vanta::Attachment a;
    a.file_name = "agenda.txt";
    a.content = "1. budget";
    event.attachments.push_back(a);
    vanta::ConvertOptions options;
    auto writer = vanta::make_pst_writer();
    std::vector<fs::path> files;
    // Written as a calendar source, so the folder and its item get appointment classes.
    ASSERT_EQ(run(*writer, dir / "Cal", {{{"0", "Work calendar", 1, {}, ""}, {}, {event}}}, options, &files, vanta::SourceKind::Calendar), "");
    Read r;
    read_pst(r, files.at(0));
    EXPECT_EQ(r.classes["/Work calendar"], "IPF.Appointment");
    ASSERT_EQ(r.messages["/Work calendar"].size(), 1u);
    auto& rd = r.reader;
    pstcheck::Props p = rd.properties(r.messages["/Work calendar"][0]);
    EXPECT_EQ(rd.string_of(p, 0x001A), "IPM.Appointment");
    // The start is a named property: find its id through the name map of the file.
    pstcheck::Props map = rd.properties(0x61);
    const std::string& guids = map[0x0002].bytes;
    const std::string& entries = map[0x0003].bytes;
    const unsigned char appointment[16] = {0x02, 0x20, 0x06, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
    std::uint16_t start_id = 0, location_id = 0;
    // Each entry is a 4-byte lid followed by a 4-byte info word, both little-endian; a trailing
    // part shorter than 8 bytes is ignored.
    for (std::size_t at = 0; at + 8 <= entries.size(); at += 8) {
        auto word = [&](std::size_t o) {
            return static_cast<std::uint32_t>(static_cast<std::uint8_t>(entries[o]) | (static_cast<std::uint8_t>(entries[o + 1]) << 8) |
                                              (static_cast<std::uint8_t>(entries[o + 2]) << 16) |
                                              (static_cast<std::uint32_t>(static_cast<std::uint8_t>(entries[o + 3])) << 24));
        };
        std::uint32_t lid = word(at), info = word(at + 4);
        // The low 16 bits of info hold the GUID index shifted left by one; indexes below 3 do not
        // point into the GUID stream and are skipped, index 3 is its entry at offset 0 and index 4
        // the one at offset 16.
        std::size_t guid = (info & 0xFFFF) >> 1;
        // Entries whose GUID lies past the stream or differs from the 16 bytes above are skipped.
        if (guid < 3 || (guid - 3) * 16 + 16 > guids.size() ||
            guids.compare((guid - 3) * 16, 16, reinterpret_cast<const char*>(appointment), 16) != 0)
            continue;
        // The high 16 bits give the property's index, and its id is 0x8000 plus it: index 5 gives
        // 0x8005.
        if (lid == 0x820D) start_id = static_cast<std::uint16_t>(0x8000 + (info >> 16));
        if (lid == 0x8208) location_id = static_cast<std::uint16_t>(0x8000 + (info >> 16));
    }
    // location_id is not asserted: if it stays 0 the string comparison below fails instead.
    ASSERT_NE(start_id, 0);
    // The Unix time is expected as 100-ns ticks since 1601: (1710237600 + 11644473600) × 10^7 =
    // 133,547,112,000,000,000.
    EXPECT_EQ(p[start_id].number, (1710237600ULL + 11644473600ULL) * 10000000ULL);
    EXPECT_EQ(rd.string_of(p, location_id), "Room 4");
    auto atts = attachments_of(rd, r.messages["/Work calendar"][0]);
    ASSERT_EQ(atts.size(), 1u);
    EXPECT_EQ(atts[0].data, "1. budget");
    fs::remove_all(dir);
}

// The format's checksum (reflected 0xEDB88320, no inversion), bit by bit, against the one the
// file uses, over lengths around the steps a fast one takes, and taken in two parts.
TEST(PstChecksum, IsTheFormatsCrc32) {
    // Processes one byte at a time: the byte is XORed in, then each of eight shifts XORs in the
    // polynomial when the low bit was set; crc is both seed and result, so there is no inversion
    // before or after.
    auto reference = [](std::string_view data, std::uint32_t crc) {
        for (unsigned char c : data) {
            crc ^= c;
            for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
        }
        return crc;
    };
    // Lengths just around 8, 16 and 64 bytes and others, including 0, so every remainder case of a
    // faster implementation is met.
    for (std::size_t size : {0, 1, 3, 7, 8, 9, 15, 16, 17, 63, 64, 496, 4097, 8176, 100003}) {
        const std::string data = bytes_of(size, static_cast<unsigned>(size));
        EXPECT_EQ(vanta::pst::crc32(data), reference(data, 0)) << size << " bytes";
        // The split is at a third: 100003 bytes give a first part of 33334, and 0 bytes give two
        // empty parts.
        const std::size_t half = size / 3;
        // The first part's checksum is passed as the seed for the rest, and chaining must equal
        // one pass over all the data.
        EXPECT_EQ(vanta::pst::crc32(std::string_view(data).substr(half), vanta::pst::crc32(std::string_view(data).substr(0, half))),
                  reference(data, 0))
            << size << " bytes in two parts";
    }
}

// Heap in use, all arenas and mapped chunks.
std::size_t heap_in_use() {
    // glibc's mallinfo2: uordblks counts bytes allocated in the arenas and hblkhd bytes in
    // separately mapped chunks, together the heap in use.
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// A file of many messages: their nodes (rising ids) stay in the journal and the used space is
// kept as ranges, so the memory held does not grow with them; the node index and allocation maps
// written at the end hold every node, the folders' ones added out of order among them, across a
// resume from a checkpoint and over several allocation maps.
TEST(PstNdb, IndexesOfManyMessagesStayOutOfMemoryAndReadBack) {
    auto dir = scratch("ndb");
    const fs::path path = dir / "many.pst";
    constexpr std::uint32_t kMessages = 300000;
    std::vector<vanta::pst::NodeEntry> added;
    // Reserved before the first measure so the vector's own growth is not counted as memory the
    // file holds.
    added.reserve(kMessages + 16);  // before the memory is measured
    std::vector<std::uint64_t> bids;
    // Records each node in added for the comparison at the end and hands it to the file; the data
    // block is picked cyclically, so nid 0x200004 with 300 blocks uses bids[156].
    auto add = [&](vanta::pst::NdbFile& file, std::uint32_t nid, std::uint32_t parent) {
        added.push_back({nid, bids[nid % bids.size()], 0, parent});
        file.add_node(added.back());
    };
    // Folder ids end in 0x02 and message ids in 0x04 below the index: folder_nid(0x404) = 0x8082,
    // message_nid(0x10000) = 0x200004.
    auto folder_nid = [](std::uint32_t index) { return (index << 5) | 0x02; };
    auto message_nid = [](std::uint32_t index) { return (index << 5) | 0x04; };
    vanta::pst::NdbState state;
    {
        vanta::pst::NdbFile file;
        ASSERT_TRUE(file.create(path));
        for (int i = 0; i < 300; ++i) {  // 2.4 MB of blocks: about ten allocation maps
            auto bid = file.write_block(bytes_of(100 + 27 * i, static_cast<unsigned>(i)), false);
            ASSERT_TRUE(bid);
            bids.push_back(*bid);
        }
        add(file, folder_nid(0x404), 0x122);
        const std::size_t before = heap_in_use();
        for (std::uint32_t i = 0; i < kMessages / 2; ++i) {
            add(file, message_nid(0x10000 + i), folder_nid(0x404));
            // At i = 0, 50000 and 100000 the folders 0x405, 0x406 and 0x407 are added between the
            // messages, so folder ids arrive among higher message ids.
            if (i % 50000 == 0) add(file, folder_nid(0x405 + i / 50000), folder_nid(0x404));
        }
        // 150,000 messages must add under 4u << 20 = 4,194,304 bytes, fewer than 28 bytes per
        // node.
        EXPECT_LT(heap_in_use(), before + (4u << 20)) << "nodes held in memory";
        // sync returns the state for reopening; the file is then abandoned, so the reopen below
        // starts from that state alone.
        auto synced = file.sync();
        ASSERT_TRUE(synced) << synced.error();
        state = *synced;
        file.abandon();
    }
    vanta::pst::NdbFile file;
    auto reopened = file.reopen(path, state, [](char, std::string_view, std::uint64_t) {});
    ASSERT_TRUE(reopened) << reopened.error();
    for (std::uint32_t i = kMessages / 2; i < kMessages; ++i) add(file, message_nid(0x10000 + i), folder_nid(0x405));
    // folder_nid(0x40A) = 0x8142, far below the message ids from 0x200004 on that came before it.
    add(file, folder_nid(0x40A), folder_nid(0x404));
    // More blocks written after the reopen extend the used space over further allocation maps.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(file.write_block(bytes_of(8000, static_cast<unsigned>(i)), false));
    auto finished = file.finish();
    ASSERT_TRUE(finished) << finished.error();

    pstcheck::PstReader reader;
    reader.open(path);
    EXPECT_TRUE(reader.problems().empty()) << reader.problems().front();
    // 300,005 nodes: 2 × 150,000 messages plus folders 0x404, 0x405 to 0x407 and 0x40A.
    ASSERT_EQ(reader.nodes().size(), added.size());
    for (const vanta::pst::NodeEntry& node : added) {
        auto found = reader.nodes().find(node.nid);
        ASSERT_NE(found, reader.nodes().end()) << node.nid;
        // Data block, subnode block and parent of each node must read back as added.
        EXPECT_EQ(std::tie(found->second.data, found->second.sub, found->second.parent), std::tie(node.bid_data, node.bid_sub, node.parent))
            << node.nid;
    }
    fs::remove_all(dir);
}

// Messages made ahead (their blocks and checksums built on a worker, their ids given when the
// file takes them) make the file that writing them in turn makes: the same nodes on the same
// blocks, and each object reads back the same. The items cover a data tree (a large attachment),
// a subnode index over two leaves (hundreds of attachments) and an event, whose named
// properties the file must take in turn, between the others.
TEST(PstWriter, MessagesMadeAheadAreTheMessagesWrittenInTurn) {
    auto dir = scratch("ahead");
    vanta::Item big = message(3, 300000, "big.dat");
    big.text_body = std::string(20000, 'x');
    vanta::Item many = message(4);
    for (int i = 0; i < 400; ++i) {
        vanta::Attachment a;
        a.file_name = "part" + std::to_string(i) + ".txt";
        a.content = bytes_of(50 + i, static_cast<unsigned>(i));
        a.size = a.content.size();
        many.attachments.push_back(a);
    }
    vanta::Item event = message(5, 20, "agenda.txt");
    event.kind = vanta::ItemKind::Event;
    vanta::CalendarData cal;
    cal.start = vanta::DateTime{1710237600, 60, false, false};
    cal.end = vanta::DateTime{1710241200, 60, false, false};
    cal.location = "Room 4";
    event.calendar = cal;
    // The event is in both Inbox and Work, so its named properties are met a second time after
    // other messages.
    FolderItems inbox{{"0", "Inbox", -1, {}, ""}, {}, {message(1, 10, "a.txt"), big, event, many, message(2)}};
    FolderItems work{{"0.0", "Work", -1, {}, ""}, {"Work"}, {message(6, 9000, "w.pdf"), event, message(7)}};
    vanta::ConvertOptions options;
    Read in_turn, made_ahead;
    // The same input is written in turn (false) and made ahead (true) under different names.
    for (bool ahead : {false, true}) {
        auto writer = vanta::make_pst_writer();
        std::vector<fs::path> files;
        ASSERT_EQ(run(*writer, dir / (ahead ? "Ahead" : "InTurn"), {inbox, work}, options, &files, vanta::SourceKind::Mailbox, ahead), "");
        ASSERT_EQ(files.size(), 1u);
        read_pst(ahead ? made_ahead : in_turn, files[0]);
    }
    auto& a = in_turn.reader;
    auto& b = made_ahead.reader;
    EXPECT_TRUE(b.problems().empty()) << b.problems().front();
    // Same folder paths, with the same message ids in the same order.
    EXPECT_EQ(in_turn.messages, made_ahead.messages);
    ASSERT_EQ(a.nodes().size(), b.nodes().size());
    // Two property maps are equal when they have the same ids with identical type, number and
    // bytes.
    auto same = [](const pstcheck::Props& x, const pstcheck::Props& y) {
        if (x.size() != y.size()) return false;
        for (const auto& [id, v] : x) {
            auto w = y.find(id);
            if (w == y.end() || w->second.type != v.type || w->second.number != v.number || w->second.bytes != v.bytes) return false;
        }
        return true;
    };
    for (const auto& [path, nids] : in_turn.messages) {
        for (std::uint32_t nid : nids) {
            const pstcheck::Node& x = a.nodes().at(nid);
            const pstcheck::Node& y = b.nodes().at(nid);
            // Both files must place each message on the same data and subnode blocks under the
            // same parent.
            EXPECT_EQ(std::tie(x.data, x.sub, x.parent), std::tie(y.data, y.sub, y.parent)) << path << " " << nid;
            EXPECT_TRUE(same(a.properties(nid), b.properties(nid))) << path << " " << nid;
            auto atts_a = attachments_of(a, nid), atts_b = attachments_of(b, nid);
            ASSERT_EQ(atts_a.size(), atts_b.size()) << path << " " << nid;
            for (std::size_t i = 0; i < atts_a.size(); ++i) {
                EXPECT_EQ(atts_a[i].name, atts_b[i].name);
                // Compared through EXPECT_TRUE so a mismatch does not print the large attachment
                // contents.
                EXPECT_TRUE(atts_a[i].data == atts_b[i].data) << path << " " << nid << " attachment " << i;
            }
        }
    }
    // Index 3 of Inbox is many, so all 400 attachments must be reachable through its subnode index
    // of two leaves.
    EXPECT_EQ(attachments_of(b, made_ahead.messages["/Inbox"].at(3)).size(), 400u);
    fs::remove_all(dir);
}

}  // namespace

namespace {

// Checks a PST made elsewhere (the benchmark's 100,000-message file, for one), on request only:
//   PST_CHECK_FILE=big.pst engine_pst_tests --gtest_also_run_disabled_tests --gtest_filter='PstChecker.*'
// It is no part of the suite (CMakeLists.txt leaves it out), so no run shows it as skipped.
TEST(PstChecker, DISABLED_FileNamedByTheEnvironment) {
    const char* file = std::getenv("PST_CHECK_FILE");
    // Fails at once when the variable is unset or empty.
    ASSERT_TRUE(file && *file) << "set PST_CHECK_FILE to the PST to check";
    Read r;
    read_pst(r, file);
    std::size_t total = 0;
    for (const auto& [path, ids] : r.messages) total += ids.size();
    // Prints the totals the walk found, the top folder and Deleted Items included.
    std::printf("%zu messages in %zu folders\n", total, r.messages.size());
}

}  // namespace
