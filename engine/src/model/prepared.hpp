#pragma once
// What a run makes of one item ahead of writing it, on any thread: work that needs neither the
// output nor the items before it (a rendered page, an item's JSON record). Empty when the writer
// does it all as it writes.
#include <memory>
#include <string>
#include <vector>

namespace vanta {

struct Prepared {
    std::vector<std::string> parts;
    std::shared_ptr<void> object;  // a writer's own structure, built ahead
    bool empty() const { return parts.empty() && !object; }
};

}  // namespace vanta
