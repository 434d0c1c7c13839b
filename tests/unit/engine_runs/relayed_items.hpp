#pragma once
// The items a relay sent, in order, one from each of its "extract-item" events.
#include <vector>

#include "common/json.hpp"
#include "fake_app.hpp"

namespace tessaline::testing {

inline std::vector<Json> relayed_items(const std::vector<EmittedEvent>& events) {
    std::vector<Json> items;
    for (const EmittedEvent& e : events) {
        if (e.name == "extract-item") items.push_back(e.payload.at("item"));
    }
    return items;
}

}  // namespace tessaline::testing
