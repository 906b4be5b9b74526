// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <ctime>

// The pace every stream output keeps (sound_output.h's timing contract), as
// plain routines on one struct that take the time as an argument: nothing
// here reads the clock, sleeps or fails. The stream writer (stream_writer.h)
// asks pace_plan what to do with each piece, has the device do it, and says
// what it did and what the device was seen to hold.
//
// The grid: dry_at, the moment the device will have taken all that was
// handed over, by the clock's account. It moves on by each piece's length,
// whether the piece went out or was dropped, so that the pattern keeps its
// place in time through a device that stops taking sound. A measure of what
// the device holds moves it later when the device is behind the clock, and
// earlier when the device, while holding sound, runs ahead of it (a card's
// clock that runs fast); a device that holds nothing (a file, the null
// device) never pulls it back, so the clock sets the pace there.

// The lead: sound handed over beyond what the device has taken, and so how
// long the program is still heard after it stops getting the processor, on
// top of the device's own latency (the part it takes a period at a time).
const int64_t lead_ns = 30 * 1000000LL;
// Left queued, beyond a device's period, when a piece goes out: a wake-up
// late by a scheduler tick under load still comes before the device runs dry.
const int64_t spare_ns = 5 * 1000000LL;
// A device that has taken nothing for its period and this long, while it
// holds sound and has been looked at, has hung: pieces are dropped at the clock's pace until it
// takes sound again.
const int64_t hang_margin_ns = 40 * 1000000LL;

// A device seen behind the grid by more than lost_place_ns at once, while
// the grid says it still holds sound and after steady_ns of steady play, has
// lost its place (a take missed as a graph's period changed, a sink
// suspended): the grid stays, and what the device is behind by is left out
// of the silence to come. Less is its clock running slow, and sooner the
// grid still finding the device's start: the grid follows. A device that
// says what it has taken and not yet played (a server's sink) has lost its
// place only where it is heard later by as much: one that takes unevenly
// into a buffer of its own (a tunnel's sink) is behind by what it holds
// alone, and plays on time.
const int64_t lost_place_ns = 2 * 1000000LL;
const int64_t steady_ns = 500 * 1000000LL;

int64_t ns_of_frames(int64_t frames, uint32_t rate_hz);
// Rounded down: a lead in frames never exceeds the lead in time.
int64_t frames_of_ns(int64_t ns, uint32_t rate_hz);
timespec shifted_frames(timespec t, int64_t frames, uint32_t rate_hz);
// b - a in frames, rounded toward zero.
int64_t frames_between(const timespec &a, const timespec &b, uint32_t rate_hz);

enum pace_state {
    pace_playing,  // the device takes sound: pieces go out when they fit the lead
    pace_hung,     // the device takes nothing: pieces are dropped on the grid's time
    pace_settling, // it takes sound again, and what it held was dropped: pieces are
                   // dropped still while it settles (stream_writer.h's settle_ns)
    pace_resumed,  // back from a hang: silence goes out in place of sound until a
                   // tone starts, so that no piece of one is heard on its own
};

struct stream_pace {
    uint32_t rate_hz;
    int64_t lead_frames;    // what may be queued: lead_ns, and what the device takes as its own latency
    int64_t period_frames;  // what the device takes at a time, as the device last said it
    timespec period_at;     // when the device last said it takes a different period (the writer sets both)
    pace_state state;
    timespec dry_at;        // the grid, as above
    int64_t dry_rem;        // and what it is past that, in 1/rate_hz ns
    timespec anchored_at;   // when the grid last started afresh, or a lost place was found
    timespec lost_at;       // when a lost place was last found
    int64_t behind_frames;  // the device lost its place by this much: silence to leave out
    int64_t found_frames;   // all found lost since lost_at, left out or not
    timespec heard_from;    // where the device is heard to start the sound (its end less all handed over),
                            // as its last look before a lost place said it; see unplayed_frames
    int64_t heard_frames;   // what it had taken and not yet played at that look, -1 where it did not say
    int64_t gap_frames;     // a graph ran dry this far short of the grid as its period changed: silence to hand over
    int64_t last_held_frames;  // what the device held at the last look
    int64_t handed_frames;  // all handed to the device since the start (pads included)
    int64_t taken_frames;   // of them, what the device was last seen to have taken
    timespec taken_at;      // when it was last seen taking sound, or handed sound while empty
    timespec looked_at;     // the moment of the latest look at the device
    timespec due_at;        // when the writer was to look next: the end of the wait planned, or the plan's moment
    bool asking;            // a look begun at asked_at has brought no answer yet
    timespec asked_at;
};

