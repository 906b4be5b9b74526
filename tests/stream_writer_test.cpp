// SPDX-License-Identifier: MIT
// The stream writer (the one loop of the stream outputs) and its pace against
// model devices on the test's own clock: a card that takes a period at each of
// its boundaries, a server whose answers come late or not at all, a file that
// swallows everything at once; each may hang, come back, change its period,
// run on a clock of its own, take from later after a flush, or tell an
// account gone stale while the program was stopped. The samples say where in the pattern each
// frame is, so the model hears what is replayed, cut or out of place. An hour
// of the pattern takes no time, and every run is the same.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "clock_time.h"
#include "stream_pace.h"
#include "stream_writer.h"

// The writer reads the clock through its device only, but the library's
// clock_time.cpp (linked with it) wants these two; nothing here calls them.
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
const int64_t hour_ns = 3600 * s;
const int64_t never = 1000 * hour_ns;
const uint32_t rate_hz = 48000;
// The pattern at 48 kHz: a 50 ms tone and a 20 ms rest, 36 of them a cycle.
const int64_t tone_frames = 2400, rest_frames = 960, step_frames = tone_frames + rest_frames;
const int64_t start_ns = 1000 * s + 999 * ms;  // just before a second turns
// A sample of sound is 1 + its frame in the pattern modulo this; silence is 0.
const int64_t sample_span = 32000;

timespec at(int64_t ns)
{
    return timespec{time_t(ns / s), long(ns % s)};
}

int64_t ns_of(const timespec &t)
{
    return int64_t(t.tv_sec) * s + t.tv_nsec;
}

enum device_kind {
    card,    // looked at, says at once what it holds
    server,  // answers a question asked with each piece, answer_ns later
    file,    // takes all at once and holds nothing
    graph,   // says what it holds until its next boundary, or now once it has missed one (a graph's cycle),
             // and takes what is handed over after a flush from its next boundary
};

struct writer_case {
    const char *name;
    device_kind kind;
    int64_t period_frames;
    int64_t phase_ns;                  // its first boundary after the start
    uint32_t clock_hz;                 // the rate it takes at by the clock
    int64_t most_frames;               // its buffer (0: a second, and the writer told no limit)
    int64_t answer_ns;                 // a server's answers come this late
    int64_t hang_from_ns, hang_ns;     // it takes nothing (a server answers nothing) in between
    int64_t stall_at_ns, stall_ns;     // the program does not run in between
    int64_t oversleep_ns;              // every wait wakes this late
    int64_t new_period_at_ns, new_period_frames;  // from then on it takes this at a time
    int64_t run_ns;                    // of the pattern
    int64_t write_most_frames = 0;     // a write takes no more than this (0: all there is room for)
    int64_t flush_ahead_ns = 0;        // after a flush it takes from this much later (a sink that renders ahead)
    bool stale_after_stall = false;    // its first look after a stall tells what it held before it (a plugin's account)
    int64_t late_take_at_ns = 0, late_take_ns = 0;  // its first take from then: half on time, the rest this late
    // It plays what it takes this much later, from a buffer of its own, so
    // that the rest of a late take is heard on time, and says what it has
    // taken and not yet played (a tunnel to a network's sink); 0: it plays a
    // take at once and does not say.
    int64_t buffer_ns = 0;
};

void PrintTo(const writer_case &c, std::ostream *os)
{
    *os << c.name;
}

// What went to the device in one hand-over: each frame's place in the
// pattern, -1 for silence.
struct segment {
    std::vector<int64_t> at;
    int64_t handed_ns;
    size_t used = 0;
};

struct heard_tone {
    int64_t pattern_at, at_ns, handed_ns;
};

struct hand_over {
    int64_t at_ns, frames, sound_frames;  // sound_frames: of sound heard as sound
    int64_t first_at;                     // the pattern frame its first sound frame is, or -1
    bool pad;
};

// The model device and all a run saw of it: file-scope, as stream_device is
// plain function pointers.
struct model_state {
    writer_case c;
    int64_t now_ns = 0;
    bool stalled = false;
    int64_t wake_ns = 0;

    // Its takes: boundaries base_ns + k periods on its own clock.
    int64_t period_frames = 0;  // what it now says it takes at a time
    int64_t take_frames = 0;    // what it takes at its boundaries
    int64_t base_ns = 0, k = 0;
    int64_t last_take_ns = 0;   // its latest boundary that it took at
    bool late_taken = false;    // the late take (late_take_ns) is done
    int64_t late_half = 0;      // what of it was taken on time
    int64_t played_to_ns = 0;   // when what it has taken is all heard
    int64_t unplayed_at_ask = 0;

    std::deque<segment> queue;
    int64_t held_frames = 0;
    int64_t handed_frames = 0;  // all handed over since the start, pads included
    int64_t read_frames = 0;    // of them, taken or dropped by a flush
    int64_t taken_frames = 0;
    int64_t takes_from_ns = 0;  // after a flush, it takes nothing before then
    // What the program last saw it hold, at a look or a write: a stale account.
    int64_t account_held = 0;
    bool stale_told = false;

    // A server's open question.
    bool asking = false;
    int64_t asked_ns = 0, read_at_ask = 0;

    // What was fed to the writer: the pattern frame after the last given.
    int64_t fed_end = 0;

    // What was heard.
    std::vector<heard_tone> tones;
    int64_t heard_end = 0;
    int64_t replayed_frames = 0;
    int64_t misplaced_frames = 0;  // sound at a rest's place, or not the pattern's samples
    int64_t dry_takes = 0;
    int64_t last_dry_take_ns = 0;
    int64_t stale_frames = 0;      // sound handed before the hang ended, heard after
    bool heard_after_hang = false, first_after_hang_is_tone_start = false;

    // What the writer did.
    std::vector<hand_over> hands;
    std::vector<int64_t> flushes;
    int64_t worst_queued_sound = 0, worst_queued_in_hang = 0;
    int64_t short_writes = 0;
    int64_t cut_tone = -1, cut_low = 0, cut_high = 0, cut_count = 0, worst_uneven = 0;
    int64_t idle_waits = 0, idle_in_a_row = 0, most_idle_in_a_row = 0;
    int64_t worst_lag_ns = 0;
    bool ever_hung = false;
    int64_t first_hung_ns = -1;
    // Pieces done (sent or dropped) at one moment: an iteration of the loop
    // that began with now() and did not wait.
    bool in_round = false, round_waited = false;
    int64_t round_ns = 0;
    int64_t pieces_done = 0, pieces_sent = 0;
    int64_t last_done_ns = -1, at_once = 0, most_at_once = 0, most_at_once_after_stall = 0;
};

model_state m;
stream_writer writer;

