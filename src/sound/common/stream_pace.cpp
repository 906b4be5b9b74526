// SPDX-License-Identifier: MIT
#include "stream_pace.h"

#include <algorithm>

#include "clock_time.h"

// Whole seconds apart, so that days of frames or of ns do not overflow.
int64_t ns_of_frames(int64_t frames, uint32_t rate_hz)
{
    return frames / rate_hz * 1000000000LL + frames % rate_hz * 1000000000LL / rate_hz;
}

int64_t frames_of_ns(int64_t ns, uint32_t rate_hz)
{
    return ns / 1000000000LL * rate_hz + ns % 1000000000LL * rate_hz / 1000000000LL;
}

// The grid moved on by frames, carrying what is left of a ns in dry_rem, so
// that a clock-paced grid does not run fast by rounding.
static void advance_grid(stream_pace &p, int64_t frames)
{
    const int64_t part = frames % p.rate_hz * 1000000000LL + p.dry_rem;
    p.dry_at = shifted_ns(p.dry_at, frames / p.rate_hz * 1000000000LL + part / p.rate_hz);
    p.dry_rem = part % p.rate_hz;
}

static void set_grid(stream_pace &p, const timespec &t)
{
    p.dry_at = t;
    p.dry_rem = 0;
}

// The grid starts afresh at t: nothing is owed of a place lost before.
static void anchor_grid(stream_pace &p, const timespec &t)
{
    set_grid(p, t);
    p.anchored_at = t;
    p.lost_at = shifted_ns(t, -1);  // before the anchor: none found since
    p.behind_frames = 0;
    p.found_frames = 0;
    p.gap_frames = 0;
}

// Whether a look at at comes while the rest of a place found lost may still
// show: within steady_ns of the finding, the grid not started afresh since.
static bool finding_lost(const stream_pace &p, const timespec &at)
{
    return p.state == pace_playing && !later(p.anchored_at, p.lost_at) && ns_between(p.lost_at, at) <= steady_ns;
}

// Where the device runs dry once the silence owed is left out.
static timespec owed_dry(const stream_pace &p)
{
    return shifted_frames(p.dry_at, p.behind_frames, p.rate_hz);
}

timespec shifted_frames(timespec t, int64_t frames, uint32_t rate_hz)
{
    return shifted_ns(t, ns_of_frames(frames, rate_hz));
}

int64_t frames_between(const timespec &a, const timespec &b, uint32_t rate_hz)
{
    return frames_of_ns(ns_between(a, b), rate_hz);
}

void pace_start(stream_pace &p, uint32_t rate_hz, int64_t lead_frames, int64_t period_frames, const timespec &now)
{
    p.rate_hz = rate_hz;
    p.lead_frames = lead_frames;
    p.period_frames = period_frames;
    p.period_at = shifted_ns(now, -steady_ns - 1);
    p.state = pace_playing;
    anchor_grid(p, now);
    p.last_held_frames = 0;
    p.heard_from = now;
    p.heard_frames = -1;
    p.handed_frames = 0;
    p.taken_frames = 0;
    p.taken_at = now;
    p.looked_at = now;
    p.due_at = now;
    p.asking = false;
    p.asked_at = now;
}

int64_t pace_held_frames(const stream_pace &p)
{
    return p.handed_frames - p.taken_frames;
}

// When the device counts as hung if it takes nothing more.
static timespec hang_at(const stream_pace &p)
{
    return shifted_ns(p.taken_at, ns_of_frames(p.period_frames, p.rate_hz) + hang_margin_ns);
}

// Whether the device has hung by now: see pace_asked.
static bool hung_by(const stream_pace &p, const timespec &now)
{
    const timespec due = hang_at(p);
    if (later(due, now) || pace_held_frames(p) <= 0)
        return false;
    // From the moment itself, which is what pace_plan waits for.
    return !later(due, p.looked_at) || (p.asking && !later(shifted_ns(p.asked_at, hang_margin_ns), now));
}

void pace_asked(stream_pace &p, const timespec &at)
{
    p.asking = true;
    p.asked_at = at;
}

