// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <ctime>

// What a PulseAudio-protocol server takes from the stream at a time, as the
// PulseAudio output measures it from the server's timing answers: plain
// routines on one struct that take the time as an argument, no libpulse.
//
// Not every server says how much it takes at a time (pipewire-pulse takes a
// whole graph period, and says 0), so the take is measured: the server's
// read index runs ahead of a steady flow by up to one take.

// The most a take is believed to be, however far the read index seems to run.
const int64_t most_take_us = 200000;
// Answers per window: a window that shows less narrows the take.
const int take_samples = 48;

struct pulse_take {
    uint32_t rate_hz;
    uint32_t frame_bytes;
    int64_t granted_frames;  // what the server granted: the take is never less
    int64_t take_frames;     // the take as measured
    // How far the read index ran ahead of a steady flow from origin, lowest
    // and highest over count answers, and what the window before saw.
    timespec origin;
    int64_t ahead_low, ahead_high;
    int count;
    int64_t last_seen;
};

// Starts afresh: the stream's flow began at origin, the server granted
// granted_frames, and first_frames is assumed until measured.
void take_start(pulse_take &t, uint32_t rate_hz, uint32_t frame_bytes, int64_t granted_frames,
                int64_t first_frames, const timespec &origin);

// The take set to frames, at least what was granted and at most most_take_us.
void set_take(pulse_take &t, int64_t frames);

// An answer to a question asked at asked_at during a steady flow: its read
// index, in bytes, and whether the stream was playing. Widens the take to
// what the answers show at once; a window of answers that shows less narrows
// it to the larger of that window and the one before (a few dozen answers
// at arbitrary moments see nearly the whole of each take). An answer while
// not playing starts the window afresh.
void measure_take(pulse_take &t, int64_t read_index, bool playing, const timespec &asked_at);

// The flow was broken (a dry queue, a hang, a flush): the window starts afresh.
void take_broken(pulse_take &t);