bool hung_at(int64_t ns)
{
    return ns >= m.c.hang_from_ns && ns < m.c.hang_from_ns + m.c.hang_ns;
}

int64_t hang_to_ns()
{
    return m.c.hang_ns > 0 ? m.c.hang_from_ns + m.c.hang_ns : 0;
}

int64_t boundary_ns()
{
    return m.base_ns + m.k * m.take_frames * s / m.c.clock_hz;
}


void hear(const segment &g, size_t from, size_t n, int64_t at_ns)
{
    for (size_t i = from; i < from + n; ++i) {
        const int64_t pos = g.at[i];
        if (pos < 0)
            continue;
        const int64_t when = at_ns + ns_of_frames(int64_t(i - from), rate_hz);
        if (pos < m.heard_end)
            ++m.replayed_frames;
        m.heard_end = std::max(m.heard_end, pos + 1);
        if (pos % step_frames >= tone_frames)
            ++m.misplaced_frames;
        const int64_t hang_to = hang_to_ns();
        if (hang_to > 0 && when >= hang_to) {
            if (g.handed_ns < hang_to) {
                ++m.stale_frames;
            } else if (!m.heard_after_hang) {
                m.heard_after_hang = true;
                m.first_after_hang_is_tone_start = pos % step_frames == 0;
            }
        }
        if (pos % step_frames == 0)
            m.tones.push_back({pos, when, g.handed_ns});
    }
}

// Takes up to n frames, played from at_ns on; returns what it took.
int64_t take(int64_t n, int64_t at_ns)
{
    int64_t got = 0;
    while (got < n && !m.queue.empty()) {
        segment &g = m.queue.front();
        const size_t k = size_t(std::min<int64_t>(n - got, int64_t(g.at.size() - g.used)));
        hear(g, g.used, k, at_ns + m.c.buffer_ns + ns_of_frames(got, rate_hz));
        g.used += k;
        got += int64_t(k);
        if (g.used == g.at.size())
            m.queue.pop_front();
    }
    if (got > 0)
        m.played_to_ns = at_ns + m.c.buffer_ns + ns_of_frames(got, rate_hz);
    m.held_frames -= got;
    m.taken_frames += got;
    m.read_frames += got;
    return got;
}

// The device's takes up to now.
void advance()
{
    if (m.c.kind == file)
        return;
    for (int64_t b = boundary_ns(); b <= m.now_ns; b = boundary_ns()) {
        if (m.c.new_period_frames > 0 && b >= m.c.new_period_at_ns && m.take_frames != m.c.new_period_frames) {
            // A graph's cycle after the first of the new size comes on the
            // old period's time still (PipeWire's does): a larger period is
            // taken twice in the time of one old period.
            const int64_t old_ns = m.take_frames * s / m.c.clock_hz;
            m.take_frames = m.c.new_period_frames;
            m.base_ns = m.c.kind == graph ? b + old_ns - m.take_frames * s / m.c.clock_hz : b;
            m.k = 0;
        }
        // The late take: half of it on time, the rest late.
        int64_t take_ns = b, heard_ns = b, take_frames = m.take_frames;
        if (m.c.late_take_ns > 0 && !m.late_taken && b >= m.c.late_take_at_ns) {
            if (m.late_half == 0)
                m.late_half = take(m.take_frames / 2, b);
            take_ns = b + m.c.late_take_ns;
            if (take_ns > m.now_ns)
                break;  // not yet
            m.late_taken = true;
            take_frames -= m.late_half;
            heard_ns = m.c.buffer_ns > 0 ? b + ns_of_frames(m.late_half, rate_hz) : take_ns;
        }
        ++m.k;
        if (hung_at(b) || b < m.takes_from_ns)
            continue;
        m.last_take_ns = take_ns;
        const bool playing = m.taken_frames > 0;
        if (take(take_frames, heard_ns) < take_frames && playing) {
            ++m.dry_takes;
            m.last_dry_take_ns = b;
        }
    }
}

// When a server's answer to the open question comes: late, and not while it hangs.
int64_t answer_ns()
{
    const int64_t t = m.asked_ns + m.c.answer_ns;
    return hung_at(t) ? hang_to_ns() : t;
}

// What it has taken and not yet played at now, as a device with a buffer of
// its own says it; -1 for one that does not say.
int64_t unplayed_frames()
{
    if (m.c.buffer_ns == 0)
        return -1;
    return frames_of_ns(std::max<int64_t>(m.played_to_ns - m.now_ns, 0), rate_hz);
}

void ask()
{
    m.asking = true;
    m.asked_ns = m.now_ns;
    m.read_at_ask = m.read_frames;
    m.unplayed_at_ask = unplayed_frames();
}

// A piece of the loop done at the moment the last round began.
void end_round()
{
    if (!m.in_round || m.round_waited) {
        m.in_round = false;
        return;
    }
    m.in_round = false;
    ++m.pieces_done;
    m.at_once = m.round_ns == m.last_done_ns ? m.at_once + 1 : 1;
    m.last_done_ns = m.round_ns;
    m.most_at_once = std::max(m.most_at_once, m.at_once);
    if (m.wake_ns > 0 && m.round_ns >= m.wake_ns)
        m.most_at_once_after_stall = std::max(m.most_at_once_after_stall, m.at_once);
}

timespec model_now()
{
    end_round();
    if (!m.stalled && m.c.stall_ns > 0 && m.now_ns >= start_ns + m.c.stall_at_ns) {
        m.stalled = true;
        m.now_ns += m.c.stall_ns;
        m.wake_ns = m.now_ns;
    }
    if (writer.pace.state == pace_hung && !m.ever_hung) {
        m.ever_hung = true;
        m.first_hung_ns = m.now_ns;
    }
    m.in_round = true;
    m.round_waited = false;
    m.round_ns = m.now_ns;
    return at(m.now_ns);
}

// A graph's count holds until its next cycle, while its cycles come.
timespec now_or_next_take()
{
    if (m.last_take_ns == 0 || m.now_ns - m.last_take_ns >= m.take_frames * s / m.c.clock_hz)
        return at(m.now_ns);
    return at(boundary_ns());
}

