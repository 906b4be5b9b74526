// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <ctime>

// Times on the monotonic clock, for pacing by deadlines rather than by
// intervals (which would drift). Nothing here fails but sleep_until.
// clock_now and sleep_until are in monotonic_clock.cpp, the rest in clock_time.cpp.

timespec clock_now();

// A wait that ends later than this past its time means the process was not
// running (stopped, or starved): what follows starts afresh, not in a rush.
const int64_t stopped_ns = 100 * 1000000LL;
// Whether now is that much past due: the one test of it.
bool was_stopped(const timespec &due, const timespec &now);

// t moved by ns, back when ns is negative.
timespec shifted_ns(timespec t, int64_t ns);

// b - a in ns, negative when b is before a.
int64_t ns_between(const timespec &a, const timespec &b);

// True when a is strictly after b.
bool later(const timespec &a, const timespec &b);

// Blocks until the clock reaches t, restarting when a signal interrupts.
// Returns 0, or the error of clock_nanosleep.
int sleep_until(const timespec &t);

// One pace kept by the clock alone, for outputs with no clock of their own
// (a PC speaker), for a stream whose server has stopped taking sound, and for
// silence when there is no output: pace_wait_ns blocks until ns after the end
// of the previous wait, so a run of waits keeps its pace without drift. After
// a stall of over stopped_ns (the process was stopped) the pace starts afresh from
// now rather than rushing to catch up. pace_restart starts it from now.
// Returns 0, or the error of clock_nanosleep. Only the output in use paces.
void pace_restart();
int pace_wait_ns(int64_t ns);
int pace_wait_ms(uint32_t ms);
