// SPDX-License-Identifier: MIT
// Time arithmetic and the clock's own pace, on the test's clock: the test
// defines clock_now and sleep_until, so the library's monotonic clock is not
// linked.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "clock_time.h"

namespace {

int64_t fake_now_ns = 0;  // written by sleep_until and the tests; read by clock_now
int64_t oversleep_ns = 0;  // how late each sleep_until wakes; set by the tests
int64_t at_ns(const timespec &t)
{
    return int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

timespec clock_now()
{
    timespec t;
    t.tv_sec = time_t(fake_now_ns / 1000000000LL);
    t.tv_nsec = long(fake_now_ns % 1000000000LL);
    return t;
}

int sleep_until(const timespec &t)
{
    if (at_ns(t) > fake_now_ns)
        fake_now_ns = at_ns(t);
    fake_now_ns += oversleep_ns;
    return 0;
}

namespace {

struct shift_case {
    int64_t from_ns, by_ns;
};

// Across second boundaries both ways, exactly on them, and hours away.
const shift_case shifts[] = {
    {999999999, 1}, {1000000000, -1}, {5000000000LL, -5000000000LL}, {2500000000LL, -999999999},
    {7, 3600LL * 1000000000LL + 999999999}, {3600LL * 1000000000LL, -3600LL * 1000000000LL + 1},
};

TEST(ClockTime, ShiftAndDifferenceAgreeAcrossSecondBoundaries)
{
    for (const shift_case &c : shifts) {
        const timespec from = {time_t(c.from_ns / 1000000000LL), long(c.from_ns % 1000000000LL)};
        const timespec to = shifted_ns(from, c.by_ns);
        EXPECT_EQ(at_ns(to), c.from_ns + c.by_ns) << c.from_ns << " by " << c.by_ns;
        EXPECT_GE(to.tv_nsec, 0);
        EXPECT_LT(to.tv_nsec, 1000000000L);
        EXPECT_EQ(ns_between(from, to), c.by_ns);
        EXPECT_EQ(later(to, from), c.by_ns > 0);
        EXPECT_FALSE(later(from, from));
    }
}

// An hour of the pattern's tones and rests, each wait woken a little late:
// the pace is kept by deadlines, so the hour ends on time to the nanosecond,
// not 51 429 wake-ups late.
TEST(ClockPace, AnHourOfTonesAndRestsEndsOnTime)
{
    fake_now_ns = 1000000000LL;
    oversleep_ns = 3000000;  // well under the stopped rule's 100 ms
    pace_restart();
    const int64_t start_ns = fake_now_ns;
    const int cycles = 3600 * 1000 / 70;
    for (int i = 0; i < cycles; ++i) {
        ASSERT_EQ(pace_wait_ms(50), 0);
        ASSERT_EQ(pace_wait_ms(20), 0);
    }
    EXPECT_EQ(fake_now_ns - oversleep_ns, start_ns + int64_t(cycles) * 70 * 1000000);
    oversleep_ns = 0;
}

struct stall_case {
    const char *name;
    int64_t stall_ns;
    bool catches_up;  // the next wait ends on the old grid, or a whole wait after the stall
};

// A short stall (a busy machine) is made up, so the pattern stays on its
// grid; a long one (the process was stopped) starts the pace afresh rather
// than rushing through the waits it missed.
const stall_case stalls[] = {
    {"ShortStallKeepsTheGrid", 60 * 1000000LL, true},
    {"StopStartsAfresh", 150 * 1000000LL, false},
};

class ClockStall : public ::testing::TestWithParam<stall_case> {};

TEST_P(ClockStall, NextWait)
{
    const stall_case c = GetParam();
    fake_now_ns = 5000000000LL;
    oversleep_ns = 0;
    pace_restart();
    pace_wait_ms(50);
    const int64_t grid_ns = fake_now_ns;
    fake_now_ns += c.stall_ns;  // the process did not run
    const int64_t woke_ns = fake_now_ns;
    pace_wait_ms(20);
    pace_wait_ms(50);
    if (c.catches_up)
        EXPECT_EQ(fake_now_ns, grid_ns + 70 * 1000000LL);
    else
        EXPECT_EQ(fake_now_ns, woke_ns + 70 * 1000000LL);
}

INSTANTIATE_TEST_SUITE_P(Stalls, ClockStall, ::testing::ValuesIn(stalls),
                         [](const ::testing::TestParamInfo<stall_case> &i) { return std::string(i.param.name); });

}  // namespace
