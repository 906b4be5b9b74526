// SPDX-License-Identifier: MIT
#include "take_watch.h"

#include <algorithm>

#include "clock_time.h"

static const int64_t window_ns = 1000000000LL;
// Less owed than this in a second says more of the program than of the server.
static const int64_t least_owed_ns = 500000000LL;

void take_watch_restart(take_watch &w, const timespec &now)
{
    w.last_look = now;
    w.window_ns = w.owed_ns = w.taken_ns = 0;
    w.seconds_off = 0;
    w.pace_percent = 100;
}

bool take_watch_look(take_watch &w, const timespec &now, int64_t taken_ns, int64_t held_ns)
{
    const int64_t since_ns = ns_between(w.last_look, now);
    const bool stopped = was_stopped(w.last_look, now);
    w.last_look = now;
    // Looks further apart: the program was not running in between.
    if (since_ns < 0 || stopped)
        return false;
    w.window_ns += since_ns;
    w.owed_ns += std::min(taken_ns + held_ns, since_ns);
    w.taken_ns += taken_ns;
    if (w.window_ns < window_ns)
        return false;
    if (w.owed_ns >= least_owed_ns && 2 * w.taken_ns < w.owed_ns) {
        w.pace_percent = int(100 * w.taken_ns / w.owed_ns);
        ++w.seconds_off;
    } else if (2 * w.taken_ns > 3 * w.window_ns) {
        w.pace_percent = int(100 * w.taken_ns / w.window_ns);
        ++w.seconds_off;
    } else {
        w.seconds_off = 0;
    }
    w.window_ns = w.owed_ns = w.taken_ns = 0;
    return w.seconds_off >= 2;
}
