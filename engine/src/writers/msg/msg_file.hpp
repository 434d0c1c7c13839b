#pragma once
// One message object as the bytes of an MSG file (a compound file with property streams).
#include <string>

#include "writers/msg/properties.hpp"

namespace vanta {

// Named properties of the message get their ids here, from the file's own name map.
std::string msg_file_bytes(mapi::MessageObject message);

}  // namespace vanta
