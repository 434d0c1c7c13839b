#pragma once
// Reading the common shapes of a message without GMime's object tree: a message makes some thirty
// GObjects there, and freeing each takes process-wide locks that the workers of a run contend for.
#include <string_view>

#include "model/model.hpp"
#include "model/read_options.hpp"

namespace vanta {

// Fills the fields read_message fills when the message is one this reading is sure to read
// exactly as GMime's reading does, and returns true; otherwise returns false and leaves `item`
// as it was, for GMime's reading.
bool read_message_fast(std::string_view bytes, const ReadOptions& options, Item& item);

}  // namespace vanta
