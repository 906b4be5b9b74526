// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>

// One place sound can go: a sound server, a card, a speaker. The policy
// (services.cpp) tries the outputs of its table in order and sends every tone
// and rest to the one that opened. An output never prints, exits or installs
// signal handlers; it returns 0 or a negative code that its error_text names.
//
// Timing contract, for every output: tone and rest queue their sound after
// what came before and return when the caller may hand over the next piece,
// so that what has been handed over runs at most the output's lead ahead of
// what the output has taken, and never faster than the system clock. They
// never block much longer than the sound they were given, even when the
// device stops taking sound (a hung server): what does not fit is dropped and
// the time is kept by the clock.

// What tone or rest return when the output plays, but its server takes the
// sound far slower or faster than the clock (take_watch.h): nothing a
// listener would know. The policy then tries the other outputs first.
const int output_off_pace = -1000000;

enum output_kind {
    output_stream,   // a sound server or card, paced by its own audio clock
    output_speaker,  // a PC speaker, paced by the system clock
};

struct sound_output {
    const char *name;    // for messages: "PulseAudio", "ALSA default", "PC speaker (/dev/tty0)"
    output_kind kind;
    const char *device;  // handed to open: a device name or path, or nullptr
    // Opens without blocking for long: at most a few hundred ms on a server
    // that does not answer. 0, or a negative code; nothing is left open then.
    int (*open)(const char *device);
    // frequency_hz for duration_ms, then returns as the contract above says.
    int (*tone)(uint16_t frequency_hz, uint32_t duration_ms);
    // Silence for duration_ms, the same way.
    int (*rest)(uint32_t duration_ms);
    // Drops what is queued and closes (no drain: it can block for seconds). A no-op when closed.
    void (*close)();
    // The text for a code that open, tone or rest returned.
    const char *(*error_text)(int err);
};
