// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>

// The tone emitter. The chord cycle stores a frequency in note_hz and calls
// play_note, which sounds it rounded to whole hertz for beep_ms and then rests
// for rest_ms; it blocks for both and reports nothing.

extern double note_hz;    // written by the chord cycle before each play_note; read by play_note
extern uint16_t beep_ms;  // build-time setting; read by play_note
extern uint32_t rest_ms;  // build-time setting; read by play_note

void play_note();
