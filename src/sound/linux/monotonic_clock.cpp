// SPDX-License-Identifier: MIT
// The two calls that read and wait on the monotonic clock, alone in this file
// so that a test can link a clock of its own in their place.

#include <cerrno>

#include "clock_time.h"

timespec clock_now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

int sleep_until(const timespec &t)
{
    int err;
    while ((err = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr)) == EINTR) {
    }
    return err;
}
