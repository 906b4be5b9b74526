// SPDX-License-Identifier: MIT
#include "stream_writer.h"

#include <algorithm>

#include "clock_time.h"

// Silence that can go out in the same piece as the last of a tone.
static const int64_t silence_room_ns = 100 * 1000000LL;

int64_t writer_lead_frames(uint32_t rate_hz, int64_t period_frames, int64_t most_frames)
{
    const int64_t lead = std::max(frames_of_ns(lead_ns, rate_hz),
                                  period_frames + frames_of_ns(spare_ns + shortest_piece_ns, rate_hz));
    return most_frames > 0 ? std::min(lead, most_frames) : lead;
}

// The lead and the longest piece for a device that takes period_frames at a
// time. A device that holds at most a buffer takes pieces that leave it room
// for a period and the spare; any other, a tone's last piece and the
// silence after it in one.
static void set_period(stream_writer &w, int64_t period_frames)
{
    stream_pace &p = w.pace;
    const uint32_t rate = p.rate_hz;
    p.period_frames = period_frames;
    p.lead_frames = writer_lead_frames(rate, period_frames, w.most_frames);
    w.longest_frames = std::max(p.lead_frames - period_frames - frames_of_ns(spare_ns, rate), int64_t(1));
    const int64_t room = w.most_frames > 0 ? w.longest_frames : p.lead_frames + frames_of_ns(silence_room_ns, rate);
    if (w.pending.size() < size_t(room))
        w.pending.resize(size_t(room));
}

void writer_start(stream_writer &w, const stream_device &device, uint32_t rate_hz, int64_t period_frames,
                  int64_t most_frames, const timespec &now)
{
    w.device = &device;
    w.most_frames = most_frames;
    w.pending.clear();
    w.pending_frames = 0;
    w.pending_sound_frames = 0;
    w.settled_at = now;
    pace_start(w.pace, rate_hz, 0, 0, now);
    set_period(w, period_frames);
}

static stream_flow flow_at(const stream_pace &p, const timespec &now)
{
    if (later(now, shifted_frames(p.dry_at, p.lead_frames, p.rate_hz)))
        return flow_stale;
    if (p.state != pace_playing || later(now, p.dry_at))
        return flow_broken;
    return flow_steady;
}

// When a piece of frames handed over now ends, by the grid.
static timespec ends_at(const stream_pace &p, const timespec &now, int64_t frames)
{
    return shifted_frames(later(now, p.dry_at) ? now : p.dry_at, frames, p.rate_hz);
}

// Hands over pad frames of silence, taken from the moment from, that the
// pace has counted as handed over already.
static int write_pad(stream_writer &w, int64_t pad, const timespec &from)
{
    stream_pace &p = w.pace;
    if (pad == 0)
        return 0;
    const int64_t n = w.device->write({nullptr, pad, 0, shifted_frames(from, pad, p.rate_hz)});
    if (n < 0)
        return int(n);
    p.handed_frames -= pad - n;  // what did not go in is not held
    return 0;
}

// Looks at the device and tells the pace. A hung device that takes sound
// again plays what it held from before the hang out of place, so that is
// dropped at once; the pattern goes back on its grid once it has settled.
static int look(stream_writer &w, const timespec &now)
{
    const stream_device &d = *w.device;
    stream_pace &p = w.pace;
    device_look seen = {look_unknown, now, 0, 0};
    if (const int err = d.look(now, flow_at(p, now), seen))
        return err;
    if (seen.period_frames > 0 && seen.period_frames != p.period_frames) {
        set_period(w, seen.period_frames);
        p.period_at = now;
    }
    if (seen.answer == look_asked) {
        pace_asked(p, seen.at);
    } else if (seen.answer == look_seen && pace_look(p, now, seen.at, seen.held_frames, seen.unplayed_frames)) {
        timespec from = now;
        if (const int err = d.flush(now, from))
            return err;
        pace_settles(p);
        w.settled_at = shifted_ns(now, settle_ns);
    } else if (seen.answer == look_seen) {
        return write_pad(w, pace_gap(p), later(seen.at, now) ? seen.at : now);
    }
    return 0;
}

// A settled device drops what it holds, and silence up to the grid puts the
// next piece in its place.
static int settle(stream_writer &w, const timespec &now)
{
    timespec from = now;
    if (const int err = w.device->flush(now, from))
        return err;
    return write_pad(w, pace_flushed(w.pace, from), from);
}

// Hands frames over once their first sound_frames fit in the lead, or drops
// them on the grid's time while the device hangs.
static int write_piece(stream_writer &w, const int16_t *samples, int64_t frames, int64_t sound_frames)
{
    const stream_device &d = *w.device;
    stream_pace &p = w.pace;
    for (;;) {
        const timespec now = d.now();
        if (const int err = look(w, now))
            return err;
        if (p.state == pace_settling && !later(w.settled_at, now)) {
            if (const int err = settle(w, now))
                return err;
        }
        const pace_step step = pace_plan(p, now, sound_frames, d.room(frames));
        switch (step.action) {
        case pace_drop:
            pace_dropped(p, now, frames);
            return 0;
        case pace_send: {
            // Back from a hang, nothing of a tone is heard until a tone starts.
            const int16_t *sound = p.state == pace_resumed ? nullptr : samples;
            // A device that lost its place gets back to the grid in the silence.
            const int64_t out = frames - pace_left_out(p, frames - sound_frames);
            const int64_t n = out > 0 ? d.write({sound, out, sound_frames, ends_at(p, now, frames)}) : 0;
            if (n < 0)
                return int(n);
            pace_sent(p, now, n);
            if (n < frames)
                pace_dropped(p, now, frames - n);
            return 0;
        }
        case pace_wait:
            if (const int err = d.wait(step.until, step.for_device))
                return err;
            break;
        }
    }
}

int writer_tone(stream_writer &w, const int16_t *samples, int64_t frames)
{
    // A tone straight after a tone: the last piece of the first goes now.
    if (w.pending_frames > 0) {
        const int err = write_piece(w, w.pending.data(), w.pending_frames, w.pending_sound_frames);
        w.pending_frames = w.pending_sound_frames = 0;
        if (err < 0)
            return err;
    }
    pace_tone_starts(w.pace);
    if (frames <= 0)
        return 0;
    // Equal pieces, none longer than the lead allows.
    const int64_t pieces = (frames + w.longest_frames - 1) / w.longest_frames;
    const int64_t piece = (frames + pieces - 1) / pieces;
    while (frames > piece) {
        if (const int err = write_piece(w, samples, piece, piece))
            return err;
        samples += piece;
        frames -= piece;
    }
    std::copy_n(samples, frames, w.pending.begin());
    w.pending_frames = w.pending_sound_frames = frames;
    return 0;
}

int writer_rest(stream_writer &w, int64_t frames)
{
    const auto room = int64_t(w.pending.size());
    while (frames > 0) {
        const int64_t n = std::min(frames, room - w.pending_frames);
        std::fill_n(w.pending.begin() + w.pending_frames, n, int16_t(0));
        const int err = write_piece(w, w.pending.data(), w.pending_frames + n, w.pending_sound_frames);
        w.pending_frames = w.pending_sound_frames = 0;
        if (err < 0)
            return err;
        frames -= n;
    }
    return 0;
}
