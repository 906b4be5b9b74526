// SPDX-License-Identifier: MIT
// The stream outputs' pacing core against a model device on the test's own
// clock: the driver loop below uses the core as the outputs do (look, plan,
// wait, drop or send; silence in place of sound while resumed), and the
// device takes a period at a time at its period boundaries, hangs, comes
// back, or swallows everything at once as a file does. An hour of the
// pattern takes no time, and every run is the same.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "clock_time.h"
#include "stream_pace.h"

// The core reads no clock, but the library's clock_time.cpp (linked with it)
// wants these two; nothing here calls them.
timespec clock_now()
{
    return timespec{};
}

int sleep_until(const timespec &)
{
    return 0;
}

namespace {

const int64_t ms = 1000000;
const int64_t s = 1000 * ms;
const uint32_t rate_hz = 48000;
// The pattern at 48 kHz: a 50 ms tone and a 20 ms rest, 36 of them a cycle.
const int64_t tone_frames = 2400, rest_frames = 960, step_frames = tone_frames + rest_frames;
const int64_t start_ns = 1000 * s + 999 * ms;  // just before a second turns

timespec at(int64_t ns)
{
    return timespec{time_t(ns / s), long(ns % s)};
}

int64_t ns_of(const timespec &t)
{
    return int64_t(t.tv_sec) * s + t.tv_nsec;
}

// What went to the device in one hand-over.
struct segment {
    int64_t frames, sound_frames;
    int64_t pattern_at;  // the pattern's frame its first frame is
    bool tone_start;     // its first frame is a tone's first
    bool silent;         // a pad, or sound replaced by silence
    int64_t handed_ns;
    int64_t used = 0;    // taken by the device so far
};

struct heard_tone {
    int64_t pattern_at, at_ns;
    int64_t handed_ns;
};

// A device that takes a period at each boundary, phase_ns + k periods, of
// what is queued; it plays a take from its boundary on. In [hang_from_ns,
// hang_to_ns) it takes nothing. One that swallows takes all at once.
struct model_device {
    int64_t period_frames = 0;
    int64_t phase_ns = 0;
    uint32_t clock_hz = rate_hz;  // its own clock: a card's runs a little fast or slow
    bool swallows = false;
    int64_t hang_from_ns = 0, hang_to_ns = 0;
    int64_t capacity_frames = int64_t(rate_hz);  // a server's buffer: a second

    std::deque<segment> queue;
    int64_t held_frames = 0;
    int64_t next_take = 0;
    int64_t handed_frames = 0, taken_frames = 0;
    std::vector<heard_tone> tones;
    int64_t heard_end = 0;       // the pattern frame after the last heard
    int64_t replayed_frames = 0; // sound heard at or before a frame already heard
    int64_t dry_takes = 0;       // takes that ran out of sound once playing
    int64_t stale_frames = 0;    // sound handed before the hang ended, heard after
    bool heard_after_hang = false, first_after_hang_is_tone_start = false;

    bool hung_at(int64_t ns) const
    {
        return ns >= hang_from_ns && ns < hang_to_ns;
    }

    int64_t boundary_ns(int64_t k) const
    {
        return phase_ns + k * period_frames * s / clock_hz;
    }

    void hear(const segment &g, int64_t from, int64_t n, int64_t at_ns)
    {
        if (g.silent)
            return;
        const int64_t end = std::min(from + n, g.sound_frames);
        if (from >= end)
            return;
        const int64_t first = g.pattern_at + from;
        if (first < heard_end)
            replayed_frames += std::min(end - from, heard_end - first);
        heard_end = std::max(heard_end, g.pattern_at + end);
        if (hang_to_ns > 0 && at_ns >= hang_to_ns) {
            if (g.handed_ns < hang_to_ns) {
                stale_frames += end - from;
            } else if (!heard_after_hang) {
                heard_after_hang = true;
                first_after_hang_is_tone_start = g.tone_start && from == 0;
            }
        }
        if (g.tone_start && from == 0)
            tones.push_back({g.pattern_at, at_ns, g.handed_ns});
    }

