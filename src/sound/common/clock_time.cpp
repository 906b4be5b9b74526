// SPDX-License-Identifier: MIT
#include "clock_time.h"

// Does deadline arithmetic on timespecs; each paced wait moves the shared pace_deadline on by its
// length and sleeps until then.
timespec shifted_ns(timespec t, int64_t ns)
{
    const int64_t total = t.tv_nsec + ns;
    t.tv_sec += total / 1000000000LL;
    t.tv_nsec = long(total % 1000000000LL);
    // The remainder takes total's sign: 0 ns moved by -1 leaves -1, so a second is borrowed,
    // giving 999999999.
    if (t.tv_nsec < 0) {
        t.tv_sec -= 1;
        t.tv_nsec += 1000000000L;
    }
    return t;
}

int64_t ns_between(const timespec &a, const timespec &b)
{
    return (int64_t(b.tv_sec) - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
}

bool later(const timespec &a, const timespec &b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

bool was_stopped(const timespec &due, const timespec &now)
{
    return later(now, shifted_ns(due, stopped_ns));
}

// Written by pace_restart and pace_wait_ns; read by pace_wait_ns.
static timespec pace_deadline;

void pace_restart()
{
    pace_deadline = clock_now();
}

int pace_wait_ns(int64_t ns)
{
    const timespec now = clock_now();
    // Woken 30 ms late, the old deadline stands, and a 50 ms wait sleeps only 20.
    if (was_stopped(pace_deadline, now))
        pace_deadline = now;
    pace_deadline = shifted_ns(pace_deadline, ns);
    return sleep_until(pace_deadline);
}

int pace_wait_ms(uint32_t ms)
{
    // Widened before multiplying, as 32 bits would wrap from 4295 ms.
    return pace_wait_ns(int64_t(ms) * 1000000);
}
