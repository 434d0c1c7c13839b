#pragma once
// The MSG writer: one compound file per item.
#include <memory>

#include "writers/writer.hpp"

namespace vanta {

std::unique_ptr<Writer> make_msg_writer();

}  // namespace vanta
