// SPDX-License-Identifier: MIT
#pragma once
#include <pulse/mainloop-api.h>

#include <cstdint>

// The PulseAudio output's event loop: libpulse's mainloop API, run only when
// the output iterates it, on the output's thread. Unlike pa_mainloop it
// writes no wake-up pipe when libpulse queues a message (nothing sleeps in
// it meanwhile), so a piece and its timing question cost their own sends and
// nothing else. One loop at a time; nothing here calls libpulse.

// The loop's API, for pa_context_new; a fresh loop with no events.
pa_mainloop_api *pulse_loop_new();

// One pass: what libpulse queued goes out, then what has come in, and the
// timers that are due, are handled; blocks at most wait_us (0: not at all)
// for something to come in. Returns how many events ran, or -1 when the wait
// failed (errno).
int pulse_loop_iterate(int64_t wait_us);

// Frees every event left, calling its destroy callback, and the loop.
void pulse_loop_free();
