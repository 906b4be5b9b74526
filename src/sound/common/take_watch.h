// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <ctime>

// Whether a sound server takes a stream's sound at the pace of the system
// clock. At each look a stream output tells the watch how much the server
// has taken since the last and how much it still holds; over each second of looks,
// what was taken is set against what a server at the clock's pace would have
// taken of what was queued. A server that takes far less (a graph that runs
// the stream only now and then, a server hung for seconds) or far more (a
// graph with no clock) plays nothing a listener would know. Two seconds in a
// row must show it, so that a hiccup of the server's is no failure. A
// starved program, which has little queued, is not held against the server.
// Nothing here blocks or fails.

struct take_watch {
    timespec last_look;
    int64_t window_ns;  // the second being judged: its length so far,
    int64_t owed_ns;    // what a server on the clock would have taken in it,
    int64_t taken_ns;   // and what the server took
    int seconds_off;    // seconds judged off pace in a row
    int pace_percent;   // the server's pace, in % of the clock's, of the last second judged off pace
};

// Starts afresh at now.
void take_watch_restart(take_watch &w, const timespec &now);

// The server took taken_ns since the last look and still holds held_ns: what
// it held in between, for it to take, was the two together. Returns true once
// two seconds in a row have shown it off pace: under half of what was owed, or
// over 1.5 times the clock's time; pace_percent then says how far. A gap
// between looks of over stopped_ns (the program was stopped or starved) is
// left out of the account.
bool take_watch_look(take_watch &w, const timespec &now, int64_t taken_ns, int64_t held_ns);