bool pace_look(stream_pace &p, const timespec &now, const timespec &at, int64_t held_frames,
               int64_t unplayed_frames)
{
    if (!later(p.asked_at, at))
        p.asking = false;
    // Seen taking sound by now at the latest, though its count may hold
    // until a moment to come.
    const timespec seen_at = later(at, now) ? now : at;
    // A look later than the writer meant by more than the margin: the
    // program itself was stopped or starved, and what the device did
    // meanwhile is not known (a plugin's account, say, is as old as the
    // program's). It has a fresh margin, and what it shows for a while is no
    // place lost. (The moments looks tell of say nothing of this: a graph's
    // count holds until its next cycle.)
    if (ns_between(p.due_at, now) > hang_margin_ns) {
        p.taken_at = seen_at;
        p.anchored_at = at;
    }
    if (later(at, p.looked_at))
        p.looked_at = at;
    const int64_t taken = p.handed_frames - held_frames;
    if (taken <= p.taken_frames)
        return false;  // nothing taken since: no news of the device's pace, and no hang ended
    const bool had_played = p.taken_frames > 0;
    p.taken_frames = taken;
    p.taken_at = seen_at;
    if (p.state == pace_hung)
        return true;
    // A device takes a period at a time, so what it holds at any moment is
    // up to a period less than a steady flow would leave: the moment it runs
    // dry by this measure is never later than the true one. Later than the
    // grid, the device is behind; earlier by more than a period and the
    // spare, while it holds sound, it runs ahead. (A device that takes
    // nothing moves the grid not at all: that is a hang, or the start of one.)
    const timespec device_dry = shifted_frames(at, held_frames, p.rate_hz);
    const bool ran_dry = held_frames == 0 && p.last_held_frames > 0;
    p.last_held_frames = held_frames;
    const timespec owed = owed_dry(p);
    const int64_t lost_frames = frames_between(owed, device_dry, p.rate_hz);
    // One place lost at a time, after steady play since the last: a device
    // that falls behind again and again runs slow, and the grid follows it.
    // The measure comes a period at a time, and the device plays out what it
    // held a period at a time, so the rest of what it lost shows in the looks
    // that follow the one that found it.
    const bool steady = p.state == pace_playing && had_played && p.behind_frames == 0 &&
                        ns_between(p.anchored_at, at) > steady_ns;
    const bool finding = finding_lost(p, at);
    const bool behind_now = later(p.dry_at, now) && p.behind_frames + lost_frames <= frames_of_ns(stopped_ns, p.rate_hz);
    // Where it says what it has yet to play, it has lost no more than it is
    // heard later by since its last look before the place was found lost,
    // less what was found lost since.
    const timespec heard_from = shifted_frames(device_dry, unplayed_frames - p.handed_frames, p.rate_hz);
    const bool heard = unplayed_frames >= 0 && p.heard_frames >= 0;
    const int64_t found_frames =
        heard ? std::min(lost_frames, frames_between(p.heard_from, heard_from, p.rate_hz) - (finding ? p.found_frames : 0))
              : lost_frames;
    if (behind_now && steady && found_frames > frames_of_ns(lost_place_ns, p.rate_hz)) {
        p.behind_frames = p.found_frames = found_frames;
        p.anchored_at = p.lost_at = at;
    } else if (behind_now && finding && later(device_dry, owed)) {
        if (found_frames > 0) {
            p.behind_frames += found_frames;
            p.found_frames += found_frames;
        }
    } else if (later(device_dry, owed)) {
        set_grid(p, shifted_frames(device_dry, -p.behind_frames, p.rate_hz));
    } else if (held_frames > 0 &&
               later(owed, shifted_ns(device_dry, ns_of_frames(p.period_frames, p.rate_hz) + spare_ns))) {
        set_grid(p, shifted_frames(device_dry, p.period_frames - p.behind_frames, p.rate_hz));
    } else if (ran_dry && later(at, now) && ns_between(p.period_at, at) <= steady_ns) {
        // Run dry before the grid's time as its period changed: a graph
        // that took a larger period at once than it held, or dropped what it
        // held across the change. It says when it takes next, so silence up
        // to the grid from then puts the next piece in its place, and the
        // grid stays.
        p.gap_frames = std::min(frames_between(device_dry, owed, p.rate_hz), frames_of_ns(stopped_ns, p.rate_hz));
    } else if (ran_dry) {
        // Otherwise it runs ahead of the clock (a fast card), and starts
        // afresh from then. One that never holds any (a file) takes
        // everything at once, and the clock paces it.
        anchor_grid(p, device_dry);
    }
    // Kept from before a place found lost until the rest of it has shown.
    if (!finding_lost(p, at)) {
        p.heard_from = heard_from;
        p.heard_frames = unplayed_frames;
    }
    return false;
}

