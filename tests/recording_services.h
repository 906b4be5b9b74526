// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// A recording stand-in for DosBeep and DosSleep, linked in place of the
// sound layer: every call is kept in recorded_calls, and once record_limit
// tones are recorded the next DosSleep throws recording_full, which ends the
// otherwise endless chord cycle.

struct recorded_call {
    bool beep;          // DosBeep, else DosSleep
    uint32_t value;     // frequency_hz of a beep, time_ms of a sleep
    uint32_t duration_ms;  // of a beep
};

struct recording_full {};

extern std::vector<recorded_call> recorded_calls;  // appended by the stand-in; read and cleared by tests
extern size_t record_limit;                        // set by tests; read by the stand-in

size_t recorded_beeps();
