/*
 * Totals the items of a run's folders: for a mailbox on its own thread, since that needs a full
 * scan of each file, and for other sources at once in the constructor. total() waits for the count
 * and falls back to the caller's running tally when any folder failed. The source must outlive
 * this object, and the destructor joins the thread so the count never runs past it.
 */
#include "run/item_count.hpp"

namespace vanta {

ItemCount::ItemCount(Source& source, std::vector<const Folder*> folders) : source_(source), folders_(std::move(folders)) {
    if (source_.kind() == SourceKind::Mailbox) thread_ = std::thread([this] { count(); });
    else count();
}

ItemCount::~ItemCount() {
    if (thread_.joinable()) thread_.join();
}

void ItemCount::count() {
    long long sum = 0;
    for (const Folder* folder : folders_) {
        auto counted = source_.count_items(*folder);
        if (!counted) {
            failed_ = true;
            return;
        }
        sum += *counted;
    }
    known_ = sum;
}

long long ItemCount::total(long long seen) {
    if (thread_.joinable()) thread_.join();
    // With a failed count, the caller's own number of items seen stands in for the total.
    return failed_ ? seen : known_.load();
}

}  // namespace vanta
