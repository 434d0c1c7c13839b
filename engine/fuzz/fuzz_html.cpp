// HTML to text on any bytes, as the explorer does for every listed item's preview.
#include "fuzz_input.hpp"
#include "text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view html(reinterpret_cast<const char*>(data), size);
    std::string text = vanta::html_to_text(html);
    // Tags and references are ASCII, so dropping or decoding them cannot split a character.
    if (vanta::is_valid_utf8(html)) vanta::fuzz::check(vanta::is_valid_utf8(text), "valid UTF-8 stays valid");
    (void)vanta::make_preview(text);
    return 0;
}
