// SPDX-License-Identifier: MIT
#pragma once

// Where an output could appear, watched so that the policy looks for an
// output only after a change (each platform's device_watch.cpp: on Linux the
// servers' sockets and ALSA's nodes, on Windows the sound endpoints). Nothing
// here blocks or prints. What cannot be watched makes the watch blind, and
// the caller polls.

// Starts watching; a no-op while watching.
void device_watch_start();
// Stops watching (while a stream plays, nothing needs to be looked for).
void device_watch_stop();
// Whether a watched place changed since the last call; never waits. False
// while not watching.
bool device_watch_changed();
// Whether some place is not watched (or nothing is): changes may go unseen.
bool device_watch_blind();
// Whether something is there that an output may yet open though it did not:
// a server's socket (a server that starts, or refuses), a card, an endpoint.
bool device_watch_something_there();
