#pragma once
// The PST writer: one Unicode PST file per input, or several when a size limit splits it.
#include <memory>

#include "writers/writer.hpp"

namespace vanta {

std::unique_ptr<Writer> make_pst_writer();

}  // namespace vanta