int model_look(const timespec &now, stream_flow, device_look &seen)
{
    EXPECT_EQ(ns_of(now), m.now_ns);
    advance();
    const int64_t period = m.now_ns >= m.c.new_period_at_ns && m.c.new_period_frames > 0 ? m.c.new_period_frames
                                                                                           : m.period_frames;
    switch (m.c.kind) {
    case card:
        if (m.c.stale_after_stall && m.wake_ns > 0 && !m.stale_told) {
            // As old as the program's last run: nothing taken since.
            m.stale_told = true;
            seen = {look_seen, now, m.account_held, period};
            break;
        }
        seen = {look_seen, now, m.held_frames, period, unplayed_frames()};
        m.account_held = m.held_frames;
        break;
    case file:
        seen = {look_seen, now, 0, period};
        break;
    case graph:
        seen = {look_seen, now_or_next_take(), m.held_frames, period};
        break;
    case server:
        if (!m.asking)
            break;  // nothing asked: nothing to go by
        if (m.now_ns < answer_ns()) {
            seen = {look_asked, at(m.asked_ns), 0, period};
            break;
        }
        // The answer says what was held when it was asked, of all handed
        // over by now (a server's write index moves on with every write).
        seen = {look_seen, at(m.asked_ns), m.handed_frames - m.read_at_ask, period, m.unplayed_at_ask};
        m.asking = false;
        break;
    }
    return 0;
}

int64_t capacity()
{
    return m.c.most_frames > 0 ? m.c.most_frames : int64_t(rate_hz);
}

bool model_room(int64_t frames)
{
    if (m.c.kind == server && m.asking && m.now_ns < answer_ns())
        return false;
    return m.held_frames + frames <= capacity();
}

// The pattern frame a sound sample is, near the pattern frame near.
int64_t place_of(int16_t v, int64_t near)
{
    int64_t d = (int64_t(v) - 1 - near % sample_span) % sample_span;
    if (d < 0)
        d += sample_span;
    if (d >= sample_span / 2)
        d -= sample_span;
    return near + d;
}

int64_t model_write(const stream_piece &piece)
{
    advance();
    // The pace counts a pad before it goes, a piece after.
    const bool pad = writer.pace.handed_frames != m.handed_frames;
    int64_t n = std::min(piece.frames, capacity() - m.held_frames);
    if (m.c.write_most_frames > 0)
        n = std::min(n, m.c.write_most_frames);
    m.short_writes += n < piece.frames;
    EXPECT_GT(n, 0) << "a piece handed over with no room for it";
    if (n <= 0)
        return 0;
    segment g;
    g.handed_ns = m.now_ns;
    g.at.assign(size_t(n), -1);
    int64_t sound = 0, first_at = -1;
    for (int64_t i = 0; piece.samples && i < n; ++i) {
        const int16_t v = piece.samples[i];
        if (v == 0)
            continue;
        if (i >= piece.sound_frames)
            ++m.misplaced_frames;  // sound in what the writer calls silence
        g.at[size_t(i)] = place_of(v, m.fed_end);
        if (first_at < 0)
            first_at = g.at[size_t(i)];
        ++sound;
    }
    if (hung_at(m.now_ns))
        m.worst_queued_in_hang = std::max(m.worst_queued_in_hang, m.held_frames + piece.sound_frames);
    else if (!pad)
        m.worst_queued_sound = std::max(m.worst_queued_sound, m.held_frames + piece.sound_frames);
    m.hands.push_back({m.now_ns, n, sound, first_at, pad});
    // The pieces of a tone: equal, but for the rounding of the last.
    if (sound > 0 && !pad) {
        const int64_t tone = first_at / step_frames;
        if (tone != m.cut_tone) {
            if (m.cut_count > 0)
                m.worst_uneven = std::max(m.worst_uneven, m.cut_high - m.cut_low - (m.cut_count - 1));
            m.cut_tone = tone;
            m.cut_low = m.cut_high = sound;
            m.cut_count = 0;
        }
        m.cut_low = std::min(m.cut_low, sound);
        m.cut_high = std::max(m.cut_high, sound);
        ++m.cut_count;
    }
    if (!pad)
        ++m.pieces_sent;
    m.queue.push_back(std::move(g));
    m.held_frames += n;
    m.handed_frames += n;
    m.account_held += n;
    if (m.c.kind == file)
        take(m.held_frames, m.now_ns);
    if (m.c.kind == server)
        ask();
    return n;
}

int model_flush(const timespec &now, timespec &from)
{
    EXPECT_EQ(ns_of(now), m.now_ns);
    advance();
    m.queue.clear();
    m.read_frames = m.handed_frames;
    m.held_frames = 0;
    m.asking = false;
    m.flushes.push_back(m.now_ns);
    m.account_held = 0;
    m.takes_from_ns = m.now_ns + m.c.flush_ahead_ns;
    from = m.c.kind == graph ? now_or_next_take() : at(m.takes_from_ns);
    return 0;
}

int model_wait(const timespec &until, bool for_take)
{
    m.round_waited = true;
    int64_t u = ns_of(until);
    // A wait until now: a real clock has moved on by a ns at least when the
    // writer looks again; more than one in a row and an output spins.
    if (u <= m.now_ns) {
        u = m.now_ns + 1;
        ++m.idle_waits;
        m.most_idle_in_a_row = std::max(m.most_idle_in_a_row, ++m.idle_in_a_row);
        if (m.idle_in_a_row > 1000)
            return -1;
    } else {
        m.idle_in_a_row = 0;
    }
    if (for_take) {
        u = std::min(u, m.now_ns + ms);  // the device may end the wait: looked at every ms
        if (m.c.kind == server && (!m.asking || m.now_ns >= answer_ns()))
            ask();
    }
    m.now_ns = std::max(m.now_ns, u) + m.c.oversleep_ns;
    return 0;
}

const stream_device model_device = {model_now, model_look, model_room, model_write, model_flush, model_wait};

// The lead as the timing contract puts it, worked out here on its own.
int64_t expected_lead(int64_t period_frames, int64_t most_frames)
{
    int64_t lead = std::max(frames_of_ns(lead_ns, rate_hz), period_frames + frames_of_ns(spare_ns + 17 * ms, rate_hz));
    return most_frames > 0 ? std::min(lead, most_frames) : lead;
}

// The grid's place against the pattern's own time, at the end of a step.
int64_t grid_off_ns(int64_t pattern_frames)
{
    return ns_of(writer.pace.dry_at) - start_ns - ns_of_frames(pattern_frames, rate_hz);
}

struct run_result {
    int err = 0;
    int64_t grid_moved_ns = 0;  // by the stop, as the steps around it saw it
    bool grid_moved = false;
    int64_t tone_pieces_low = INT64_MAX, tone_pieces_high = 0;  // sound of the whole pieces of tones
};

// The pattern's own time up to pattern_frames, on the device's clock, and
// later by the stall once it has been.
void note_lag(int64_t pattern_frames)
{
    const int64_t due = start_ns + ns_of_frames(pattern_frames, rate_hz) * rate_hz / m.c.clock_hz +
                        (m.wake_ns > 0 ? m.c.stall_ns : 0);
    m.worst_lag_ns = std::max(m.worst_lag_ns, m.now_ns - due);
}

