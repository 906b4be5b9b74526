// SPDX-License-Identifier: MIT
// libpulse's mainloop API for the PulseAudio output. pa_mainloop writes its
// wake-up pipe whenever libpulse queues a message (a deferred event is
// enabled), and reads it back at the next pass, in case another thread
// sleeps in its poll: two writes and two reads for every piece and its timing
// question, for a loop that nobody waits in but the output itself. Here a
// queued message waits for the output's next pass instead, which it makes
// straight after queueing.
#include "pulse_loop.h"

#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "clock_time.h"

struct pa_io_event {
    int fd;
    pa_io_event_flags_t events;
    pa_io_event_cb_t callback;
    void *userdata;
    pa_io_event_destroy_cb_t destroy;
    bool dead;
};

struct pa_time_event {
    bool enabled;
    timeval when;      // as libpulse gave it, handed back to the callback
    timespec due;      // when on the monotonic clock
    pa_time_event_cb_t callback;
    void *userdata;
    pa_time_event_destroy_cb_t destroy;
    bool dead;
};

struct pa_defer_event {
    bool enabled;
    pa_defer_event_cb_t callback;
    void *userdata;
    pa_defer_event_destroy_cb_t destroy;
    bool dead;
};

// Written by the API's calls (from libpulse, on the output's thread) and by
// pulse_loop_free; read by pulse_loop_iterate. Freed events stay, marked
// dead, until the end of a pass: libpulse frees events from inside their
// callbacks.
static std::vector<pa_io_event *> io_events;
static std::vector<pa_time_event *> time_events;
static std::vector<pa_defer_event *> defer_events;

// libpulse marks a time on its own clock (CLOCK_MONOTONIC, as pa_rtclock_now
// reads it) by this bit in tv_usec, as its own loops expect; other times are
// of the wall clock.
static const long monotonic_mark_us = 1L << 30;

static timespec due_of(const timeval &tv)
{
    if (tv.tv_usec & monotonic_mark_us) {
        const int64_t us = int64_t(tv.tv_sec) * 1000000 + (tv.tv_usec & ~monotonic_mark_us);
        return shifted_ns(timespec{}, us * 1000);
    }
    timeval wall_now;
    gettimeofday(&wall_now, nullptr);
    const int64_t from_now_us =
        (int64_t(tv.tv_sec) - wall_now.tv_sec) * 1000000 + (int64_t(tv.tv_usec) - wall_now.tv_usec);
    return shifted_ns(clock_now(), from_now_us * 1000);
}

static pa_io_event *io_new(pa_mainloop_api *, int fd, pa_io_event_flags_t events, pa_io_event_cb_t callback,
                           void *userdata)
{
    io_events.push_back(new pa_io_event{fd, events, callback, userdata, nullptr, false});
    return io_events.back();
}

static void io_enable(pa_io_event *e, pa_io_event_flags_t events)
{
    e->events = events;
}

static void io_free(pa_io_event *e)
{
    e->dead = true;
}

static void io_set_destroy(pa_io_event *e, pa_io_event_destroy_cb_t destroy)
{
    e->destroy = destroy;
}

static void time_restart(pa_time_event *e, const timeval *tv)
{
    e->enabled = tv != nullptr;
    if (tv) {
        e->when = *tv;
        e->due = due_of(*tv);
    }
}

static pa_time_event *time_new(pa_mainloop_api *, const timeval *tv, pa_time_event_cb_t callback, void *userdata)
{
    time_events.push_back(new pa_time_event{false, {}, {}, callback, userdata, nullptr, false});
    time_restart(time_events.back(), tv);
    return time_events.back();
}

static void time_free(pa_time_event *e)
{
    e->dead = true;
}

static void time_set_destroy(pa_time_event *e, pa_time_event_destroy_cb_t destroy)
{
    e->destroy = destroy;
}

static pa_defer_event *defer_new(pa_mainloop_api *, pa_defer_event_cb_t callback, void *userdata)
{
    defer_events.push_back(new pa_defer_event{true, callback, userdata, nullptr, false});
    return defer_events.back();
}

static void defer_enable(pa_defer_event *e, int enabled)
{
    e->enabled = enabled != 0;
}

static void defer_free(pa_defer_event *e)
{
    e->dead = true;
}

static void defer_set_destroy(pa_defer_event *e, pa_defer_event_destroy_cb_t destroy)
{
    e->destroy = destroy;
}

