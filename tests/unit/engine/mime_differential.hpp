#pragma once
// The reading of a message without GMime's object tree against GMime's reading of it, field for
// field and byte for byte, under each set of read options the commands use.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vanta::test {

struct Differential {
    std::size_t messages = 0;
    std::size_t taken = 0;                 // messages the fast reading read under every option set
    std::size_t declined_somewhere = 0;    // taken under some option sets only
    std::vector<std::string> differences;  // "<where> [<options>]: <field>"
};

// One message; `where` names it in a difference.
void compare_message(std::string_view bytes, const std::string& where, Differential& out);

// Every message of an mbox as the mbox reader splits it; false when the file cannot be read.
bool compare_mbox(const std::filesystem::path& path, Differential& out);

}  // namespace vanta::test