run_result run(const writer_case &c)
{
    m = model_state{};
    m.c = c;
    m.c.phase_ns += start_ns;
    m.c.hang_from_ns += start_ns;
    if (m.c.new_period_frames > 0)
        m.c.new_period_at_ns += start_ns;
    m.c.late_take_at_ns += start_ns;
    m.now_ns = start_ns;
    m.period_frames = m.take_frames = c.period_frames;
    m.base_ns = m.c.phase_ns;
    run_result r;
    writer_start(writer, model_device, rate_hz, c.period_frames, c.most_frames, at(start_ns));
    std::vector<int16_t> tone(static_cast<size_t>(tone_frames));
    int64_t off_before = 0;
    for (int64_t step = 0; ns_of_frames(step * step_frames, rate_hz) < c.run_ns; ++step) {
        const int64_t base = step * step_frames;
        for (int64_t i = 0; i < tone_frames; ++i)
            tone[size_t(i)] = int16_t(1 + (base + i) % sample_span);
        m.fed_end = base + tone_frames;
        const size_t hands_before = m.hands.size();
        r.err = writer_tone(writer, tone.data(), tone_frames);
        end_round();
        if (r.err)
            return r;
        note_lag(base + tone_frames - writer.pending_frames);
        // The whole pieces of a tone in steady play (the last goes with the rest).
        for (size_t h = hands_before; h < m.hands.size(); ++h) {
            if (!m.hands[h].pad && m.hands[h].sound_frames > 0 && m.hands[h].first_at >= base) {
                r.tone_pieces_low = std::min(r.tone_pieces_low, m.hands[h].sound_frames);
                r.tone_pieces_high = std::max(r.tone_pieces_high, m.hands[h].sound_frames);
            }
        }
        m.fed_end = base + step_frames;
        r.err = writer_rest(writer, rest_frames);
        end_round();
        if (r.err)
            return r;
        note_lag(base + step_frames);
        const int64_t off = grid_off_ns(base + step_frames);
        if (m.wake_ns > 0 && !r.grid_moved && m.now_ns >= m.wake_ns) {
            r.grid_moved = true;
            r.grid_moved_ns = off - off_before;
        }
        off_before = off;
    }
    // Plays out what is left, its running dry not counted.
    const int64_t dry_takes = m.dry_takes, last_dry_take_ns = m.last_dry_take_ns;
    m.now_ns += s;
    advance();
    m.dry_takes = dry_takes;
    m.last_dry_take_ns = last_dry_take_ns;
    return r;
}

// Periods of 336, 1024 and 2048 frames: a sound server's 7 ms, PipeWire's
// usual quantum and its large one; 4096 a card's large one.
const writer_case cases[] = {
    // name, kind, period, phase, clock, most, answer, hang from, for, stall at, for, oversleep, new period at,
    // new, run, write most
    {"SteadyPlayForAnHour", card, 336, 3100000, rate_hz, 0, 0, 0, 0, 0, 0, 0, 0, 0, hour_ns},
    {"SteadyPlayLateWakeUps", card, 1024, 900000, rate_hz, 0, 0, 0, 0, 0, 0, 2 * ms, 0, 0, 60 * s},
    {"LargePeriods", card, 2048, 17000000, rate_hz, 0, 0, 0, 0, 0, 0, 0, 0, 0, 600 * s},
    {"TakesInLargePeriods", card, 4096, 30000000, rate_hz, 0, 0, 0, 0, 0, 0, 1 * ms, 0, 0, 120 * s},
    // A card's buffer just over the lead its large period asks for, as ALSA
    // gives: pieces go as it has room, and no more.
    {"LargePeriodsInABuffer", card, 2048, 17000000, rate_hz, 3200, 0, 0, 0, 0, 0, 0, 0, 0, 60 * s},
    // A card's clock 104 ppm slow, as cheap ones are, and one as fast, for
    // ten minutes: the grid follows each. A grid that followed only a slow
    // one left the fast card short 85 times (0.7 ms of silence each, about
    // every 7 s), the tones 57 ms late on its own time by the end.
    {"SlowDeviceClock", card, 336, 3100000, 47995, 0, 0, 0, 0, 0, 0, 0, 0, 0, 600 * s},
    {"FastDeviceClock", card, 1024, 900000, 48005, 0, 0, 0, 0, 0, 0, 0, 0, 0, 600 * s},
    // A graph whose period changes as it plays, up and down.
    {"PeriodGrows", card, 336, 3100000, rate_hz, 0, 0, 0, 0, 0, 0, 0, 5 * s, 2048, 20 * s},
    {"PeriodShrinks", card, 2048, 17000000, rate_hz, 0, 0, 0, 0, 0, 0, 0, 5 * s, 256, 20 * s},
    {"StallShorterThanTheMargin", card, 1024, 5000000, rate_hz, 0, 0, 0, 0, 3 * s, 30 * ms, 0, 0, 0, 10 * s},
    {"ProgramStopped", card, 336, 3100000, rate_hz, 0, 0, 0, 0, 3 * s, 300 * ms, 0, 0, 0, 10 * s},
    {"DeviceHungTwoSeconds", card, 336, 3100000, rate_hz, 0, 0, 3 * s, 2 * s, 0, 0, 0, 0, 0, 5 * s},
    {"DeviceBackAfterAHang", card, 336, 3100000, rate_hz, 0, 0, 3 * s, 2 * s, 0, 0, 0, 0, 0, 10 * s},
    {"LargePeriodDeviceBack", card, 2048, 17000000, rate_hz, 0, 0, 3 * s, 1500 * ms, 0, 0, 1 * ms, 0, 0, 10 * s},
    {"LargePeriodBufferBack", card, 2048, 17000000, rate_hz, 3200, 0, 3 * s, 1500 * ms, 0, 0, 0, 0, 0, 10 * s},
    // Short writes, as ALSA's may be: here the pad after the hang
    // (2304 frames), not the pieces (1760 at most).
    {"LargePeriodShortWritesBack", card, 2048, 17000000, rate_hz, 0, 0, 3 * s, 1500 * ms, 0, 0, 0, 0, 0, 10 * s, 2000},
    {"StoppedWhileTheDeviceHangs", card, 1024, 5000000, rate_hz, 0, 0, 3 * s, 3 * s, 4 * s, 400 * ms, 0, 0, 0, 10 * s},
    {"SwallowsAtOnceForAnHour", file, 336, 0, rate_hz, 0, 0, 0, 0, 0, 0, 1 * ms, 0, 0, hour_ns},
    // A server answers each question 5 ms late, with the moment it was asked.
    {"ServerAnswersLate", server, 336, 3100000, rate_hz, 0, 5 * ms, 0, 0, 0, 0, 0, 0, 0, 600 * s},
    {"ServerBackAfterAHang", server, 336, 3100000, rate_hz, 0, 5 * ms, 3 * s, 2 * s, 0, 0, 0, 0, 0, 10 * s},
    // One that stops answering for good: hung after the margin, its pieces
    // dropped on the grid's time, the program never held.
    {"ServerNeverAnswers", server, 1024, 5000000, rate_hz, 0, 2 * ms, 3 * s, never, 0, 0, 0, 0, 0, 10 * s},
    // A file after a stop: its look finds nothing new, as it took all at
    // each write, so only the send itself starts the grid afresh.
    {"SwallowsAtOnceAfterAStop", file, 336, 0, rate_hz, 0, 0, 0, 0, 3 * s, 300 * ms, 0, 0, 0, 10 * s},
    // A server on a fast card: every answer tells of the piece just
    // written, so none shows it empty, and only the grid pulled back by what
    // it holds keeps it fed.
    {"FastServerClock", server, 336, 3100000, 48005, 0, 5 * ms, 0, 0, 0, 0, 0, 0, 0, 120 * s},
    // ALSA's pulse plugin: its account is as old as the program's last run,
    // so the first look after a stop shows nothing taken. That is no hang.
    {"StaleAccountAfterAStop", card, 1024, 5000000, rate_hz, 0, 0, 0, 0, 3 * s, 300 * ms, 0, 0, 0, 10 * s, 0, 0, true},
    // A sink that renders 60 ms ahead takes what follows a flush from beyond
    // the grid: no pad, the pattern later by as much.
    {"ServerRendersAheadBack", server, 336, 3100000, rate_hz, 0, 5 * ms, 3 * s, 2 * s, 0, 0, 0, 0, 0, 10 * s, 0, 60 * ms},
    // PipeWire's largest quantum: a lead of 193 ms puts the grid further
    // off than a stop at the settle, and the pad stops short of it.
    {"HugePeriodDeviceBack", card, 8192, 30000000, rate_hz, 0, 0, 3 * s, 1500 * ms, 0, 0, 0, 0, 0, 10 * s},
    // A graph at PipeWire's usual quantum and its large one: its count holds
    // until its next cycle, so that looks a piece apart tell of moments more
    // than the margin apart, and a hang shows at first as the device behind.
    {"GraphSteadyPlay", graph, 1024, 5000000, rate_hz, 0, 0, 0, 0, 0, 0, 0, 0, 0, 120 * s},
    {"GraphBackAfterAHang", graph, 1024, 5000000, rate_hz, 0, 0, 3 * s, 2 * s, 0, 0, 0, 0, 0, 10 * s},
    {"LargeGraphBackAfterAHang", graph, 2048, 17000000, rate_hz, 0, 0, 3 * s, 2 * s, 0, 0, 0, 0, 0, 10 * s},
    // Periods longer than the margin.
    {"HugeGraphSteadyPlay", graph, 8192, 30000000, rate_hz, 0, 0, 0, 0, 0, 0, 0, 0, 0, 120 * s},
    {"HugeGraphBackAfterAHang", graph, 4096, 30000000, rate_hz, 0, 0, 3 * s, 2 * s, 0, 0, 0, 0, 0, 10 * s},
    // A graph on a fast card: the grid follows it, as a card's.
    {"FastGraphClock", graph, 1024, 5000000, 48005, 0, 0, 0, 0, 0, 0, 0, 0, 0, 600 * s},
    // A stop of the program.
    {"GraphProgramStopped", graph, 2048, 17000000, rate_hz, 0, 0, 0, 0, 3 * s, 300 * ms, 0, 0, 0, 10 * s},
};

