#pragma once
// One message object as the bytes of an MSG file (a compound file with property streams).
#include <string>
#include <vector>

#include "writers/msg/properties.hpp"

namespace vanta {

// Named properties of the message get their ids here, from the file's own name map. The file
// comes as pieces to be written one after the other: its large values are not copied into one.
std::vector<std::string> msg_file_pieces(mapi::MessageObject message);

}  // namespace vanta
