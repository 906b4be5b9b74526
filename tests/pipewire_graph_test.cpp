// SPDX-License-Identifier: MIT
// The PipeWire output's arithmetic of the graph's cycles, on positions made
// up as a driver writes them: the quantum the callback gives at other graph
// rates, the next cycle, when what the ring holds is taken, and which gaps
// in the cycles leave its sound stale.

#include <gtest/gtest.h>

#include "pipewire_graph.h"
#include "stream_pace.h"

namespace {

const int64_t ms = 1000000;
const int64_t s = 1000 * ms;
const int64_t base = 5000 * s;  // some time after boot

struct period_case {
    uint64_t duration;
    uint32_t graph_hz;
    int64_t period_ns;     // 0: no period to go by
    int64_t stream_frames;  // at 48 kHz
};

const period_case periods[] = {
    {1024, 48000, 21333333, 1024},
    {256, 48000, 5333333, 256},
    {2048, 48000, 42666666, 2048},
    {1024, 44100, 23219954, 1115},  // resampled up: 1114.6 frames a cycle, rounded up
    {2048, 96000, 21333333, 1024},
    {8192, 192000, 42666666, 2048},
    {0, 48000, 0, 0},      // no cycle yet
    {1024, 0, 0, 0},       // no rate yet
    {16384, 48000, 0, 0},  // past any quantum PipeWire runs
};

TEST(PipewireGraph, PeriodAndQuantumAtTheGraphsRate)
{
    for (const period_case &c : periods) {
        SCOPED_TRACE(testing::Message() << c.duration << " frames at " << c.graph_hz << " Hz");
        const int64_t period = graph_period_ns(c.duration, c.graph_hz);
        EXPECT_EQ(period, c.period_ns);
        EXPECT_EQ(graph_quantum_frames(period, 48000), c.stream_frames);
    }
}

struct cycle_case {
    const char *name;
    int64_t now_ms, cycle_ms, call_ms;  // after base; cycle_ms < 0: no cycle seen
    graph_cycles state;
    int64_t next_ms, taken_ms;  // the next cycle; when the ring's sound is taken
};

// A graph of 20 ms periods (960 frames at 48 kHz, to keep the figures round).
const int64_t period = 20 * ms;
const cycle_case cycles[] = {
    {"served, mid-cycle", 105, 100, 101, cycles_on_clock, 120, 120},
    {"served, just before the next", 119, 100, 101, cycles_on_clock, 120, 120},
    {"on a cycle's time, its callback still to run", 120, 100, 101, cycles_on_clock, 140, 120},
    {"the cycle's callback still to run", 103, 100, 81, cycles_on_clock, 120, 103},
    {"no cycle yet", 103, -1, -1, cycles_on_clock, 123, 103},
    {"a cycle due and late", 125, 100, 101, cycles_stopped, 140, 125},
    {"stopped: no cycle and no call for long", 2100, 100, 101, cycles_stopped, 2120, 2100},
    {"back from a stop, the missed cycles in a burst", 2101, 120, 2100, cycles_catching_up, 2121, 2101},
    {"the burst over", 2105, 2100, 2101, cycles_on_clock, 2120, 2120},
};

TEST(PipewireGraph, CyclesAndTakes)
{
    for (const cycle_case &c : cycles) {
        SCOPED_TRACE(c.name);
        const int64_t now = base + c.now_ms * ms;
        const int64_t cycle = c.cycle_ms < 0 ? 0 : base + c.cycle_ms * ms;
        const int64_t call = c.call_ms < 0 ? 0 : base + c.call_ms * ms;
        EXPECT_EQ(graph_state(now, cycle, period, call), c.state);
        EXPECT_EQ(next_cycle_ns(now, cycle, period), base + c.next_ms * ms);
        EXPECT_EQ(ring_taken_at(now, cycle, period, call), base + c.taken_ms * ms);
    }
}

struct gap_case {
    int64_t prev_ms, call_ms, period_ms;  // prev_ms < 0: the first call
    bool stale;
};

const gap_case gaps[] = {
    {-1, 100, 21, false},   // the first call: nothing left from before
    {100, 121, 21, false},  // one period on
    {100, 160, 21, false},  // a data thread late by 39 ms: the sound is late, not out of place
    {100, 162, 21, true},   // over a period and the margin: the daemon was stopped
    {100, 2100, 21, true},
    {100, 180, 43, false},  // at 2048 frames, a late call within the margin
    {100, 184, 43, true},
};

struct left_case {
    const char *name;
    int64_t now_ms, cycle_ms, call_ms;  // cycle_ms < 0: none yet
    bool stale;
};

// At a period of 20 ms and the margin of 40.
const left_case left[] = {
    {"the callback ran for the latest cycle", 105, 100, 101, false},
    {"its run for the latest cycle still to come", 103, 100, 81, false},
    {"a data thread late by 40 ms: its sound is late, not out of place", 121, 120, 81, false},
    {"the program stopped, the cycles on the clock", 700, 690, 81, true},
    {"the daemon stopped: no cycle either", 700, 101, 81, false},
    {"no cycle yet", 700, -1, 81, false},
    {"no call yet", 700, 690, 0, false},
};

// Sound the program's thread finds waiting for a callback that will drop it
// as stale: the program was stopped, its data thread with it, and the
// graph's cycles went on.
TEST(PipewireGraph, RingLeftStaleByAStopOfTheProgram)
{
    for (const left_case &c : left) {
        SCOPED_TRACE(c.name);
        const int64_t cycle = c.cycle_ms < 0 ? 0 : base + c.cycle_ms * ms;
        const int64_t call = c.call_ms <= 0 ? 0 : base + c.call_ms * ms;
        EXPECT_EQ(ring_left_stale(base + c.now_ms * ms, cycle, period, call), c.stale);
    }
}

TEST(PipewireGraph, SoundLeftAcrossAStopIsStale)
{
    ASSERT_EQ(hang_margin_ns, 40 * ms);  // the figures below are of this margin
    for (const gap_case &c : gaps) {
        SCOPED_TRACE(testing::Message() << c.prev_ms << " -> " << c.call_ms << " ms");
        const int64_t prev = c.prev_ms < 0 ? 0 : base + c.prev_ms * ms;
        EXPECT_EQ(stale_gap(prev, base + c.call_ms * ms, c.period_ms * ms), c.stale);
    }
}

}  // namespace