const writer_case &named(const std::string &name)
{
    for (const writer_case &c : cases) {
        if (name == c.name)
            return c;
    }
    abort();
}

bool comes_back(const writer_case &c)
{
    return c.hang_ns > 0 && c.hang_from_ns + c.hang_ns < c.run_ns;
}

// Where each tone was heard against where the pattern puts it after the
// first tone of all, in ns (negative: early).
int64_t off_grid_ns(const heard_tone &t, const heard_tone &first)
{
    return (t.at_ns - first.at_ns) - ns_of_frames(t.pattern_at - first.pattern_at, rate_hz);
}

// The longest gap between hand-overs of the pattern, dropped or not: a
// tone's last piece and the rest after it.
const int64_t longest_piece_ns = ns_of_frames(tone_frames / 2 + rest_frames, rate_hz);

void check_contract(const writer_case &c)
{
    const run_result r = run(c);
    ASSERT_EQ(r.err, 0);
    const int64_t period = std::max(c.period_frames, c.new_period_frames);
    const int64_t period_ns = ns_of_frames(c.period_frames, rate_hz);
    const int64_t lead = std::max(expected_lead(c.period_frames, c.most_frames),
                                  c.new_period_frames ? expected_lead(c.new_period_frames, c.most_frames) : 0);
    const bool hangs = c.hang_ns > 0;
    ASSERT_GT(m.tones.size(), 10u);

    // The lead the writer keeps is the contract's for the period the device
    // says it takes now.
    EXPECT_EQ(writer.pace.lead_frames, expected_lead(c.new_period_frames ? c.new_period_frames : c.period_frames,
                                                     c.most_frames));

    // The lead. The writer looks just before each send, and sends when the
    // grid, less now, and the piece's sound fit in the lead. After a look
    // that sees a take, the grid is no earlier than that look's moment and
    // what the device holds (a device that takes a period at a time runs dry
    // a period later than that measure, never sooner); until its next take
    // it holds the same while the clock goes on, for up to a period. Hence
    // held + sound <= lead + period, and a frame for the grid's rounding.
    EXPECT_LE(m.worst_queued_sound, lead + period + 1);
    // While the device hangs it takes nothing and the grid stands, and the
    // writer goes on sending until it has taken nothing for its period and
    // the margin: that much beyond the lead.
    if (hangs) {
        EXPECT_LE(m.worst_queued_in_hang, lead + period + frames_of_ns(hang_margin_ns, rate_hz) + 1);
    }

    // Every wait asked for ends after now: else an output spins, or wakes
    // for nothing (waiting for room until the moment the device counts as
    // hung, a pace that decided it only once past that moment woke twice).
    EXPECT_EQ(m.most_idle_in_a_row, 0);

    // Nothing replayed, no sound out of its place, and the account agrees
    // with what was handed over.
    EXPECT_EQ(m.replayed_frames, 0);
    EXPECT_EQ(m.misplaced_frames, 0);
    EXPECT_EQ(writer.pace.handed_frames, m.handed_frames);
    if (c.write_most_frames > 0) {
        EXPECT_GT(m.short_writes, 0) << "no write was short";
    }

    // The program is never held past its pattern's time, hung device or
    // not: by a wait's oversleep and the 1 ms look at a busy device at most.
    // (A device that takes from later after a flush moves the pattern's time on by as much.)
    EXPECT_LE(m.worst_lag_ns, c.oversleep_ns + ms + c.flush_ahead_ns);

    const int64_t drops = m.pieces_done - m.pieces_sent;
    if (hangs) {
        // Dropped on the clock's time, not waited for; hung once it has taken
        // nothing for its period and the margin (a server's last answer
        // may be as old as its lateness), at the next piece's time.
        EXPECT_TRUE(m.ever_hung);
        EXPECT_GT(drops, 0);
        EXPECT_LE(m.first_hung_ns - (start_ns + c.hang_from_ns),
                  period_ns + hang_margin_ns + c.answer_ns + longest_piece_ns + c.oversleep_ns + ms);
    } else {
        EXPECT_EQ(drops, 0);
        EXPECT_FALSE(m.ever_hung);
        // Every tone handed over is heard.
        const int64_t steps = (c.run_ns * rate_hz / s + step_frames - 1) / step_frames;
        EXPECT_EQ(int64_t(m.tones.size()), steps);
        // A tone goes in equal pieces, none longer than the lead leaves room for.
        const int64_t longest = expected_lead(c.period_frames, c.most_frames) - c.period_frames -
                                frames_of_ns(spare_ns, rate_hz);
        if (c.new_period_frames == 0) {
            EXPECT_LE(r.tone_pieces_high, std::max<int64_t>(longest, 1));
            EXPECT_LE(m.worst_uneven, 0) << "a tone cut in pieces of unequal length";
        }
    }

    if (c.stall_ns == 0 && !hangs && c.kind != file) {
        // Steady play: the device never runs dry (after a change of its
        // period, no later than its first new period and the lead), so each
        // tone is heard where the pattern puts it after the first, by the
        // device's clock. A fault moves a tone by a sample at least; what is
        // less is the model's rounding to whole ns.
        const int64_t settled_ns = start_ns + c.new_period_at_ns + ns_of_frames(period + lead, rate_hz);
        if (c.new_period_frames == 0) {
            EXPECT_EQ(m.dry_takes, 0);
        } else {
            EXPECT_LE(m.last_dry_take_ns, settled_ns);
        }
        int64_t worst = 0;
        const heard_tone *first = nullptr;
        for (const heard_tone &t : m.tones) {
            if (c.new_period_frames > 0 && t.at_ns < settled_ns)
                continue;
            if (!first)
                first = &t;
            const int64_t heard_ns = (t.at_ns - first->at_ns) * c.clock_hz / rate_hz;
            worst = std::max(worst, std::abs(heard_ns - ns_of_frames(t.pattern_at - first->pattern_at, rate_hz)));
        }
        EXPECT_LT(worst, ns_of_frames(1, rate_hz));
    }

    if (c.kind == file) {
        // A file: the clock alone sets the pace, from the first piece and
        // afresh from the first after a stop. No piece's sound ends further
        // ahead of the moment it goes than the lead, and none goes later than
        // its place and a wait's oversleep: late wake-ups do not add up.
        const hand_over *first = nullptr;
        int64_t most_ahead = 0, most_behind = 0;
        for (const hand_over &g : m.hands) {
            if (g.sound_frames == 0)
                continue;
            if (!first || (m.wake_ns > 0 && first->at_ns < m.wake_ns && g.at_ns >= m.wake_ns))
                first = &g;
            const int64_t place = first->at_ns + ns_of_frames(g.first_at - first->first_at, rate_hz);
            most_ahead = std::max(most_ahead, place + ns_of_frames(g.sound_frames, rate_hz) - g.at_ns);
            most_behind = std::max(most_behind, g.at_ns - place);
        }
        EXPECT_LE(most_ahead, ns_of_frames(lead + 1, rate_hz)) << "sound handed over beyond the lead";
        EXPECT_LE(most_behind, c.oversleep_ns);
    }

    if (c.stall_ns > 0 && c.stall_ns < hang_margin_ns) {
        // A stall shorter than the margin is no hang, though a queue of less
        // than the stall runs dry in it.
        EXPECT_EQ(drops, 0);
    }

    if (c.stall_ns > stopped_ns) {
        // After a stop the pace starts afresh: no burst of pieces to catch
        // up, sent or dropped (a rush would be the stop's worth, 18 pieces a
        // 400 ms stop).
        EXPECT_LE(m.most_at_once_after_stall, 2);
    }

    if (hangs && c.stall_ns > stopped_ns) {
        // The grid starts afresh from the wake: moved on by the stop, less
        // what of it the queue covered (at most the lead), never more.
        EXPECT_TRUE(r.grid_moved);
        EXPECT_LE(r.grid_moved_ns, c.stall_ns);
        EXPECT_GE(r.grid_moved_ns, c.stall_ns - lead_ns);
    }

    if (comes_back(c)) {
        const int64_t hang_to = hang_to_ns();
        // The device is watched while hung: what it held from before the hang
        // is dropped as soon as a look shows it taking again (a server's
        // answer to a question asked after that, late by its lateness), and
        // the pattern dropped still for settle_ns; then silence to the grid.
        const int64_t seen_ns = 2 * (c.answer_ns + ms) + c.oversleep_ns;
        const int64_t first_take = [&] {
            int64_t k = 0;
            while (start_ns + c.phase_ns + k * c.period_frames * s / rate_hz < hang_to)
                ++k;
            return start_ns + c.phase_ns + k * c.period_frames * s / rate_hz;
        }();
        ASSERT_GE(m.flushes.size(), 2u);
        // (A server's first answer after the hang may tell of takes from
        // before it, not yet seen: it ends the hang as it comes.)
        EXPECT_GE(m.flushes[0], c.kind == server ? hang_to : first_take);
        EXPECT_LE(m.flushes[0], first_take + seen_ns) << "flushed " << m.flushes[0] - first_take << " ns after the take";
        EXPECT_GE(m.flushes[1] - m.flushes[0], settle_ns);
        EXPECT_LE(m.flushes[1] - m.flushes[0], settle_ns + longest_piece_ns + c.oversleep_ns);
        size_t pad = 0;
        for (size_t h = 0; h < m.hands.size(); ++h) {
            const hand_over &g = m.hands[h];
            EXPECT_FALSE(g.at_ns > m.flushes[0] && g.at_ns < m.flushes[1]) << "handed over while it settles";
            if (g.pad)
                pad = h;
        }
        if (c.flush_ahead_ns > ns_of_frames(lead + rest_frames, rate_hz)) {
            // It takes from beyond the grid: no silence to put before it.
            EXPECT_EQ(pad, 0u) << "a pad though the device takes from beyond the grid";
        } else {
            ASSERT_GT(pad, 0u) << "no pad after the hang";
            EXPECT_EQ(m.hands[pad].at_ns, m.flushes[1]);
            EXPECT_EQ(m.hands[pad].sound_frames, 0);
            EXPECT_LE(m.hands[pad].frames, frames_of_ns(stopped_ns, rate_hz));
        }
        // Silence from the settle on until a tone starts, whole.
        size_t next = 0;
        while (next < m.hands.size() && m.hands[next].at_ns < m.flushes[1])
            ++next;
        for (size_t h = next; h < m.hands.size() && m.hands[h].first_at % step_frames != 0; ++h)
            EXPECT_EQ(m.hands[h].sound_frames, 0) << "sound handed over before a tone starts";

        // The grid from before the hang (moved on by a stop in it): the first
        // tone handed over after the device came back is heard where that
        // grid puts it, to within a period. The silence that puts it there
        // goes out at the settle, but the device takes it from its next
        // boundary, which the writer cannot know: up to a period later, never sooner.
        const heard_tone *back = nullptr;
        for (const heard_tone &t : m.tones) {
            if (t.handed_ns >= hang_to) {
                back = &t;
                break;
            }
        }
        ASSERT_NE(back, nullptr);
        const int64_t off = off_grid_ns(*back, m.tones.front()) - r.grid_moved_ns;
        // (A device that takes from later than the grid puts the pattern that much later; a graph says
        // when it takes next, so it is on the grid to a frame and the model's rounding to whole ns.)
        const int64_t frame_ns = ns_of_frames(1, rate_hz) + 2;
        const int64_t off_most_ns = c.kind == graph ? frame_ns : period_ns + c.flush_ahead_ns;
        EXPECT_GE(off, c.kind == graph ? -frame_ns : 0)
            << "first tone after the hang early on its grid by " << -off << " ns";
        EXPECT_LE(off, off_most_ns) << "first tone after the hang off its grid by " << off << " ns";
        // Nothing of a tone cut by the hang after the stale sound: what is
        // heard first of what went out since is a tone's start.
        EXPECT_TRUE(m.heard_after_hang);
        EXPECT_TRUE(m.first_after_hang_is_tone_start);
        // Sound from before the hang is heard only in the takes before a look
        // shows the device back.
        EXPECT_LE(m.stale_frames, c.period_frames * (1 + seen_ns / period_ns));
    }
}

