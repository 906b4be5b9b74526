// SPDX-License-Identifier: MIT
#include "alsa_stream.h"

#include <alsa/asoundlib.h>
#include <algorithm>
#include <vector>

#include "clock_time.h"

// Each write wakes this thread and then libpulse's, and a wake-up costs far
// more than the write, so sound goes out in as few pieces as the lead allows,
// each timed by the clock from the stream's delay. The buffer is only room.

// The lead: how far ahead of being heard sound may be queued, which is how
// long the program is still heard after it stops getting the processor.
static const unsigned lead_us = 30000;
// What stays queued when a piece goes out, the lead less the piece, must
// outlast a period (the server asks for data each period and renders a
// period ahead) and a wake-up late by a scheduler tick under load.
static const unsigned period_us = 10000;
static const unsigned spare_us = 5000;
static const unsigned buffer_us = 500000;
// Silence that can go out in the same write as the last piece of a tone.
static const unsigned silence_us = 100000;

// Written by alsa_open and alsa_close; read by the rest.
static snd_pcm_t *pcm = nullptr;
static uint32_t stream_rate_hz = 48000;
static uint32_t stream_channels = 1;

// The last piece of a tone, kept to go out with the silence after it, and
// room for that silence. Written by alsa_write_tone and alsa_write_silence.
static std::vector<int16_t> pending;
static uint32_t pending_frames = 0;

// When all that is written will have been heard. Written by write_piece
// after each write; read by it to time the next one and to notice a stall.
static timespec dry_at;

static int configure(snd_pcm_t *p, uint32_t *rate_hz, uint32_t *channels)
{
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    int err = snd_pcm_hw_params_any(p, hw);
    if (err < 0)
        return err;
    if ((err = snd_pcm_hw_params_set_access(p, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(p, hw, SND_PCM_FORMAT_S16)) < 0)
        return err;
    unsigned ch = 1;
    if ((err = snd_pcm_hw_params_set_channels_near(p, hw, &ch)) < 0)
        return err;
    unsigned rate = 48000;
    if ((err = snd_pcm_hw_params_set_rate_near(p, hw, &rate, nullptr)) < 0)
        return err;
    unsigned buffer = buffer_us, period = period_us;
    if ((err = snd_pcm_hw_params_set_buffer_time_near(p, hw, &buffer, nullptr)) < 0 ||
        (err = snd_pcm_hw_params_set_period_time_near(p, hw, &period, nullptr)) < 0)
        return err;
    if ((err = snd_pcm_hw_params(p, hw)) < 0)
        return err;

    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    if ((err = snd_pcm_sw_params_current(p, sw)) < 0)
        return err;
    // Play from the first write: the lead never comes near filling the buffer.
    if ((err = snd_pcm_sw_params_set_start_threshold(p, sw, 1)) < 0 || (err = snd_pcm_sw_params(p, sw)) < 0)
        return err;
    *rate_hz = rate;
    *channels = ch;
    return 0;
}

int alsa_open(uint32_t *rate_hz, uint32_t *channels)
{
    snd_pcm_t *p = nullptr;
    int err = snd_pcm_open(&p, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0)
        return err;
    if ((err = configure(p, rate_hz, channels)) < 0 || (err = snd_pcm_nonblock(p, 0)) < 0) {
        snd_pcm_close(p);
        return err;
    }
    pcm = p;
    stream_rate_hz = *rate_hz;
    stream_channels = *channels;
    pending.assign(size_t(uint64_t(lead_us + silence_us) * stream_rate_hz / 1000000) * stream_channels, 0);
    pending_frames = 0;
    dry_at = clock_now();
    return 0;
}

static int64_t frames_of(unsigned us)
{
    return int64_t(us) * stream_rate_hz / 1000000;
}

// t moved by frames of playing time, back when negative.
static timespec shifted(timespec t, int64_t frames)
{
    return shifted_ns(t, frames * 1000000000LL / stream_rate_hz);
}

// Writes all frames, blocking only on a full buffer; *queued drops to 0 when
// the stream had to be started afresh.
static int write_all(const int16_t *samples, uint32_t frames, snd_pcm_sframes_t *queued)
{
    int failures = 0;
    while (frames > 0) {
        snd_pcm_sframes_t n = snd_pcm_writei(pcm, samples, frames);
        if (n < 0) {
            // An underrun or a suspend is mended by preparing again; the rest
            // then follows, so the pattern goes on where it was. A stream
            // that fails again straight after is broken, not starved.
            const int err = snd_pcm_recover(pcm, static_cast<int>(n), 1);
            if (err < 0)
                return err;
            if (++failures > 3)
                return static_cast<int>(n);
            *queued = 0;
            continue;
        }
        failures = 0;
        samples += size_t(n) * stream_channels;
        frames -= static_cast<uint32_t>(n);
    }
    return 0;
}

// Writes frames, of which the first sound_frames are sound, as soon as the
// sound fits in the lead.
static int write_piece(const int16_t *samples, uint32_t frames, uint32_t sound_frames)
{
    const int64_t lead = frames_of(lead_us);
    if (sound_frames > 0)
        sleep_until(shifted(dry_at, int64_t(sound_frames) - lead));
    timespec now = clock_now();
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING) {
        if (later(now, dry_at)) {
            // Awake only after the queue ran dry (stopped, or starved): the
            // server has underrun. A fresh stream starts at once, where the
            // plugin might report the underrun only after this write, and drop it.
            const int err = snd_pcm_prepare(pcm);
            if (err < 0)
                return err;
        } else if (snd_pcm_delay(pcm, &delay) < 0 || delay < 0) {
            delay = 0;
        }
    }
    // The audio clock has the last word: if it is behind ours, wait on.
    const int64_t early = sound_frames > 0 ? delay + int64_t(sound_frames) - lead : 0;
    if (early > 0) {
        now = shifted(now, early);
        sleep_until(now);
        delay -= early;
    }
    const int err = write_all(samples, frames, &delay);
    dry_at = shifted(now, delay + frames);
    return err;
}

int alsa_write_tone(const int16_t *samples, uint32_t frames)
{
    // A tone straight after a tone: the last piece of the first goes now.
    if (pending_frames > 0) {
        const int err = write_piece(pending.data(), pending_frames, pending_frames);
        pending_frames = 0;
        if (err < 0)
            return err;
    }
    if (frames == 0)
        return 0;
    // Equal pieces, none longer than the lead allows.
    const int64_t longest = frames_of(lead_us - period_us - spare_us);
    const auto pieces = static_cast<uint32_t>((frames + longest - 1) / longest);
    const uint32_t piece = (frames + pieces - 1) / pieces;
    while (frames > piece) {
        const int err = write_piece(samples, piece, piece);
        if (err < 0)
            return err;
        samples += size_t(piece) * stream_channels;
        frames -= piece;
    }
    std::copy_n(samples, size_t(frames) * stream_channels, pending.begin());
    pending_frames = frames;
    return 0;
}

int alsa_write_silence(uint32_t frames)
{
    const auto room = static_cast<uint32_t>(pending.size() / stream_channels);
    while (frames > 0) {
        const uint32_t n = std::min(frames, room - pending_frames);
        std::fill_n(&pending[size_t(pending_frames) * stream_channels], size_t(n) * stream_channels, 0);
        const int err = write_piece(pending.data(), pending_frames + n, pending_frames);
        pending_frames = 0;
        if (err < 0)
            return err;
        frames -= n;
    }
    return 0;
}

void alsa_close()
{
    if (!pcm)
        return;
    snd_pcm_drop(pcm);
    snd_pcm_close(pcm);
    pcm = nullptr;
    pending_frames = 0;
}
