#pragma once
// The files a run leaves behind besides its results: its pause marker and its lease in the
// private folder, and the hidden half-written checkpoint of an engine killed while it saved one.
// They go when their run ends, and a start-up sweeps those whose run is not live.
#include <filesystem>
#include <string>

#include "platform/process.hpp"

namespace tessaline::engine_runs {

// A run's lease: "pst_run_<id>.lock" in the private folder, locked by this host while the run
// lives. A lock goes with its process however that ends, so a sweep (of this host's next start,
// or of another instance of the same user) tells a live run's files from stale ones. Invalid when
// no lease could be made; the run goes on without one.
platform::UniqueFd take_run_lease(const std::string& id);

// After a run's engine has ended: its pause marker and its lease go, and for a conversion
// (`checkpoint` not empty) the hidden temporary files of that checkpoint that no live engine
// holds. The checkpoint itself and a send's log stay: a later run resumes from them.
void clean_up_after_run(const std::string& id, platform::UniqueFd lease, const std::filesystem::path& checkpoint);

// At start-up: in the private folder, the pause markers, leases and half-written send logs of
// runs whose lease nobody holds; in the checkpoints folder, hidden temporary checkpoints whose
// run's journal nobody holds. Only regular files of this user, named as ours, are touched.
void sweep_stale_run_files();

// Whether some process holds a lock (flock) on the file, as the kernel lists them; when that list
// cannot be read, the file counts as held, so nothing live is ever removed.
bool lock_held(const std::filesystem::path& path);

}  // namespace tessaline::engine_runs