class StreamWriter : public ::testing::TestWithParam<writer_case> {};

TEST_P(StreamWriter, KeepsTheContract)
{
    check_contract(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamWriter, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<writer_case> &i) { return std::string(i.param.name); });

// While hung, the writer watches the device (a wait for its take), so that a
// device that comes back plays what it held from before the hang (a tone cut
// by it) no longer than the take that shows it back. Waiting instead until
// the next piece's time on the grid let 1344 frames (28 ms, four takes at a
// 336-frame period) of stale sound through.
TEST(StreamWriter, NoStaleSoundAfterAHang)
{
    const writer_case c = named("DeviceBackAfterAHang");
    ASSERT_EQ(run(c).err, 0);
    EXPECT_LE(m.stale_frames, c.period_frames);
}

// Wherever in the pattern and in the graph's cycle a hang starts, the graph
// comes back on the grid. At first a hang shows as the device behind (a take
// that no look saw, then a count that the missed cycle leaves standing):
// where that moved the grid, the pattern came back later by as long as the
// hang had lasted at that look, up to a period, for good.
TEST(StreamWriter, GraphBackOnItsGridWhereverAHangStarts)
{
    for (const char *name : {"GraphBackAfterAHang", "LargeGraphBackAfterAHang", "HugeGraphBackAfterAHang"}) {
        for (int64_t from_ns = 3 * s; from_ns < 3 * s + step_frames * s / rate_hz; from_ns += ms) {
            writer_case c = named(name);
            c.hang_from_ns = from_ns;
            c.run_ns = from_ns + 4 * s;
            SCOPED_TRACE(testing::Message() << name << ", a hang from " << from_ns / ms << " ms");
            check_contract(c);
            if (HasFailure())
                return;
        }
    }
}

