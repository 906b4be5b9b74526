// SPDX-License-Identifier: MIT
// The PulseAudio output's event loop, as libpulse drives it: timers on
// either of its clocks, descriptors, deferred sends, and events freed from
// inside their own callbacks.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include "clock_time.h"
#include "pulse_loop.h"

namespace {

int fired = 0;
int destroyed = 0;
timeval fired_with = {};

void count_time(pa_mainloop_api *, pa_time_event *, const timeval *tv, void *)
{
    ++fired;
    fired_with = *tv;
}

void count_destroy_time(pa_mainloop_api *, pa_time_event *, void *)
{
    ++destroyed;
}

// A time as libpulse marks one of its own clock, ms from now.
timeval monotonic_in_ms(int64_t ms)
{
    const int64_t us = ns_between(timespec{}, clock_now()) / 1000 + ms * 1000;
    return timeval{time_t(us / 1000000), suseconds_t(us % 1000000) | suseconds_t(1L << 30)};
}

timeval wall_in_ms(int64_t ms)
{
    timeval now;
    gettimeofday(&now, nullptr);
    const int64_t us = int64_t(now.tv_sec) * 1000000 + now.tv_usec + ms * 1000;
    return timeval{time_t(us / 1000000), suseconds_t(us % 1000000)};
}

struct LoopTest : ::testing::Test {
    pa_mainloop_api *api = nullptr;
    void SetUp() override
    {
        fired = destroyed = 0;
        api = pulse_loop_new();
    }
    void TearDown() override { pulse_loop_free(); }
};

// Both of libpulse's clocks: a timer is not run before its time, a pass
// waits for it no longer than asked, and it runs once, given its own time.
TEST_F(LoopTest, TimersRunAtTheirTimeOnEitherClock)
{
    struct {
        const char *clock;
        timeval (*in_ms)(int64_t);
    } cases[] = {{"monotonic", monotonic_in_ms}, {"wall", wall_in_ms}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.clock);
        fired = 0;
        const timespec start = clock_now();
        const timeval when = c.in_ms(30);
        pa_time_event *e = api->time_new(api, &when, count_time, nullptr);
        EXPECT_EQ(pulse_loop_iterate(0), 0);
        EXPECT_EQ(fired, 0);
        while (fired == 0 && ns_between(start, clock_now()) < 2000 * 1000000LL)
            ASSERT_GE(pulse_loop_iterate(500000), 0);
        EXPECT_EQ(fired, 1);
        EXPECT_GE(ns_between(start, clock_now()), 29 * 1000000LL);
        EXPECT_EQ(fired_with.tv_sec, when.tv_sec);
        EXPECT_EQ(fired_with.tv_usec, when.tv_usec);
        pulse_loop_iterate(0);
        EXPECT_EQ(fired, 1) << "a timer that ran is off until restarted";
        api->time_free(e);
    }
}

TEST_F(LoopTest, ATimerRestartedWithNoTimeNeverRuns)
{
    const timeval soon = monotonic_in_ms(0);
    pa_time_event *e = api->time_new(api, &soon, count_time, nullptr);
    api->time_restart(e, nullptr);
    pulse_loop_iterate(20000);
    EXPECT_EQ(fired, 0);
    const timeval again = monotonic_in_ms(0);
    api->time_restart(e, &again);
    pulse_loop_iterate(0);
    EXPECT_EQ(fired, 1);
}

int pipe_fd[2];
int io_calls = 0;
pa_io_event_flags_t io_flags;
pa_defer_event *send_later = nullptr;
int sends = 0;

void on_readable(pa_mainloop_api *a, pa_io_event *, int fd, pa_io_event_flags_t flags, void *)
{
    ++io_calls;
    io_flags = flags;
    char c;
    if (flags & PA_IO_EVENT_INPUT)
        (void)!read(fd, &c, 1);
    // As libpulse queues an answer from inside a read.
    if (send_later)
        a->defer_enable(send_later, 1);
}

void on_send(pa_mainloop_api *a, pa_defer_event *e, void *)
{
    ++sends;
    a->defer_enable(e, 0);
}

// A descriptor's events reach its callback, a message queued from inside
// it goes out in the same pass, and a closed peer is a hang-up.
TEST_F(LoopTest, DescriptorsAndWhatTheirCallbacksQueue)
{
    ASSERT_EQ(pipe(pipe_fd), 0);
    io_calls = sends = 0;
    send_later = api->defer_new(api, on_send, nullptr);
    EXPECT_EQ(pulse_loop_iterate(0), 1) << "a new deferred event is enabled";
    EXPECT_EQ(sends, 1);
    pa_io_event *e = api->io_new(api, pipe_fd[0], PA_IO_EVENT_INPUT, on_readable, nullptr);
    EXPECT_EQ(pulse_loop_iterate(0), 0);
    ASSERT_EQ(write(pipe_fd[1], "x", 1), 1);
    api->io_enable(e, PA_IO_EVENT_NULL);
    pulse_loop_iterate(0);
    EXPECT_EQ(io_calls, 0) << "nothing asked for";
    api->io_enable(e, PA_IO_EVENT_INPUT);
    EXPECT_EQ(pulse_loop_iterate(100000), 2);
    EXPECT_EQ(io_calls, 1);
    EXPECT_EQ(io_flags, PA_IO_EVENT_INPUT);
    EXPECT_EQ(sends, 2);
    close(pipe_fd[1]);
    pulse_loop_iterate(100000);
    EXPECT_TRUE(io_flags & PA_IO_EVENT_HANGUP);
    api->io_free(e);
    api->defer_free(send_later);
    send_later = nullptr;
    close(pipe_fd[0]);
}

void free_itself(pa_mainloop_api *a, pa_time_event *e, const timeval *, void *)
{
    ++fired;
    a->time_free(e);
}

// libpulse frees an event from inside its callback, and frees the rest
// when the loop goes: each destroy callback runs once, and a freed event
// never runs again.
TEST_F(LoopTest, FreedEventsAreDestroyedOnce)
{
    const timeval now = monotonic_in_ms(0);
    pa_time_event *self = api->time_new(api, &now, free_itself, nullptr);
    api->time_set_destroy(self, count_destroy_time);
    pa_time_event *left = api->time_new(api, nullptr, count_time, nullptr);
    api->time_set_destroy(left, count_destroy_time);
    pulse_loop_iterate(0);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(destroyed, 1);
    pulse_loop_iterate(0);
    EXPECT_EQ(fired, 1);
    pulse_loop_free();
    EXPECT_EQ(destroyed, 2);
    pulse_loop_free();
    EXPECT_EQ(destroyed, 2);
}

}  // namespace
