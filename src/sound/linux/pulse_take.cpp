// SPDX-License-Identifier: MIT
#include "pulse_take.h"

#include <algorithm>

#include "stream_pace.h"

// Takes the spread of the read index's lead over an ideal flow, so a constant offset in origin
// cancels out. take_start must run first, since measuring uses its rate and frame size.
static int64_t frames_of_us(const pulse_take &t, int64_t us)
{
    return frames_of_ns(us * 1000, t.rate_hz);
}

void take_start(pulse_take &t, uint32_t rate_hz, uint32_t frame_bytes, int64_t granted_frames,
                int64_t first_frames, const timespec &origin)
{
    t.rate_hz = rate_hz;
    t.frame_bytes = frame_bytes;
    t.granted_frames = granted_frames;
    t.take_frames = 0;
    t.origin = origin;
    t.ahead_low = t.ahead_high = 0;
    t.count = 0;
    t.last_seen = 0;
    // Comes last because the clamp reads rate_hz and granted_frames.
    set_take(t, first_frames);
}

void set_take(pulse_take &t, int64_t frames)
{
    t.take_frames = std::min(std::max(frames, t.granted_frames), frames_of_us(t, most_take_us));
}

void measure_take(pulse_take &t, int64_t read_index, bool playing, const timespec &asked_at)
{
    if (!playing) {
        t.count = 0;
        return;
    }
    const int64_t ahead = read_index / t.frame_bytes - frames_between(t.origin, asked_at, t.rate_hz);
    if (t.count == 0)
        t.ahead_low = t.ahead_high = ahead;
    t.ahead_low = std::min(t.ahead_low, ahead);
    t.ahead_high = std::max(t.ahead_high, ahead);
    // Margin of 5% plus half a millisecond: at 48000 Hz a spread of 960 frames gives 1008 + 24 =
    // 1032.
    const int64_t seen = (t.ahead_high - t.ahead_low) * 21 / 20 + frames_of_us(t, 500);
    if (seen > t.take_frames)
        set_take(t, seen);
    if (++t.count < take_samples)
        return;
    // last_seen still holds the previous window here, so one low window alone cannot narrow the
    // take below it.
    set_take(t, std::max(seen, t.last_seen));
    t.last_seen = seen;
    t.count = 0;
}

void take_broken(pulse_take &t)
{
    // The take and last_seen survive; the next playing answer resets both extremes.
    t.count = 0;
}
