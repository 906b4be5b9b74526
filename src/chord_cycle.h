// SPDX-License-Identifier: MIT
#pragma once

// The endless chord cycle: rising major chords on roots low_hz .. high_hz,
// then falling chord groups back down, each tone handed to play_note through
// note_hz. semitone is the ratio of one semitone. Never returns.

extern double low_hz;   // build-time setting; read by chord_cycle
extern double high_hz;  // build-time setting; read by chord_cycle

[[noreturn]] void chord_cycle(double semitone);