// A device that misses takes for less than a hang (a graph whose period
// changed, a sink suspended for a moment) plays on behind by what it missed:
// the grid stays, and the silence after it is shortened by as much, so that
// the tones come back where they were. Moving the grid instead left every
// tone after such a slip late by it for good. So too for a slip longer than
// the lead less a piece, after which the next piece goes past the grid's end.
TEST(StreamWriter, BackOnItsGridAfterASlip)
{
    struct slip {
        device_kind kind;
        int64_t buffer_ns;  // it says what it has yet to play (writer_case), which the slip makes later
        int64_t slip_ns;
        int64_t late_take_at_ns;  // then a take 18 ms late, of which it plays the rest on time (0: none)
    };
    for (const slip sl : {slip{card, 0, 25 * ms, 0}, slip{card, 0, 35 * ms, 0}, slip{card, 40 * ms, 25 * ms, 0},
                          slip{card, 40 * ms, 35 * ms, 0}, slip{server, 40 * ms, 25 * ms, 0},
                          slip{server, 40 * ms, 35 * ms, 0}, slip{card, 40 * ms, 25 * ms, 3 * s + 200 * ms},
                          slip{server, 40 * ms, 35 * ms, 3 * s + 250 * ms}}) {
        SCOPED_TRACE(testing::Message() << "a slip of " << sl.slip_ns / ms << " ms of a "
                                        << (sl.kind == card ? "card" : "server")
                                        << (sl.buffer_ns > 0 ? " that says what it has yet to play" : "")
                                        << (sl.late_take_at_ns > 0 ? ", then a late take" : ""));
        writer_case c = {"Slips", sl.kind, 1024, 5000000, rate_hz, 0, sl.kind == server ? 2 * ms : 0, 3 * s,
                         sl.slip_ns, 0, 0, 0, 0, 0, 6 * s};
        c.buffer_ns = sl.buffer_ns;
        c.late_take_at_ns = sl.late_take_at_ns;
        c.late_take_ns = sl.late_take_at_ns > 0 ? 18 * ms : 0;
        ASSERT_EQ(run(c).err, 0);
        ASSERT_EQ(m.late_taken, sl.late_take_at_ns > 0);
        ASSERT_GT(m.tones.size(), 60u);
        const heard_tone &first = m.tones.front();
        int64_t before = 0, after_low = INT64_MAX, after_high = INT64_MIN, missed = 0;
        for (const heard_tone &t : m.tones) {
            if (t.at_ns < start_ns + 3 * s)
                before = std::max(before, std::abs(off_grid_ns(t, first)));
            if (t.at_ns > start_ns + 4 * s) {
                after_low = std::min(after_low, off_grid_ns(t, first));
                after_high = std::max(after_high, off_grid_ns(t, first));
            }
        }
        for (const hand_over &h : m.hands)
            missed += h.pad ? 1 : 0;
        EXPECT_EQ(missed, 0) << "a slip is no hang";
        EXPECT_LT(before, ns_of_frames(1, rate_hz));
        // Back within a ms (the device's measure comes a period at a time).
        EXPECT_GE(after_low, -ms) << "early after the slip by " << -after_low << " ns";
        EXPECT_LE(after_high, ms) << "late after the slip by " << after_high << " ns";
    }
}

