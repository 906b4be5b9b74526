// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>

// The two system services the tone emitter relies on. Linux has neither, so
// src/sound/linux provides them; the tests link a recording stand-in instead.

// Sounds a tone of frequency_hz for duration_ms and returns only when it has
// sounded for that whole time (blocks), so tones never overlap. Returns 0, or
// nonzero when no sound could be made; the time is waited out all the same.
uint16_t DosBeep(uint16_t frequency_hz, uint16_t duration_ms);

// Keeps the caller waiting for at least time_ms (blocks), leaving the
// processor to other programs. Returns 0; nonzero only on a failed wait.
uint16_t DosSleep(uint32_t time_ms);
