// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>

// The PipeWire graph's cycles, from the values of the stream's position
// (spa_io_position's clock: nsec, duration, rate) and the times the
// stream's process callback ran: plain arithmetic on CLOCK_MONOTONIC ns,
// nothing read, locked or waited for.

// A cycle's length: duration frames at the graph's rate_hz; 0 when the
// position says nothing usable (no cycle yet, a rate or quantum out of range).
int64_t graph_period_ns(uint64_t duration, uint32_t rate_hz);

// What the callback gives the graph a cycle at the stream's stream_hz: the
// period in the stream's frames, rounded up (the graph may run at another rate).
int64_t graph_quantum_frames(int64_t period_ns, uint32_t stream_hz);

// The first cycle after now_ns, counted on from the latest cycle_ns a
// period apart; a period from now_ns when that cycle is too old to count
// from, or none is known.
int64_t next_cycle_ns(int64_t now_ns, int64_t cycle_ns, int64_t period_ns);

enum graph_cycles {
    cycles_on_clock,     // the latest cycle began within a period (or nothing is known yet)
    cycles_stopped,      // no cycle for longer, and the callback has not run since
    cycles_catching_up,  // the callback runs, but for cycles past their time: a graph
                         // that was stopped runs the cycles it missed in a burst
};

// How the cycles come at now_ns: the latest began at cycle_ns, the callback
// last ran at call_ns.
graph_cycles graph_state(int64_t now_ns, int64_t cycle_ns, int64_t period_ns, int64_t call_ns);

// When what the ring holds at now_ns is next taken: at the next cycle once
// the callback has run for the latest one, or at once, as far as is known
// (the callback of a cycle that has begun is still to run, the cycles do not
// come on the clock).
int64_t ring_taken_at(int64_t now_ns, int64_t cycle_ns, int64_t period_ns, int64_t call_ns);

// Whether sound left in the ring by the callback's call at prev_call_ns is
// stale at its call at call_ns, a cycle of period_ns on: the graph's cycles
// stopped for longer than the period and the hang margin (the daemon was
// stopped), so the sound's place in time has passed.
bool stale_gap(int64_t prev_call_ns, int64_t call_ns, int64_t period_ns);

// Whether what the ring holds at now_ns waits for a callback that will find
// it stale: the cycles come on the clock, but the callback, last run at
// call_ns, has missed them for longer than the period and the hang margin
// (the program was stopped, and its data thread with it).
bool ring_left_stale(int64_t now_ns, int64_t cycle_ns, int64_t period_ns, int64_t call_ns);