// Starts afresh at now with nothing queued. The writer sets lead_frames and
// period_frames as the device says more of itself (a period measured).
void pace_start(stream_pace &p, uint32_t rate_hz, int64_t lead_frames, int64_t period_frames, const timespec &now);

// Looked at now: the device held held_frames, of all handed over so far,
// not yet taken at the moment at (a measure that comes late, as a server's
// answer does, says when it was true; one that holds until a moment to
// come, as a graph's count does until its next cycle, may say that moment).
// unplayed_frames: of what it had taken by then, what it had not yet played
// (a server's sink latency), -1 where it does not say.
// Returns true when a hung device has taken sound again: the writer then
// drops what the device still holds (sound from before the hang, now out of
// place) and, once it has settled, calls pace_flushed.
bool pace_look(stream_pace &p, const timespec &now, const timespec &at, int64_t held_frames,
               int64_t unplayed_frames);

// A look was begun at at whose answer comes later (a server's); pace_look
// with its answer ends it. A device has hung when a look made after the
// period and the margin shows nothing taken, or when a look begun brings no
// answer for the margin, and it is past that time. A look later than the
// plan before it meant by more than the margin (the program was not
// running) gives the device a fresh margin.
void pace_asked(stream_pace &p, const timespec &at);

// What to do with the next piece, frames long, of which the first
// sound_frames are sound (the rest silence, which may run further ahead).
enum pace_action { pace_wait, pace_send, pace_drop };
struct pace_step {
    pace_action action;
    timespec until;  // pace_wait: sleep until then, then look and plan again
    bool for_device; // pace_wait: it waits for the device to take sound, so wake when it does
};
// room: whether the device has room for the piece now.
pace_step pace_plan(stream_pace &p, const timespec &now, int64_t sound_frames, bool room);

// The piece went out at now.
void pace_sent(stream_pace &p, const timespec &now, int64_t frames);
// The piece was dropped at now: its time passes on the grid all the same,
// unless the program was stopped for longer than stopped_ns (clock_time.h),
// when the grid starts afresh from now rather than rushing to catch up.
void pace_dropped(stream_pace &p, const timespec &now, int64_t frames);
// The writer dropped all the device held; what it hands over next the device
// takes from the moment from (now, or the start of a graph's next cycle).
// Returns the silence, in frames, that it is to hand over at once so that
// the next piece sounds on the grid; that silence is counted as handed over.
// The device plays again.
int64_t pace_flushed(stream_pace &p, const timespec &from);

// All the device held was dropped as the device hung: nothing is
// held, and what it took before counts as taken.
void pace_emptied(stream_pace &p);

// A hung device has taken sound again, and all it held was dropped: pieces
// are dropped until pace_flushed puts the pattern back on its grid.
void pace_settles(stream_pace &p);

// A tone starts: after a hang, sound is heard again from here.
void pace_tone_starts(stream_pace &p);

// The silence to hand over at once, so that a graph that ran dry before the
// grid's time as its period changed plays the next piece in its place;
// counted as handed over (the writer takes back what does not go in).
int64_t pace_gap(stream_pace &p);

// Of silence_frames about to go out, what to leave out so that a device
// that lost its place is back on the grid; counted as left out.
int64_t pace_left_out(stream_pace &p, int64_t silence_frames);

// What the device holds by the account (handed over, not yet seen taken).
int64_t pace_held_frames(const stream_pace &p);
