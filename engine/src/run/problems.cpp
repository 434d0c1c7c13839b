/*
 * Collects a run's problems that do not stop it: each one is logged, but only the first kKept
 * texts are kept, plus a count of the rest.
 */
#include "run/problems.hpp"

#include "run/run_log.hpp"

namespace vanta {

void ProblemList::add(std::string text) {
    if (logged_) run_log().line("problem: " + text);
    if (kept_.size() < kKept) kept_.push_back(std::move(text));
    else ++dropped_;
}

void ProblemList::cut_to(std::size_t count) {
    if (count >= this->count()) return;
    // Example: 100 kept and 50 dropped; cut_to(120) leaves 20 dropped, while cut_to(80) trims the
    // kept texts to 80.
    if (count <= kept_.size()) {
        kept_.resize(count);
        dropped_ = 0;
    } else {
        dropped_ = count - kept_.size();
    }
}

tessaline::Json ProblemList::json() const {
    tessaline::Json list = kept_;
    if (dropped_ > 0) {
        list.push_back("... and " + std::to_string(dropped_) + " more problems" + (logged_ ? " (see the log)" : ""));
    }
    return list;
}

}  // namespace vanta
