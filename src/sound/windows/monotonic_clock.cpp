// SPDX-License-Identifier: MIT
// The calls that read and wait on the monotonic clock, for Windows: the
// performance counter, and a waitable timer, alone in this file so that a
// test can link a clock of its own in their place.

#include <windows.h>

#include "clock_time.h"
#include "process_end.h"

// A timer as fine as the counter, Windows 10 1803 and later; older systems
// (and older headers, which lack the name) take a plain one.
static const DWORD high_resolution_timer = 0x00000002;

// Written once by counter_hz and wait_timer; read by the calls below (the program's thread).
static LARGE_INTEGER counter_frequency = {};
static HANDLE timer = nullptr;

static LONGLONG counter_hz()
{
    if (counter_frequency.QuadPart == 0)
        QueryPerformanceFrequency(&counter_frequency);
    return counter_frequency.QuadPart;
}

static HANDLE wait_timer()
{
    if (!timer)
        timer = CreateWaitableTimerExW(nullptr, nullptr, high_resolution_timer, TIMER_ALL_ACCESS);
    if (!timer)
        timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    return timer;
}

timespec clock_now()
{
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    const LONGLONG hz = counter_hz();
    timespec t;
    t.tv_sec = time_t(count.QuadPart / hz);
    t.tv_nsec = long((count.QuadPart % hz) * 1000000000LL / hz);
    return t;
}

int wait_until_or(const timespec &until, HANDLE also)
{
    const HANDLE t = wait_timer();
    if (!t)
        return int(GetLastError());
    // Relative, in 100 ns units: the counter and the timer's clock need not agree on absolute times.
    const int64_t left_ns = ns_between(clock_now(), until);
    LARGE_INTEGER due;
    due.QuadPart = -(left_ns > 0 ? (left_ns + 99) / 100 : 0);
    if (!SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE))
        return int(GetLastError());
    // The timer first, then the handle waited for, then the end if one is set.
    const HANDLE end_event = end_asked_event();
    HANDLE handles[3] = {t};
    DWORD count = 1;
    if (also)
        handles[count++] = also;
    if (end_event)
        handles[count++] = end_event;
    const DWORD woke = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
    if (woke == WAIT_FAILED)
        return int(GetLastError());
    if (end_event && woke == WAIT_OBJECT_0 + count - 1)
        end_now();
    if (woke != WAIT_OBJECT_0)
        CancelWaitableTimer(t);
    return 0;
}

int sleep_until(const timespec &t)
{
    return wait_until_or(t, nullptr);
}
