// SPDX-License-Identifier: MIT
// The watch on a server's take, against model servers on a simulated clock:
// each case is a graph that takes a piece every cycle (or too little, too
// much, nothing for a while) and a program that looks every few ms and keeps
// the lead queued (or is starved, or stopped).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "clock_time.h"
#include "take_watch.h"

namespace {

const int64_t ms = 1000000;

struct watch_case {
    const char *name;
    int64_t cycle_ms;       // the graph takes a piece every cycle_ms
    double piece_ms;        // and this much of what is queued
    double hung_from_s, hung_to_s;  // takes nothing in between
    int64_t program_away_ms;        // of every 100 ms the program does not run (no look, nothing queued)
    double stopped_from_s, stopped_to_s;  // the program does not run at all in between
    double off_pace_by_s;  // when the watch must have said off pace; 0: never in 10 s
    int percent_low, percent_high;  // what it says then
};

const watch_case cases[] = {
    // Graph periods of 256, 1024 and 2048 frames at 48 kHz.
    {"OnPace256", 5, 5.333, 0, 0, 0, 0, 0, 0, 0, 0},
    {"OnPace1024", 21, 21.333, 0, 0, 0, 0, 0, 0, 0, 0},
    {"OnPace2048", 43, 42.667, 0, 0, 0, 0, 0, 0, 0, 0},
    // A graph that runs the stream in one cycle of six: 17 % of the pace.
    {"TakesASixth", 32, 5.333, 0, 0, 0, 0, 0, 2.1, 10, 25},
    // A graph that takes three times what the clock allows.
    {"NoClock", 5, 16, 0, 0, 0, 0, 0, 2.1, 250, 350},
    {"HungServer", 5, 5.333, 3, 20, 0, 0, 0, 5.1, 0, 5},
    // A hang that two seconds in a row do not show is the server's to have.
    {"ShortHang", 5, 5.333, 3, 3.3, 0, 0, 0, 0, 0, 0},
    {"HangOfOverASecond", 5, 5.333, 2.9, 4.2, 0, 0, 0, 0, 0, 0},
    // A starved program leaves the server little to take, which is not the server's fault.
    {"StarvedProgram", 5, 5.333, 0, 0, 60, 0, 0, 0, 0, 0},
    {"StarvedNineTenths", 5, 5.333, 0, 0, 90, 0, 0, 0, 0, 0},
    // While the program is stopped the server plays out the queue and waits.
    {"StoppedProgram", 5, 5.333, 0, 0, 0, 3, 5, 0, 0, 0},
};

void PrintTo(const watch_case &c, std::ostream *os)
{
    *os << c.name;
}

timespec at(int64_t ns)
{
    timespec t;
    t.tv_sec = time_t(100 + ns / 1000000000LL);
    t.tv_nsec = long(ns % 1000000000LL);
    return t;
}

class TakeWatch : public ::testing::TestWithParam<watch_case> {};

TEST_P(TakeWatch, Case)
{
    const watch_case &c = GetParam();
    const int64_t lead_ns = 30 * ms, piece_ns = int64_t(c.piece_ms * ms);
    take_watch w;
    take_watch_restart(w, at(0));
    int64_t queued_ns = 0, taken_since_look_ns = 0;
    double off_pace_at_s = 0;
    for (int64_t t = 0; t < 10000 * ms && off_pace_at_s == 0; t += ms) {
        const double t_s = t / 1e9;
        const bool hung = t_s >= c.hung_from_s && t_s < c.hung_to_s;
        if (t % (c.cycle_ms * ms) == 0 && !hung) {
            const int64_t take = std::min(queued_ns, piece_ns);
            queued_ns -= take;
            taken_since_look_ns += take;
        }
        const bool stopped = t_s >= c.stopped_from_s && t_s < c.stopped_to_s;
        const bool away = t % (100 * ms) < c.program_away_ms * ms;
        if (stopped || away || t % (5 * ms) != 0)
            continue;
        if (take_watch_look(w, at(t), taken_since_look_ns, queued_ns))
            off_pace_at_s = t_s;
        taken_since_look_ns = 0;
        // Keeps the lead queued beyond the piece taken next, a piece at a time.
        while (queued_ns < lead_ns + piece_ns)
            queued_ns += piece_ns;
    }
    if (c.off_pace_by_s == 0) {
        EXPECT_EQ(off_pace_at_s, 0) << "off pace at " << w.pace_percent << " %";
        return;
    }
    ASSERT_GT(off_pace_at_s, 0) << "never off pace";
    EXPECT_LE(off_pace_at_s, c.off_pace_by_s);
    EXPECT_GE(w.pace_percent, c.percent_low);
    EXPECT_LE(w.pace_percent, c.percent_high);
}

INSTANTIATE_TEST_SUITE_P(Servers, TakeWatch, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<watch_case> &info) { return std::string(info.param.name); });

}  // namespace
