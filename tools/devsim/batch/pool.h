// A pool of workers that runs the jobs of a batch (a sweep's cut points, a
// trial's devices), each job a function that starts child runs and returns
// the word its outcome is counted under.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace devsim::batch {

class Progress;

// The number of processors this process may run on (at least 1).
unsigned processors();

// Runs job(0) .. job(count - 1) on `workers` threads, each job once, the
// lowest index first. A job stores its own result (by its index) and returns
// its outcome word for the progress. When the batch is interrupted, no new
// job starts; the jobs running finish (their children ended) and the function
// returns the signal; 0 when every job ran. Jobs must not throw.
int run_jobs(size_t count, unsigned workers, const std::function<std::string(size_t)>& job,
             Progress* progress = nullptr);

}  // namespace devsim::batch
