// The calling thread's processor time for a piece of work. Tests that guard
// against work growing with the square of its input bound this, not the
// wall clock: a machine busy with other builds and tests stretches the wall
// clock, not the work.
#pragma once

#include <ctime>

namespace kesta_test {

template <class F>
double thread_cpu_seconds(F &&f)
{
    auto now = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    };
    double start = now();
    f();
    return now() - start;
}

}  // namespace kesta_test
