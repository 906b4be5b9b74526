#include "alsa_stream.h"

#include <alsa/asoundlib.h>

// Written by alsa_open and alsa_close; read by alsa_write.
static snd_pcm_t *pcm = nullptr;
static uint32_t stream_channels = 1;

// The lead: how much sound may wait in the buffer. It bounds how long the
// program is still heard after it stops getting the processor.
static const unsigned buffer_us = 30000;
static const unsigned period_us = 15000;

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

    snd_pcm_uframes_t buffer_frames = 0, period_frames = 0;
    snd_pcm_hw_params_get_buffer_size(hw, &buffer_frames);
    snd_pcm_hw_params_get_period_size(hw, &period_frames, nullptr);

    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    if ((err = snd_pcm_sw_params_current(p, sw)) < 0)
        return err;
    // Start as soon as a period is queued; stop (rather than replay old
    // samples) the moment the buffer runs dry.
    if ((err = snd_pcm_sw_params_set_start_threshold(p, sw, period_frames)) < 0 ||
        (err = snd_pcm_sw_params_set_stop_threshold(p, sw, buffer_frames)) < 0 ||
        (err = snd_pcm_sw_params_set_avail_min(p, sw, period_frames)) < 0 ||
        (err = snd_pcm_sw_params(p, sw)) < 0)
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
    stream_channels = *channels;
    return 0;
}

int alsa_write(const int16_t *samples, uint32_t frames)
{
    int failures = 0;
    while (frames > 0) {
        snd_pcm_sframes_t n = snd_pcm_writei(pcm, samples, frames);
        if (n < 0) {
            // An underrun or a suspend is mended by preparing again; the rest
            // of the tone then follows, so the pattern goes on where it was.
            // A stream that fails again straight after is broken, not starved.
            const int err = snd_pcm_recover(pcm, static_cast<int>(n), 1);
            if (err < 0)
                return err;
            if (++failures > 3)
                return static_cast<int>(n);
            continue;
        }
        failures = 0;
        samples += size_t(n) * stream_channels;
        frames -= static_cast<uint32_t>(n);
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
}
