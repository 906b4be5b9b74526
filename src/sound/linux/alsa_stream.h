#pragma once
#include <cstdint>

// One playback stream on ALSA's "default" device: 16-bit samples, mono at
// 48 kHz or what the device offers, never more than about 40 ms queued ahead
// of what is heard. Failures return a negative ALSA code (snd_strerror text).

// Opens the stream; on success fills rate_hz and channels. Does not block on a busy device.
int alsa_open(uint32_t *rate_hz, uint32_t *channels);

// Queues frames of interleaved samples, blocking until the last is queued, so
// the stream's clock sets the pace. Recovers an underrun (a stopped or starved
// process) by itself; an error it returns means the stream must be closed.
int alsa_write(const int16_t *samples, uint32_t frames);

// Drops whatever is queued and closes the stream (no drain: it can block for seconds).
void alsa_close();
