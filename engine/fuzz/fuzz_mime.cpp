// One message's bytes through GMime into an item and on into the record the page reads, the way
// the explorer lists and shows a message, and through the attachment stripper that exports use.
#include "fuzz_input.hpp"
#include "mime/message.hpp"
#include "model/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    vanta::ReadOptions options;
    options.attachment_content = true;
    options.raw = true;
    options.on_problem = [](const std::string&) {};
    vanta::Item item;
    item.id = "0:0";
    vanta::read_message(bytes, options, item);
    // The page receives the record as JSON: every text in it must be valid UTF-8 or dump throws.
    std::string json = vanta::item_record(item).dump();
    (void)json;
    (void)vanta::body_text(item);
    (void)vanta::without_attachments(bytes);
    return 0;
}
