// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>

// Samples of one tone: a band-limited square wave of frequency_hz, frames long
// at rate_hz, repeated on each of channels, at an RMS of -25 dBFS while it
// sounds (about as loud as a desktop's event sounds), with 1 ms fades inside
// its length. Computed on first request and kept; the
// pointer stays valid until tone_wave_forget. Frequencies with no harmonic
// below half the rate give silence.
const int16_t *tone_wave(uint16_t frequency_hz, uint32_t frames, uint32_t rate_hz, uint32_t channels);

// Drops every kept tone (the stream was reopened with other parameters).
void tone_wave_forget();
