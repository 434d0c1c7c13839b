#pragma once
// The problems of one run that do not stop it, as a reply's "Errors" lists them: the first
// kKept texts, then one line that counts the rest, so a mailbox of a million broken messages
// still gives a short reply.
#include <cstddef>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace vanta {

class ProblemList {
public:
    static constexpr std::size_t kKept = 100;

    // With `logged`, every problem also goes to the run log, and the counting line says so.
    explicit ProblemList(bool logged = true) : logged_(logged) {}

    void add(std::string text);
    bool empty() const { return kept_.empty(); }
    // Problems added so far; cut_to goes back to an earlier count (the run log keeps them all).
    std::size_t count() const { return kept_.size() + dropped_; }
    void cut_to(std::size_t count);
    // The first problem; only when not empty.
    const std::string& first() const { return kept_.front(); }
    // The kept texts, then "... and N more problems" when some were dropped.
    tessaline::Json json() const;

private:
    bool logged_;
    std::vector<std::string> kept_;
    std::size_t dropped_ = 0;
};

}  // namespace vanta
