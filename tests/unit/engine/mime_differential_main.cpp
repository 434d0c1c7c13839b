// By hand over large inputs: mime_differential <mbox>... prints, for each mbox, its messages, how
// many the fast reading read, and every difference from GMime's reading; exits 1 on any.
#include <cstdio>

#include "mime_differential.hpp"

int main(int argc, char** argv) {
    bool same = true;
    for (int i = 1; i < argc; ++i) {
        vanta::test::Differential result;
        if (!vanta::test::compare_mbox(argv[i], result)) {
            std::printf("%s: cannot be read\n", argv[i]);
            same = false;
            continue;
        }
        std::printf("%s: %zu messages, %zu read by the fast reading (%zu under some options only), %zu differences\n", argv[i],
                    result.messages, result.taken, result.declined_somewhere, result.differences.size());
        for (std::size_t d = 0; d < result.differences.size() && d < 40; ++d) std::printf("  %s\n", result.differences[d].c_str());
        same = same && result.differences.empty();
    }
    return same ? 0 : 1;
}
