// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <ctime>
#include <vector>

#include "stream_pace.h"

// The one loop every stream output runs (sound_output.h's timing contract):
// it cuts each tone and rest into pieces, and for each piece looks at the
// device, asks the pace (stream_pace.h) what to do, and waits, sends or drops;
// it rides out a hang and puts the pattern back on its grid after it. It
// calls nothing but the device below and reads no clock of its own, so a
// test drives it on a model device and a clock of the test's.
//
// A stream output fills in a stream_device with its library's calls only and
// keeps no pacing state of its own.

enum look_answer {
    look_seen,     // held_frames of all handed over were not yet taken at `at`
    look_asked,    // a question asked at `at` has brought no answer yet
    look_unknown,  // nothing to go by now (just after a flush, a graph between cycles)
};

// What a look found. period_frames, when not 0, is what the device now takes
// at a time (its own latency): a measure of it, or a graph's new period.
// unplayed_frames: of what it had taken by `at`, what it had not yet played
// (a server's sink latency); -1 where it does not say.
struct device_look {
    look_answer answer;
    timespec at;
    int64_t held_frames;
    int64_t period_frames;
    int64_t unplayed_frames = -1;
};

// How the device was fed since the last look, for a device that measures its
// own take from what it is seen to hold.
enum stream_flow {
    flow_steady,  // on the grid: what it holds is the sound of the last pieces
    flow_broken,  // a hang, a recovery or a dry queue since: what it took is no steady flow
    flow_stale,   // dry by the grid for longer than the lead: it has run dry, or is about to say so
};

// One piece handed over: frames of samples (mono; silence when samples is
// null), of which the first sound_frames are sound to be paced by the lead,
// the rest silence that may run further ahead. ends_at: when its last frame
// is due to be heard, by the grid.
struct stream_piece {
    const int16_t *samples;
    int64_t frames;
    int64_t sound_frames;
    timespec ends_at;
};

struct stream_device {
    // The clock all times are on: the monotonic clock, or a test's.
    timespec (*now)();
    // Looks at what the device holds; 0, or a negative code of the output's:
    // the device failed, and the output is lost.
    int (*look)(const timespec &now, stream_flow flow, device_look &seen);
    // Whether frames more fit in the device now.
    bool (*room)(int64_t frames);
    // Hands the piece over: returns the frames it took (the rest is dropped,
    // its time kept), or a negative code.
    int64_t (*write)(const stream_piece &piece);
    // Drops all the device holds, and says in from when what is handed over
    // next is taken (now, or later: a server's sink that renders ahead, a
    // graph's next cycle). 0, or a negative code.
    int (*flush)(const timespec &now, timespec &from);
    // Sleeps until the clock reaches until; for_take: the device may end it
    // sooner, once it takes sound or answers a look. 0, or a negative code.
    int (*wait)(const timespec &until, bool for_take);
};

// The shortest piece of a tone worth a wake-up: a third of a tone.
const int64_t shortest_piece_ns = 17 * 1000000LL;
// How long a device that has hung and taken sound again is left to settle
// before the pattern goes back on its grid, its pieces dropped meanwhile.
const int64_t settle_ns = 40 * 1000000LL;

struct stream_writer {
    const stream_device *device;
    stream_pace pace;
    int64_t most_frames;     // the most the device holds (its buffer); 0: no such limit
    int64_t longest_frames;  // the longest piece of a tone the lead allows
    timespec settled_at;     // pace_settling: when the pattern goes back on its grid
    // The last piece of a tone, kept to go out with the silence after it, and
    // room for that silence.
    std::vector<int16_t> pending;
    int64_t pending_frames;
    int64_t pending_sound_frames;
};

// The lead for a device that takes period_frames at a time: lead_ns, or more
// where a period and the spare leave no room for the shortest piece; never
// more than most_frames (0: no limit).
int64_t writer_lead_frames(uint32_t rate_hz, int64_t period_frames, int64_t most_frames);

// Starts afresh at now with nothing queued, on a device that takes
// period_frames at a time and holds at most most_frames (0: no limit).
void writer_start(stream_writer &w, const stream_device &device, uint32_t rate_hz, int64_t period_frames,
                  int64_t most_frames, const timespec &now);

// A tone of frames samples, then returns as the timing contract says: 0, or
// the device's negative code. Its last piece waits to go out with the rest
// that follows.
int writer_tone(stream_writer &w, const int16_t *samples, int64_t frames);

// Silence of frames, the same way.
int writer_rest(stream_writer &w, int64_t frames);
