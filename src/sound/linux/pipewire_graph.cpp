// SPDX-License-Identifier: MIT
#include "pipewire_graph.h"

#include "stream_pace.h"

// The graph's own limits: PipeWire's largest quantum, its lowest rate.
static const uint64_t most_duration = 8192;
static const uint32_t least_rate_hz = 8000;
// A latest cycle more periods old than this is no base for the next.
static const int64_t stale_cycles = 4;

int64_t graph_period_ns(uint64_t duration, uint32_t rate_hz)
{
    if (duration == 0 || duration > most_duration || rate_hz < least_rate_hz)
        return 0;
    // The cap on duration keeps the product far inside 64 bits. The division truncates: 1024
    // frames at 48000 Hz give 21333333 ns.
    return int64_t(duration * 1000000000ULL / rate_hz);
}

int64_t graph_quantum_frames(int64_t period_ns, uint32_t stream_hz)
{
    // Rounding up also makes good the truncated period: 21333333 ns at 48000 Hz comes to 1024
    // frames, not 1023.
    return (period_ns * stream_hz + 999999999) / 1000000000;
}

int64_t next_cycle_ns(int64_t now_ns, int64_t cycle_ns, int64_t period_ns)
{
    if (period_ns <= 0)
        return now_ns;
    // With now as the base, the result below is one full period from now.
    if (cycle_ns <= 0 || now_ns - cycle_ns > stale_cycles * period_ns)
        cycle_ns = now_ns;
    if (cycle_ns > now_ns)
        return cycle_ns;
    // The + 1 keeps the result strictly after now: cycle 100, period 20, now 140 gives 160.
    return cycle_ns + ((now_ns - cycle_ns) / period_ns + 1) * period_ns;
}

graph_cycles graph_state(int64_t now_ns, int64_t cycle_ns, int64_t period_ns, int64_t call_ns)
{
    if (period_ns <= 0 || cycle_ns <= 0 || now_ns - cycle_ns <= period_ns)
        return cycles_on_clock;
    return now_ns - call_ns <= period_ns ? cycles_catching_up : cycles_stopped;
}

int64_t ring_taken_at(int64_t now_ns, int64_t cycle_ns, int64_t period_ns, int64_t call_ns)
{
    // A call older than the cycle means that cycle's callback is still due.
    if (period_ns <= 0 || cycle_ns <= 0 || call_ns < cycle_ns || now_ns - cycle_ns >= period_ns)
        return now_ns;
    return next_cycle_ns(now_ns, cycle_ns, period_ns);
}

bool stale_gap(int64_t prev_call_ns, int64_t call_ns, int64_t period_ns)
{
    // A zero prev_call_ns means no earlier call, hence no gap.
    return prev_call_ns > 0 && call_ns - prev_call_ns > period_ns + hang_margin_ns;
}

bool ring_left_stale(int64_t now_ns, int64_t cycle_ns, int64_t period_ns, int64_t call_ns)
{
    // Treats now as the callback's next run; the first test leaves out a stopped graph.
    return now_ns - cycle_ns <= period_ns && stale_gap(call_ns, now_ns, period_ns);
}
