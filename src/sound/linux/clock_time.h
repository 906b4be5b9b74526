// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <ctime>

// Times on the monotonic clock, for pacing by deadlines rather than by
// intervals (which would drift). Nothing here fails but sleep_until.

timespec clock_now();

// t moved by ns, back when ns is negative.
timespec shifted_ns(timespec t, int64_t ns);

// True when a is strictly after b.
bool later(const timespec &a, const timespec &b);

// Blocks until the clock reaches t, restarting when a signal interrupts.
// Returns 0, or the error of clock_nanosleep.
int sleep_until(const timespec &t);