static pace_step plan_step(const stream_pace &p, const timespec &now, int64_t sound_frames, bool room)
{
    const timespec go = shifted_frames(owed_dry(p), sound_frames - p.lead_frames, p.rate_hz);
    // Hung, the device is watched until the piece's time, to drop what it
    // held as soon as it takes sound again.
    if (later(go, now))
        return {pace_wait, go, p.state == pace_hung};
    if (p.state == pace_hung || p.state == pace_settling)
        return {pace_drop, now, false};
    if (room)
        return {pace_send, now, false};
    // It fits by the clock but the device has no room yet: it is behind, or
    // hung, which its period and the margin tell.
    timespec until = hang_at(p);
    if (p.asking && later(shifted_ns(p.asked_at, hang_margin_ns), until))
        until = shifted_ns(p.asked_at, hang_margin_ns);
    return {pace_wait, until, true};
}

pace_step pace_plan(stream_pace &p, const timespec &now, int64_t sound_frames, bool room)
{
    // A device that holds nothing has nothing to take, and is not hung.
    if (pace_held_frames(p) <= 0)
        p.taken_at = now;
    if (p.state != pace_hung && p.state != pace_settling && hung_by(p, now))
        p.state = pace_hung;
    const pace_step step = plan_step(p, now, sound_frames, room);
    p.due_at = step.action == pace_wait ? step.until : now;
    return step;
}

void pace_sent(stream_pace &p, const timespec &now, int64_t frames)
{
    if (pace_held_frames(p) <= 0)
        p.taken_at = now;
    // After a dry queue the sound goes on from now: the device plays it at
    // once. (One that lost its place runs dry that much later.)
    if (later(now, owed_dry(p)))
        anchor_grid(p, now);
    advance_grid(p, frames);
    p.handed_frames += frames;
}

void pace_dropped(stream_pace &p, const timespec &now, int64_t frames)
{
    if (was_stopped(p.dry_at, now))
        anchor_grid(p, now);
    advance_grid(p, frames);
}

void pace_emptied(stream_pace &p)
{
    p.taken_frames = p.handed_frames;
}

int64_t pace_flushed(stream_pace &p, const timespec &from)
{
    // Silence may run further ahead than the lead (a rest), so the grid may
    // lie further off; never as far as a stop.
    const int64_t pad = std::clamp<int64_t>(frames_between(from, p.dry_at, p.rate_hz), 0,
                                            frames_of_ns(stopped_ns, p.rate_hz));
    pace_emptied(p);
    p.handed_frames += pad;
    p.taken_at = from;
    p.state = pace_resumed;
    anchor_grid(p, from);
    advance_grid(p, pad);
    p.last_held_frames = pad;
    return pad;
}

int64_t pace_gap(stream_pace &p)
{
    const int64_t n = p.gap_frames;
    if (n > 0) {
        p.gap_frames = 0;
        p.handed_frames += n;
        p.last_held_frames = n;
    }
    return n;
}

int64_t pace_left_out(stream_pace &p, int64_t silence_frames)
{
    const int64_t n = std::clamp<int64_t>(silence_frames, 0, p.behind_frames);
    p.behind_frames -= n;
    return n;
}

void pace_settles(stream_pace &p)
{
    pace_emptied(p);
    p.state = pace_settling;
}

void pace_tone_starts(stream_pace &p)
{
    if (p.state == pace_resumed)
        p.state = pace_playing;
}