    // Takes up to n frames, played from at_ns on; returns what it took.
    int64_t take(int64_t n, int64_t at_ns)
    {
        int64_t got = 0;
        while (got < n && !queue.empty()) {
            segment &g = queue.front();
            const int64_t m = std::min(n - got, g.frames - g.used);
            hear(g, g.used, m, at_ns + ns_of_frames(got, rate_hz));
            g.used += m;
            got += m;
            if (g.used == g.frames)
                queue.pop_front();
        }
        held_frames -= got;
        taken_frames += got;
        return got;
    }

    void advance(int64_t now_ns)
    {
        if (swallows)
            return;
        for (; boundary_ns(next_take) <= now_ns; ++next_take) {
            const int64_t b = boundary_ns(next_take);
            if (hung_at(b))
                continue;
            const bool playing = taken_frames > 0;
            if (take(period_frames, b) < period_frames && playing)
                ++dry_takes;
        }
    }

    void hand(segment g, int64_t now_ns)
    {
        g.handed_ns = now_ns;
        handed_frames += g.frames;
        held_frames += g.frames;
        queue.push_back(g);
        if (swallows)
            take(held_frames, now_ns);
    }

    void drop_all()
    {
        queue.clear();
        held_frames = 0;
    }
};

struct piece {
    int64_t frames, sound_frames, pattern_at;
    bool tone_start;
};

// The pattern cut as the PulseAudio output cuts it: a tone in equal pieces
// no longer than longest_frames, its last piece going out with the rest.
std::vector<piece> pieces_of_step(int64_t step, int64_t longest_frames)
{
    std::vector<piece> out;
    const int64_t base = step * step_frames;
    const int64_t count = (tone_frames + longest_frames - 1) / longest_frames;
    const int64_t size = (tone_frames + count - 1) / count;
    int64_t done = 0;
    while (tone_frames - done > size) {
        out.push_back({size, size, base + done, done == 0});
        done += size;
    }
    out.push_back({tone_frames - done + rest_frames, tone_frames - done, base + done, done == 0});
    return out;
}

struct pace_case {
    const char *name;
    int64_t period_frames;
    int64_t phase_ns;
    uint32_t clock_hz;  // the rate the device takes at by the clock
    bool swallows;
    int64_t hang_from_ns, hang_ns;    // the device takes nothing in between
    int64_t stall_at_ns, stall_ns;    // the program does not run in between
    int64_t oversleep_ns;             // every wait wakes this late
    int64_t run_ns;                   // of the pattern
};

// What a run did, for the checks.
struct run_result {
    model_device device;
    stream_pace pace;
    int64_t lead_frames = 0;
    int64_t sends = 0, drops = 0, flushes = 0;
    int64_t worst_queued_sound = 0;      // sound queued beyond taken at a send, while the device takes
    int64_t worst_queued_in_hang = 0;    // the same, while it hangs
    int64_t worst_lag_ns = 0;            // how far the program fell behind the pattern
    int64_t most_at_once = 0;            // pieces sent or dropped at one moment
    int64_t most_at_once_after_stall = 0;
    int64_t idle_waits = 0;              // waits asked for until a time gone by
    int64_t dry_takes = 0;               // the device's, before it plays out the rest
    int64_t wake_ns = 0;                 // when the program ran again after its stall
    bool ever_hung = false;
    bool grid_moved = false;             // a drop after the stall has been made
    int64_t grid_moved_ns = 0;           // what it moved the grid by, beyond its piece
};

run_result run(const pace_case &c)
{
    run_result r;
    model_device &d = r.device;
    d.period_frames = c.period_frames;
    d.phase_ns = start_ns + c.phase_ns;
    d.clock_hz = c.clock_hz;
    d.swallows = c.swallows;
    if (c.hang_ns > 0) {
        d.hang_from_ns = start_ns + c.hang_from_ns;
        d.hang_to_ns = d.hang_from_ns + c.hang_ns;
    }
    // The lead as the PulseAudio output sets it for a take of a period.
    const int64_t period = c.period_frames;
    r.lead_frames = std::max(frames_of_ns(lead_ns, rate_hz), period + frames_of_ns(spare_ns + 17 * ms, rate_hz));
    const int64_t longest = r.lead_frames - period - frames_of_ns(spare_ns, rate_hz);
    stream_pace &p = r.pace;
    int64_t now = start_ns;
    pace_start(p, rate_hz, r.lead_frames, period, at(now));
    bool stalled = c.stall_ns == 0;
    int64_t last_moment = -1, at_once = 0;
    for (int64_t step = 0; step * step_frames * s / rate_hz < c.run_ns; ++step) {
        for (const piece &k : pieces_of_step(step, longest)) {
            if (k.tone_start)
                pace_tone_starts(p);
            for (;;) {
                if (!stalled && now >= start_ns + c.stall_at_ns) {
                    stalled = true;
                    now += c.stall_ns;
                    r.wake_ns = now;
                }
                d.advance(now);
                if (pace_look(p, at(now), p.handed_frames, d.held_frames)) {
                    d.drop_all();
                    ++r.flushes;
                    const int64_t pad = pace_flushed(p, at(now));
                    if (pad > 0)
                        d.hand({pad, 0, 0, false, true, 0}, now);
                }
                const bool silent = p.state == pace_resumed;
                const pace_step plan = pace_plan(p, at(now), k.sound_frames, d.held_frames + k.frames <= d.capacity_frames);
                r.ever_hung = r.ever_hung || p.state == pace_hung;
                if (plan.action == pace_wait) {
                    int64_t wake = ns_of(plan.until);
                    if (plan.for_device)
                        wake = std::min(wake, now + ms);  // the device is looked at every ms
                    if (wake <= now && ++r.idle_waits > 1000)
                        return r;  // an output would spin here for ever
                    now = std::max(now, wake) + c.oversleep_ns;
                    continue;
                }
                at_once = now == last_moment ? at_once + 1 : 1;
                last_moment = now;
                r.most_at_once = std::max(r.most_at_once, at_once);
                if (r.wake_ns > 0 && now >= r.wake_ns)
                    r.most_at_once_after_stall = std::max(r.most_at_once_after_stall, at_once);
                if (plan.action == pace_drop) {
                    const int64_t grid_ns = ns_of(p.dry_at);
                    pace_dropped(p, at(now), k.frames);
                    ++r.drops;
                    if (r.wake_ns > 0 && now >= r.wake_ns && !r.grid_moved)
                        r.grid_moved_ns = ns_of(p.dry_at) - grid_ns - ns_of_frames(k.frames, rate_hz);
                    r.grid_moved = r.grid_moved || (r.wake_ns > 0 && now >= r.wake_ns);
                } else {
                    if (d.hung_at(now))
                        r.worst_queued_in_hang = std::max(r.worst_queued_in_hang, d.held_frames + k.sound_frames);
                    else
                        r.worst_queued_sound = std::max(r.worst_queued_sound, d.held_frames + k.sound_frames);
                    d.hand({k.frames, k.sound_frames, k.pattern_at, k.tone_start, silent, 0}, now);
                    pace_sent(p, at(now), k.frames);
                    ++r.sends;
                }
                break;
            }
            // The pattern's own time up to the end of this piece, on the
            // device's clock, and later by the stall once it has been.
            const int64_t due_ns = start_ns + ns_of_frames(k.pattern_at + k.frames, rate_hz) * rate_hz / c.clock_hz +
                                   (r.wake_ns > 0 ? c.stall_ns : 0);
            r.worst_lag_ns = std::max(r.worst_lag_ns, now - due_ns);
        }
    }
    r.dry_takes = d.dry_takes;
    d.advance(now + s);  // plays out what is left
    return r;
}

void PrintTo(const pace_case &c, std::ostream *os)
{
    *os << c.name;
}

const int64_t hour_ns = 3600 * s;

// Periods of 336, 1024 and 2048 frames: a sound server's 7 ms, PipeWire's
// usual quantum and its large one.
const pace_case cases[] = {
    {"SteadyPlayForAnHour", 336, 3100000, rate_hz, false, 0, 0, 0, 0, 0, hour_ns},
    {"SteadyPlayLateWakeUps", 1024, 900000, rate_hz, false, 0, 0, 0, 0, 2 * ms, 60 * s},
    {"LargePeriods", 2048, 17000000, rate_hz, false, 0, 0, 0, 0, 0, 600 * s},
    // A card's clock 104 ppm slow, as cheap ones are, and one as fast, for
    // ten minutes: the grid follows each. A grid that followed only a slow
    // one left the fast card short 85 times (0.7 ms of silence each, about
    // every 7 s), the tones 57 ms late on its own time by the end.
    {"SlowDeviceClock", 336, 3100000, 47995, false, 0, 0, 0, 0, 0, 600 * s},
    {"FastDeviceClock", 1024, 900000, 48005, false, 0, 0, 0, 0, 0, 600 * s},
    {"StallShorterThanTheMargin", 1024, 5000000, rate_hz, false, 0, 0, 3 * s, 30 * ms, 0, 10 * s},
    {"ProgramStopped", 336, 3100000, rate_hz, false, 0, 0, 3 * s, 300 * ms, 0, 10 * s},
    {"DeviceHungTwoSeconds", 336, 3100000, rate_hz, false, 3 * s, 2 * s, 0, 0, 0, 5 * s},
    {"DeviceBackAfterAHang", 336, 3100000, rate_hz, false, 3 * s, 2 * s, 0, 0, 0, 10 * s},
    {"LargePeriodDeviceBack", 2048, 17000000, rate_hz, false, 3 * s, 1500 * ms, 0, 0, 1 * ms, 10 * s},
    {"StoppedWhileTheDeviceHangs", 1024, 5000000, rate_hz, false, 3 * s, 3 * s, 4 * s, 400 * ms, 0, 10 * s},
    {"SwallowsAtOnceForAnHour", 336, 0, rate_hz, true, 0, 0, 0, 0, 1 * ms, hour_ns},
};

const pace_case &named(const std::string &name)
{
    for (const pace_case &c : cases) {
        if (name == c.name)
            return c;
    }
    abort();
}

bool comes_back(const pace_case &c)
{
    return c.hang_ns > 0 && c.hang_from_ns + c.hang_ns < c.run_ns;
}

// Where each tone was heard against where the pattern puts it after the
// first tone of all, in ns (negative: early).
int64_t off_grid_ns(const heard_tone &t, const heard_tone &first)
{
    return (t.at_ns - first.at_ns) - ns_of_frames(t.pattern_at - first.pattern_at, rate_hz);
}

void check_contract(const pace_case &c)
{
    const run_result r = run(c);
    const model_device &d = r.device;
    const int64_t period_ns = ns_of_frames(c.period_frames, rate_hz);
    const bool hangs = c.hang_ns > 0;
    ASSERT_GT(d.tones.size(), 10u);

    // The lead. The driver looks just before each send, and the core sends
    // when the grid, less now, and the piece's sound fit in the lead. After a
    // look that sees a take, the grid is no earlier than that look's moment
    // and what the device holds (a device that takes a period at a time runs
    // dry a period later than that measure, never sooner); until its next
    // take it holds the same while the clock goes on, for up to a period.
    // Hence held + sound <= lead_frames + period_frames, and a frame for the
    // grid's rounding to whole ns. (A tone's last piece carries the rest's
    // silence beyond the lead, which is not sound.) Measured: 1472 of 1776
    // at a 336-frame period, 3712 of 5152 at 2048.
    EXPECT_LE(r.worst_queued_sound, r.lead_frames + c.period_frames + 1);
    // While the device hangs it takes nothing and the grid stands, and the
    // core goes on sending until it has taken nothing for its period and the
    // margin: that much beyond the lead. Measured: 3696 of 3697 at a
    // 336-frame period (the bound met exactly), 5280 of 7073 at 2048. Only
    // the output's room rule (ALSA's buffer of the lead, PipeWire's held
    // check) keeps the device to the lead then; this device's buffer is a second.
    if (hangs) {
        EXPECT_LE(r.worst_queued_in_hang,
                  r.lead_frames + c.period_frames + frames_of_ns(hang_margin_ns, rate_hz) + 1);
    }

    // Every wait the core asks for ends after now: else an output spins.
    EXPECT_EQ(r.idle_waits, 0);

    // Nothing replayed, and the account agrees with what was handed over.
    EXPECT_EQ(d.replayed_frames, 0);
    EXPECT_EQ(r.pace.handed_frames, d.handed_frames);

    // The program is never held past its pattern's time, hung device or
    // not: by a wait's oversleep and the 1 ms look at a full device at most
    // (measured: never at all, in every case).
    EXPECT_LE(r.worst_lag_ns, c.oversleep_ns + ms);

    if (hangs) {
        // Dropped on the clock's time, not waited for.
        EXPECT_TRUE(r.ever_hung);
        EXPECT_GT(r.drops, 0);
    } else {
        EXPECT_EQ(r.drops, 0);
        EXPECT_FALSE(r.ever_hung);
        // Every tone handed over is heard.
        const int64_t steps = (c.run_ns * rate_hz / s + step_frames - 1) / step_frames;
        EXPECT_EQ(int64_t(d.tones.size()), steps);
    }

    if (c.stall_ns == 0 && !hangs && !c.swallows) {
        // Steady play: the device never runs dry, so each tone is heard
        // where the pattern puts it after the first, by the device's clock.
        // A fault moves a tone by a sample at least; what is less is the
        // model's rounding to whole ns (measured: at most 1 ns over the hour).
        EXPECT_EQ(r.dry_takes, 0);
        int64_t worst = 0;
        for (const heard_tone &t : d.tones) {
            const int64_t heard_ns = (t.at_ns - d.tones.front().at_ns) * c.clock_hz / rate_hz;
            worst = std::max(worst, std::abs(heard_ns - ns_of_frames(t.pattern_at - d.tones.front().pattern_at, rate_hz)));
        }
        EXPECT_LT(worst, ns_of_frames(1, rate_hz));
    }

    if (c.swallows) {
        // A file: the clock alone sets the pace. No tone goes out sooner than
        // the pattern puts it less the lead (measured: 12.4 ms sooner, the
        // lead less a piece's sound, less the 1 ms each wait wakes late), and
        // none later than the first tone's place and a wait's oversleep: the
        // late wake-ups do not add up.
        int64_t most_ahead = 0, most_behind = 0;
        for (const heard_tone &t : d.tones) {
            most_ahead = std::max(most_ahead, -off_grid_ns(t, d.tones.front()));
            most_behind = std::max(most_behind, off_grid_ns(t, d.tones.front()));
        }
        EXPECT_LE(most_ahead, lead_ns);
        EXPECT_LE(most_behind, c.oversleep_ns);
    }

    if (c.stall_ns > 0 && c.stall_ns < hang_margin_ns) {
        // A stall shorter than the margin is no hang, though a queue of less
        // than the stall runs dry in it.
        EXPECT_EQ(r.drops, 0);
    }

    if (c.stall_ns > stopped_ns) {
        // After a stop the pace starts afresh: no burst of pieces to catch
        // up, sent or dropped. Steady play hands over at most 3 at one moment
        // (a 2048-frame period: a take frees room for pieces of 800), these
        // cases at most 2 (a 1024-frame period, a piece and the next tone's
        // first); a rush would be the stop's worth (18 pieces a 400 ms stop).
        EXPECT_LE(r.most_at_once_after_stall, 2);
    }

    if (hangs && c.stall_ns > stopped_ns) {
        // The grid starts afresh from the wake: moved on by the stop, less
        // the part of it the queue covered (at most the lead), never more.
        EXPECT_TRUE(r.grid_moved);
        EXPECT_LE(r.grid_moved_ns, c.stall_ns);
        EXPECT_GE(r.grid_moved_ns, c.stall_ns - lead_ns);
    }

    if (comes_back(c)) {
        EXPECT_GE(r.flushes, 1);
        // The grid from before the hang (moved on by a stop in it): the first
        // tone handed over after the device came back is heard where that
        // grid puts it, to within a period. The silence that puts it there
        // goes out at the look, but the device takes it from its next
        // boundary, which the core cannot know: up to a period later, never
        // sooner. Measured over hangs of 2 s to 2.061 s and device phases
        // across a period: 1.0 to 6.3 ms late at a 7 ms period, 14.3 to 29 at
        // 42.7, 8.6 to 20.6 at 21.3; with no silence the tone comes 6 to 33
        // ms early.
        const heard_tone *back = nullptr;
        for (const heard_tone &t : d.tones) {
            if (t.handed_ns >= d.hang_to_ns) {
                back = &t;
                break;
            }
        }
        ASSERT_NE(back, nullptr);
        const int64_t off = off_grid_ns(*back, d.tones.front()) - r.grid_moved_ns;
        EXPECT_GE(off, 0) << "first tone after the hang early on its grid by " << -off << " ns";
        EXPECT_LE(off, period_ns) << "first tone after the hang off its grid by " << off << " ns";
        // Nothing of a tone cut by the hang after the stale sound: what is
        // heard first of what went out since is a tone's start.
        EXPECT_TRUE(d.heard_after_hang);
        EXPECT_TRUE(d.first_after_hang_is_tone_start);
        // Sound from before the hang is heard only in the take that shows
        // the device back: the output watches it while hung.
        EXPECT_LE(d.stale_frames, c.period_frames);
    }
}

class StreamPace : public ::testing::TestWithParam<pace_case> {};

TEST_P(StreamPace, KeepsTheContract)
{
    check_contract(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamPace, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<pace_case> &i) { return std::string(i.param.name); });

// While hung, the output watches the device (pace_wait with for_device), so
// that a device that comes back plays what it held from before the hang (a
// tone cut by it) no longer than the take that shows it back. Waiting
// instead until the next piece's time on the grid let 1344 frames (28 ms,
// four takes at a 336-frame period) of stale sound through.
TEST(StreamPace, NoStaleSoundAfterAHang)
{
    const pace_case c = named("DeviceBackAfterAHang");
    const run_result r = run(c);
    // The take that shows the device back was heard before anything could know.
    EXPECT_LE(r.device.stale_frames, c.period_frames);
}

// A grid that the clock alone keeps (a device that holds nothing never pulls
// it back) must not run fast by rounding: moved on by each piece's length
// rounded down to whole ns, it ran fast by 2 ns a tone cut as the PulseAudio
// output cuts it, 103 us (5 samples) in an hour, 2.5 ms a day, without bound.
TEST(StreamPace, ClockPacedGridKeepsTheClock)
{
    const run_result r = run(named("SwallowsAtOnceForAnHour"));
    const std::vector<heard_tone> &tones = r.device.tones;
    ASSERT_GT(tones.size(), 2u);
    // From the second tone on each goes out at the same place on the grid
    // (the first went at once, ahead of its place); a sample is the least a
    // listener or a file could show.
    int64_t low = off_grid_ns(tones[1], tones[0]), high = low;
    for (size_t i = 1; i < tones.size(); ++i) {
        low = std::min(low, off_grid_ns(tones[i], tones[0]));
        high = std::max(high, off_grid_ns(tones[i], tones[0]));
    }
    EXPECT_LT(high - low, ns_of_frames(1, rate_hz)) << "the grid drifts by " << high - low << " ns";
}

struct span_case {
    const char *name;
    int64_t from_ns, to_ns;
    uint32_t rate_hz;
    int64_t frames;
};

void PrintTo(const span_case &c, std::ostream *os)
{
    *os << c.name;
}

// frames_between, which the pad after a hang and the PulseAudio output's
// measure of the server's take (from the moment the stream opened) rest on.
const span_case spans[] = {
    // 17 ms at 44.1 kHz is 749.7 frames: down, so a lead in frames never
    // exceeds its time; and toward zero backwards.
    {"RoundsDown", 5 * s, 5 * s + 17 * ms, 44100, 749},
    {"RoundsTowardZeroBackwards", 5 * s + 17 * ms, 5 * s, 44100, -749},
    // A frame at 48 kHz is 20833.3 ns: across a second's turn, one ns short
    // of it is none, and it is one.
    {"ShortOfAFrameAcrossASecond", 6 * s - 20833, 6 * s, 48000, 0},
    {"AFrameAcrossASecond", 6 * s - 20834, 6 * s, 48000, 1},
    {"AnHour", start_ns, start_ns + hour_ns, 48000, 172800000},
    // Multiplying ns by the rate first passes INT64_MAX beyond 53.4 hours at
    // 48 kHz (13.3 at 192 kHz): three days came out as -6 005 144 073 frames.
    // The PulseAudio output asks for the span since its stream opened at
    // every answer from the server, and the program plays for ever.
    {"ThreeDays", start_ns, start_ns + 72 * hour_ns, 48000, 72 * 172800000LL},
};

class FramesBetween : public ::testing::TestWithParam<span_case> {};

TEST_P(FramesBetween, Frames)
{
    const span_case &c = GetParam();
    EXPECT_EQ(frames_between(at(c.from_ns), at(c.to_ns), c.rate_hz), c.frames);
}

INSTANTIATE_TEST_SUITE_P(Spans, FramesBetween, ::testing::ValuesIn(spans),
                         [](const ::testing::TestParamInfo<span_case> &i) { return std::string(i.param.name); });

}  // namespace
