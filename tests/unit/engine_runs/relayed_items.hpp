#pragma once
// The items a relay sent, in order, gathered from all its "extract-items" events.
#include <vector>

#include "common/json.hpp"
#include "fake_app.hpp"

namespace tessaline::testing {

inline std::vector<Json> relayed_items(const std::vector<EmittedEvent>& events) {
    std::vector<Json> items;
    for (const EmittedEvent& e : events) {
        if (e.name != "extract-items") continue;
        for (const Json& item : e.payload.at("items")) items.push_back(item);
    }
    return items;
}

}  // namespace tessaline::testing
