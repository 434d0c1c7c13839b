/*
 * Gives each engine command a body that does no work: explore, extract, extract-attachment and
 * convert reply with an error and return 1, while merge and service return 1 with no reply.
 */
#include "commands.hpp"

#include "output.hpp"

namespace vanta {

void init_libraries() {}

int run_explore(const std::string&) { write_reply(error_reply("explore is not built yet")); return 1; }
int run_extract(const std::string&, const std::string&) { write_reply(error_reply("extract is not built yet")); return 1; }
int run_extract_attachment(const std::string&, const std::string&, const std::string&) {
    write_reply(error_reply("extract-attachment is not built yet"));
    return 1;
}
int run_convert(const ConvertRequest&) { write_reply(error_reply("convert is not built yet")); return 1; }
int run_merge(const std::string&, const std::vector<std::string>&) { return 1; }
int run_service() { return 1; }

}  // namespace vanta
