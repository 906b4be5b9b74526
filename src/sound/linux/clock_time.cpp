// SPDX-License-Identifier: MIT
#include "clock_time.h"

#include <cerrno>

// Deadline arithmetic on the monotonic clock: a time read here is shifted, compared and slept
// until, all on the same clock.
timespec clock_now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

timespec shifted_ns(timespec t, int64_t ns)
{
    const int64_t total = t.tv_nsec + ns;
    t.tv_sec += total / 1000000000LL;
    t.tv_nsec = long(total % 1000000000LL);
    // Division truncates toward zero: 5 s 0 ns moved by -1 leaves -1 ns, borrowed into 4 s
    // 999999999 ns, as later and clock_nanosleep need.
    if (t.tv_nsec < 0) {
        t.tv_sec -= 1;
        t.tv_nsec += 1000000000L;
    }
    return t;
}

bool later(const timespec &a, const timespec &b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

int sleep_until(const timespec &t)
{
    int err;
    // The deadline is absolute, so restarting adds no delay; the error comes as the return value,
    // not in errno.
    while ((err = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr)) == EINTR) {
    }
    return err;
}
