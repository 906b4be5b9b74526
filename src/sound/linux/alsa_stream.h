// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>

// One playback stream on ALSA's "default" device: 16-bit samples, mono at
// 48 kHz or what the device offers. Sound is never queued more than 30 ms
// before it is heard. Failures return a negative ALSA code (snd_strerror text).

// Opens the stream; on success fills rate_hz and channels. Does not block on a busy device.
int alsa_open(uint32_t *rate_hz, uint32_t *channels);

// Queues frames of interleaved samples of a tone after what came before,
// blocking so that the stream's clock sets the pace. The tone's last piece
// waits to go out with what follows (its rest). Recovers an underrun (a
// stopped or starved process) by itself; an error it returns means the
// stream must be closed.
int alsa_write_tone(const int16_t *samples, uint32_t frames);

// Queues frames of silence in the same way. Silence may go further ahead than
// sound: after a stop it is not heard.
int alsa_write_silence(uint32_t frames);

// Drops whatever is queued and closes the stream (no drain: it can block for seconds).
void alsa_close();