// A graph whose period changes as it plays: the first cycles of a larger
// period come on the old one's time, and leave the device empty before the
// grid's time. The grid stays, and the tones after the change are heard
// where they were before it, to a frame. Starting the grid afresh where the
// graph ran dry instead put every tone after a change from 1024 to 2048
// frames 8 ms early, for good: each change moved it further.
TEST(StreamWriter, GraphKeepsItsGridAsItsPeriodChanges)
{
    struct change {
        int64_t from_frames, to_frames, phase_ns;
    };
    for (const change ch : {change{1024, 2048, 5000000}, change{1024, 2048, 13000000}, change{256, 2048, 2000000},
                            change{2048, 1024, 17000000}, change{1024, 256, 5000000}}) {
        SCOPED_TRACE(testing::Message() << "from " << ch.from_frames << " to " << ch.to_frames << " frames");
        const writer_case c = {"GraphPeriodChanges", graph, ch.from_frames, ch.phase_ns, rate_hz, 0, 0, 0, 0, 0, 0, 0,
                               3 * s, ch.to_frames, 8 * s};
        check_contract(c);
        ASSERT_GT(m.tones.size(), 100u);
        const heard_tone &first = m.tones.front();
        const int64_t settled_ns = start_ns + 3 * s + 200 * ms;
        int64_t before = 0, after_low = INT64_MAX, after_high = INT64_MIN;
        for (const heard_tone &t : m.tones) {
            if (t.at_ns < start_ns + 3 * s)
                before = std::max(before, std::abs(off_grid_ns(t, first)));
            if (t.at_ns > settled_ns) {
                after_low = std::min(after_low, off_grid_ns(t, first));
                after_high = std::max(after_high, off_grid_ns(t, first));
            }
        }
        const int64_t frame_ns = ns_of_frames(1, rate_hz) + 2;
        EXPECT_LT(before, frame_ns);
        EXPECT_GE(after_low, -frame_ns) << "early after the change by " << -after_low << " ns";
        EXPECT_LE(after_high, frame_ns) << "late after the change by " << after_high << " ns";
    }
}

// A sink that takes unevenly into a buffer of its own (a tunnel to a
// network's sink): half of one take comes on time and the rest most of a
// period late, and is heard on time all the same; the next take is on time,
// wherever in the pattern. Nothing was lost, so nothing is left out, and the
// tones after it are where they were. Leaving out what the late take showed,
// as a place lost, put every tone after it early by as much, for good (the
// 60 ms tunnel of e2e_latency: a rest 4.5 to 15 ms short).
TEST(StreamWriter, KeepsItsGridThroughALateTake)
{
    struct late_take {
        device_kind kind;
        int64_t late_ns;
    };
    for (const late_take lt : {late_take{card, 12 * ms}, late_take{card, 18 * ms}, late_take{server, 12 * ms},
                               late_take{server, 18 * ms}}) {
        for (int64_t at_ns = 3 * s; at_ns < 3 * s + step_frames * s / rate_hz; at_ns += ms) {
            SCOPED_TRACE(testing::Message() << (lt.kind == card ? "a card's take " : "a server's take ")
                                            << lt.late_ns / ms << " ms late at " << at_ns / ms << " ms");
            writer_case c = {"LateTake", lt.kind, 1024, 5000000, rate_hz, 0, lt.kind == server ? 2 * ms : 0,
                             0, 0, 0, 0, 0, 0, 0, 5 * s};
            c.late_take_at_ns = at_ns;
            c.late_take_ns = lt.late_ns;
            c.buffer_ns = 40 * ms;
            ASSERT_EQ(run(c).err, 0);
            ASSERT_TRUE(m.late_taken);
            EXPECT_EQ(m.replayed_frames, 0);
            EXPECT_EQ(m.misplaced_frames, 0);
            const heard_tone &first = m.tones.front();
            int64_t worst = 0;
            for (const heard_tone &t : m.tones) {
                if (t.at_ns > start_ns + at_ns + steady_ns)
                    worst = std::max(worst, std::abs(off_grid_ns(t, first)));
            }
            EXPECT_LT(worst, ns_of_frames(1, rate_hz) + 2) << "off the grid after the late take by " << worst << " ns";
            if (HasFailure())
                return;
        }
    }
}

// A grid that the clock alone keeps (a device that holds nothing never pulls
// it back) must not run fast by rounding: moved on by each piece's length
// rounded down to whole ns, it ran fast by 2 ns a tone, 103 us (5 samples)
// in an hour, 2.5 ms a day, without bound.
TEST(StreamWriter, ClockPacedGridKeepsTheClock)
{
    ASSERT_EQ(run(named("SwallowsAtOnceForAnHour")).err, 0);
    const std::vector<heard_tone> &tones = m.tones;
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

struct lead_case {
    const char *name;
    int64_t period_frames, most_frames, lead_frames;
};

void PrintTo(const lead_case &c, std::ostream *os)
{
    *os << c.name;
}

// writer_lead_frames at 48 kHz: lead_ns, or a period, the spare and the
// shortest piece where that is more; never more than the buffer.
const lead_case leads[] = {
    {"ServerPeriod", 336, 0, 1440},
    {"WherePeriodAndSpareFit", 384, 0, 1440},
    {"UsualQuantum", 1024, 0, 2080},
    {"LargeQuantum", 2048, 0, 3104},
    {"CutToTheBuffer", 2048, 3000, 3000},
    {"SmallBufferCuts", 336, 1024, 1024},
};

class WriterLead : public ::testing::TestWithParam<lead_case> {};

TEST_P(WriterLead, Frames)
{
    const lead_case &c = GetParam();
    EXPECT_EQ(writer_lead_frames(rate_hz, c.period_frames, c.most_frames), c.lead_frames);
}

INSTANTIATE_TEST_SUITE_P(Leads, WriterLead, ::testing::ValuesIn(leads),
                         [](const ::testing::TestParamInfo<lead_case> &i) { return std::string(i.param.name); });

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
