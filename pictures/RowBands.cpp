/*
 * Spreads numbered bands over short-lived threads and returns once they have all finished.
 */
#include "pictures/RowBands.h"

#include <pthread.h>
#include <sched.h>

#include <vector>

namespace pictures {

namespace {

struct Job {
    const std::function<void(int)>* work;
    int band;
};

void* RunJob(void* arg)
{
    const auto* job = static_cast<const Job*>(arg);
    (*job->work)(job->band);
    return nullptr;
}

} // namespace

int CoresHere()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // 0 asks for the calling thread's own mask.
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}

void InBands(int bands, std::size_t stack, const std::function<void(int band)>& work)
{
    const auto n = bands > 0 ? static_cast<std::size_t>(bands) : 0;
    // Sized before any thread starts: each holds a pointer into jobs, which must not move.
    std::vector<Job> jobs(n);
    std::vector<pthread_t> threads(n);
    std::vector<bool> started(n, false);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack);
    for (std::size_t k = 1; k < n; ++k) {
        jobs[k] = {&work, int(k)};
        started[k] = pthread_create(&threads[k], &attr, RunJob, &jobs[k]) == 0;
    }
    pthread_attr_destroy(&attr);
    if (n > 0)
        work(0);
    // Bands refused a thread run here in turn: of 3 with band 2 refused, this thread runs 0, then
    // 2.
    for (std::size_t k = 1; k < n; ++k)
        if (!started[k])
            work(int(k));
    // The threads use work and jobs by address, so none may outlast this call.
    for (std::size_t k = 1; k < n; ++k)
        if (started[k])
            pthread_join(threads[k], nullptr);
}

} // namespace pictures
