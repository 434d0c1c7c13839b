#pragma once
// The number of items of some folders, for progress lines only. A mailbox is counted on another
// thread while its items are read (its count opens a scanner of its own), so a read never waits
// for a first pass over the whole file; other sources are counted before the read.
#include <atomic>
#include <thread>
#include <vector>

#include "readers/source.hpp"

namespace vanta {

class ItemCount {
public:
    ItemCount(Source& source, std::vector<const Folder*> folders);
    ~ItemCount();
    ItemCount(const ItemCount&) = delete;
    ItemCount& operator=(const ItemCount&) = delete;

    // The total once counted, else 0 (a progress line's "not known yet").
    long long so_far() const { return std::max<long long>(0, known_.load()); }
    // Waits for the count; `seen` when it failed (the read then says why).
    long long total(long long seen);
    // After total: whether the count is the input's own (it did not fail).
    bool known() const { return !failed_; }

private:
    void count();

    Source& source_;
    std::vector<const Folder*> folders_;
    std::atomic<long long> known_{-1};
    bool failed_ = false;
    std::thread thread_;
};

}  // namespace vanta
