#include "tools/devsim/batch/pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "tools/devsim/batch/children.h"
#include "tools/devsim/batch/progress.h"

namespace devsim::batch {

unsigned processors() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) {
            return static_cast<unsigned>(n);
        }
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

int run_jobs(size_t count, unsigned workers, const std::function<std::string(size_t)>& job,
             Progress* progress) {
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (;;) {
            if (interrupt_signal() != 0) {
                return;
            }
            size_t i = next.fetch_add(1);
            if (i >= count) {
                return;
            }
            if (progress != nullptr) {
                progress->started(i);
            }
            std::string outcome = job(i);
            if (progress != nullptr && interrupt_signal() == 0) {
                progress->done(i, outcome);
            }
        }
    };
    size_t n = std::clamp<size_t>(workers, 1, std::max<size_t>(count, 1));
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (size_t t = 0; t < n; ++t) {
        threads.emplace_back(work);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    if (progress != nullptr) {
        progress->finish();
    }
    return interrupt_signal();
}

}  // namespace devsim::batch