// Nobody runs this loop to its end: the output iterates it.
static void quit(pa_mainloop_api *, int) {}

// The API libpulse is given, in the order of pa_mainloop_api's members.
static pa_mainloop_api api = {
    nullptr,  // userdata
    io_new, io_enable, io_free, io_set_destroy,
    time_new, time_restart, time_free, time_set_destroy,
    defer_new, defer_enable, defer_free, defer_set_destroy,
    quit,
};

pa_mainloop_api *pulse_loop_new()
{
    pulse_loop_free();
    return &api;
}

// Runs the deferred events enabled (libpulse's queued sends); returns how many.
static int run_deferred()
{
    int ran = 0;
    for (size_t i = 0; i < defer_events.size(); ++i) {
        pa_defer_event *e = defer_events[i];
        if (e->enabled && !e->dead) {
            e->callback(&api, e, e->userdata);
            ++ran;
        }
    }
    return ran;
}

static bool any_deferred()
{
    return std::any_of(defer_events.begin(), defer_events.end(),
                       [](const pa_defer_event *e) { return e->enabled && !e->dead; });
}

// Drops the events freed, calling their destroy callbacks.
template <typename E> static void sweep(std::vector<E *> &events)
{
    for (size_t i = 0; i < events.size(); ++i) {
        E *e = events[i];
        if (!e->dead)
            continue;
        if (e->destroy)
            e->destroy(&api, e, e->userdata);
    }
    const auto end = std::remove_if(events.begin(), events.end(), [](E *e) {
        if (!e->dead)
            return false;
        delete e;
        return true;
    });
    events.erase(end, events.end());
}

static short poll_events_of(pa_io_event_flags_t f)
{
    return short((f & PA_IO_EVENT_INPUT ? POLLIN : 0) | (f & PA_IO_EVENT_OUTPUT ? POLLOUT : 0));
}

static pa_io_event_flags_t flags_of(short revents)
{
    return pa_io_event_flags_t((revents & POLLIN ? PA_IO_EVENT_INPUT : 0) | (revents & POLLOUT ? PA_IO_EVENT_OUTPUT : 0) |
                               (revents & POLLHUP ? PA_IO_EVENT_HANGUP : 0) |
                               (revents & POLLERR ? PA_IO_EVENT_ERROR : 0));
}

int pulse_loop_iterate(int64_t wait_us)
{
    int ran = run_deferred();
    const timespec now = clock_now();
    int64_t timeout_ns = any_deferred() ? 0 : std::max<int64_t>(wait_us, 0) * 1000;
    for (const pa_time_event *e : time_events)
        if (e->enabled && !e->dead)
            timeout_ns = std::max<int64_t>(0, std::min(timeout_ns, ns_between(now, e->due)));

    static std::vector<pollfd> fds;
    static std::vector<pa_io_event *> polled;
    fds.clear();
    polled.clear();
    for (pa_io_event *e : io_events)
        if (!e->dead) {
            fds.push_back(pollfd{e->fd, poll_events_of(e->events), 0});
            polled.push_back(e);
        }
    const timespec timeout = shifted_ns(timespec{}, timeout_ns);
    const int ready = ppoll(fds.data(), fds.size(), &timeout, nullptr);
    if (ready < 0 && errno != EINTR)
        return -1;
    for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
        pa_io_event *e = polled[i];
        if (fds[i].revents != 0 && !e->dead) {
            e->callback(&api, e, e->fd, flags_of(fds[i].revents), e->userdata);
            ++ran;
        }
    }
    const timespec after = clock_now();
    for (size_t i = 0; i < time_events.size(); ++i) {
        pa_time_event *e = time_events[i];
        if (e->enabled && !e->dead && !later(e->due, after)) {
            e->enabled = false;
            const timeval when = e->when;
            e->callback(&api, e, &when, e->userdata);
            ++ran;
        }
    }
    // What the callbacks queued goes out in this same pass.
    ran += run_deferred();
    sweep(io_events);
    sweep(time_events);
    sweep(defer_events);
    return ran;
}

void pulse_loop_free()
{
    for (pa_io_event *e : io_events)
        e->dead = true;
    for (pa_time_event *e : time_events)
        e->dead = true;
    for (pa_defer_event *e : defer_events)
        e->dead = true;
    sweep(io_events);
    sweep(time_events);
    sweep(defer_events);
}
