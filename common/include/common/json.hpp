#pragma once
// Every target precompiles the JSON library, so headers may use it in full.
#include <nlohmann/json.hpp>

namespace tessaline {
using Json = nlohmann::json;                 // object keys in byte order
using OrderedJson = nlohmann::ordered_json;  // records written in declared order
}  // namespace tessaline
