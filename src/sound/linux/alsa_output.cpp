// SPDX-License-Identifier: MIT
// ALSA's "default" device as an output: on a desktop it reaches a sound
// server through a plugin, on a bare machine the card itself. Sound goes out
// in clock-timed pieces: a wake-up costs far more than a write, and the
// pieces are timed by what ALSA still holds that the device has not taken
// (the buffer's fill), never by snd_pcm_delay, which also counts the
// device's own latency and would squeeze the lead to nothing on a sink with
// a long one (Bluetooth, network, a large PipeWire period).

#include <alsa/asoundlib.h>

#include <algorithm>
#include <vector>

#include "clock_time.h"
#include "outputs.h"
#include "tone_wave.h"

// The lead: how much sound may wait that the device has not yet taken. It is
// how long the program is still heard after it stops getting the processor,
// on top of the device's own latency.
static const unsigned lead_us = 30000;
// When a piece goes out, what is still queued (the lead less the piece) must
// outlast a period, since the device takes sound a period at a time, and a
// wake-up late by a scheduler tick under load.
static const unsigned period_us = 10000;
static const unsigned spare_us = 5000;
static const unsigned shortest_piece_us = 2000;
static_assert(lead_us >= period_us + spare_us + shortest_piece_us, "the lead leaves no room for a piece");

// libasound would print its own errors; the program says what matters itself.
static void quiet_alsa(const char *, int, const char *, int, const char *, ...) {}

// Written by alsa_open and alsa_close; read by the rest.
static snd_pcm_t *pcm = nullptr;
static uint32_t rate_hz = 48000;
static uint32_t channels = 1;
static int64_t buffer_frames = 0;
static int64_t period_frames = 0;
static int64_t lead_frames = 0;
static int64_t piece_frames = 0;
static bool opened_before = false;  // the configuration is read afresh on every later open

// Sound waiting to go out as the next piece. Filled by append; emptied by write_pending.
static std::vector<int16_t> pending;
static int64_t pending_frames = 0;

// When the device will have taken all that was written. Written by
// write_pending after each write; read by it to time the next one.
static timespec due;

static int64_t frames_of(unsigned us)
{
    return int64_t(us) * rate_hz / 1000000;
}

// t moved by frames of playing time, back when negative.
static timespec shifted(timespec t, int64_t frames)
{
    return shifted_ns(t, frames * 1000000000LL / rate_hz);
}

static int configure(snd_pcm_t *p)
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
    // A buffer no larger than the lead where the device allows it, so that
    // even a device that stops taking sound cannot be handed more.
    unsigned buffer = lead_us, period = period_us;
    if ((err = snd_pcm_hw_params_set_buffer_time_near(p, hw, &buffer, nullptr)) < 0 ||
        (err = snd_pcm_hw_params_set_period_time_near(p, hw, &period, nullptr)) < 0)
        return err;
    if ((err = snd_pcm_hw_params(p, hw)) < 0)
        return err;
    snd_pcm_uframes_t buffer_size = 0, period_size = 0;
    if ((err = snd_pcm_hw_params_get_buffer_size(hw, &buffer_size)) < 0 ||
        (err = snd_pcm_hw_params_get_period_size(hw, &period_size, nullptr)) < 0)
        return err;

    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_uframes_t boundary = 0;
    if ((err = snd_pcm_sw_params_current(p, sw)) < 0 || (err = snd_pcm_sw_params_get_boundary(sw, &boundary)) < 0)
        return err;
    // Play from the first write; and a card silences what it has played, so
    // an underrun replays nothing old.
    if ((err = snd_pcm_sw_params_set_start_threshold(p, sw, 1)) < 0 ||
        (err = snd_pcm_sw_params_set_avail_min(p, sw, period_size)) < 0 ||
        (err = snd_pcm_sw_params_set_silence_threshold(p, sw, 0)) < 0 ||
        (err = snd_pcm_sw_params_set_silence_size(p, sw, boundary)) < 0 || (err = snd_pcm_sw_params(p, sw)) < 0)
        return err;

    rate_hz = rate;
    channels = ch;
    buffer_frames = int64_t(buffer_size);
    period_frames = int64_t(period_size);
    // A device that grants a longer period than asked forces a longer lead:
    // with less, it would run dry between two of its periods. The lead never
    // grows for any other reason.
    lead_frames = std::max(frames_of(lead_us), period_frames + frames_of(spare_us + shortest_piece_us));
    lead_frames = std::min(lead_frames, buffer_frames);
    piece_frames = std::max(lead_frames - period_frames - frames_of(spare_us), frames_of(shortest_piece_us));
    // The pulse plugin learns what the server has taken only from its
    // requests, a period at a time, so its fill moves in periods: pieces of
    // whole periods go out when a request comes, not a period after it.
    if (piece_frames >= period_frames)
        piece_frames -= piece_frames % period_frames;
    return 0;
}

static int alsa_open(const char *device)
{
    snd_lib_error_set_handler(quiet_alsa);
    // A sound server started since the last attempt is only found in a
    // configuration read afresh. A read costs about a millisecond.
    if (opened_before)
        snd_config_update_free_global();
    opened_before = true;
    snd_pcm_t *p = nullptr;
    int err = snd_pcm_open(&p, device, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0)
        return err;
    if ((err = configure(p)) < 0) {
        snd_pcm_close(p);
        return err;
    }
    pcm = p;
    pending.assign(size_t(piece_frames) * channels, 0);
    pending_frames = 0;
    due = clock_now();
    return 0;
}

// What the device has not yet taken, in frames, or a negative ALSA code.
static int64_t buffer_fill()
{
    const snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
    if (avail < 0)
        return avail;
    return std::max<int64_t>(0, buffer_frames - avail);
}

// Mends an underrun or a suspend: the stream starts afresh with what follows,
// so the pattern goes on where it was.
static int restart_stream(int err)
{
    return snd_pcm_recover(pcm, err, 1);
}

// due moved on by n frames of the system clock; after a long stall (the
// process was stopped) from now, rather than rushing to catch up.
static void advance_by_clock(const timespec &now, int64_t n)
{
    if (later(now, shifted_ns(due, stopped_ns)))
        due = now;
    due = shifted(due, n);
}

// Writes the pending piece once it fits in the lead. A device that takes no
// sound (a hung server) does not hold the program: once the clock says the
// piece should have fitted, it is dropped and the pace goes on by the clock.
static int write_pending()
{
    const int64_t n = pending_frames;
    pending_frames = 0;
    sleep_until(shifted(due, n - lead_frames));
    timespec now = clock_now();
    const timespec give_up = shifted(due, period_frames + frames_of(spare_us));

    int64_t fill = 0;
    switch (snd_pcm_state(pcm)) {
    case SND_PCM_STATE_RUNNING:
    case SND_PCM_STATE_DRAINING:
        if ((fill = buffer_fill()) < 0) {
            const int err = restart_stream(static_cast<int>(fill));
            if (err < 0)
                return err;
            fill = 0;
        } else if (fill == 0 && later(now, shifted(due, lead_frames))) {
            // Awake only long after the queue ran dry (stopped, or starved):
            // the device has underrun or is about to say so, and might drop
            // what comes next. A running card refuses a prepare, so drop
            // first; by now it holds nothing unheard, even where its fill is
            // known only a period at a time (the pulse plugin).
            int err = snd_pcm_drop(pcm);
            if (err == 0)
                err = snd_pcm_prepare(pcm);
            if (err < 0)
                return err;
        }
        break;
    case SND_PCM_STATE_PREPARED:
        break;
    case SND_PCM_STATE_XRUN: {
        const int err = restart_stream(-EPIPE);
        if (err < 0)
            return err;
        break;
    }
    case SND_PCM_STATE_SUSPENDED: {
        const int err = restart_stream(-ESTRPIPE);
        if (err < 0)
            return err;
        break;
    }
    default:
        return -EBADFD;
    }

    // The device is behind the clock: wait for room, but only until the clock
    // says the device should have taken its share.
    while (fill + n > lead_frames) {
        if (later(now, give_up)) {
            advance_by_clock(now, n);
            return 0;
        }
        now = shifted(now, std::max<int64_t>(fill + n - lead_frames, frames_of(1000)));
        sleep_until(later(now, give_up) ? give_up : now);
        now = clock_now();
        if ((fill = buffer_fill()) < 0) {
            const int err = restart_stream(static_cast<int>(fill));
            if (err < 0)
                return err;
            fill = 0;
        }
    }

    snd_pcm_sframes_t written = snd_pcm_writei(pcm, pending.data(), snd_pcm_uframes_t(n));
    if (written == -EPIPE || written == -ESTRPIPE) {
        const int err = restart_stream(static_cast<int>(written));
        if (err < 0)
            return err;
        fill = 0;
        written = snd_pcm_writei(pcm, pending.data(), snd_pcm_uframes_t(n));
    }
    // A device with no room after all (-EAGAIN) or a short write: what did
    // not go out is dropped, and its time is kept by the clock below.
    if (written < 0 && written != -EAGAIN)
        return static_cast<int>(written);
    // The device's clock sets the pace while it holds sound. A device that
    // swallows sound at once (no clock: the null device, a file) holds
    // none, and is paced by the system clock instead.
    if (fill > 0)
        due = shifted(now, fill + n);
    else
        advance_by_clock(now, n);
    return 0;
}

// Adds frames of samples (silence for nullptr) after what came before,
// writing each piece as it fills.
static int append(const int16_t *samples, int64_t frames)
{
    while (frames > 0) {
        const int64_t n = std::min(frames, piece_frames - pending_frames);
        int16_t *to = &pending[size_t(pending_frames) * channels];
        if (samples) {
            std::copy_n(samples, size_t(n) * channels, to);
            samples += size_t(n) * channels;
        } else {
            std::fill_n(to, size_t(n) * channels, 0);
        }
        pending_frames += n;
        frames -= n;
        if (pending_frames == piece_frames) {
            const int err = write_pending();
            if (err < 0)
                return err;
        }
    }
    return 0;
}

static int alsa_tone(uint16_t frequency_hz, uint32_t duration_ms)
{
    const auto frames = static_cast<uint32_t>(uint64_t(duration_ms) * rate_hz / 1000);
    return append(tone_wave(frequency_hz, frames, rate_hz, channels), frames);
}

static int alsa_rest(uint32_t duration_ms)
{
    return append(nullptr, int64_t(duration_ms) * rate_hz / 1000);
}

static void alsa_close()
{
    if (!pcm)
        return;
    snd_pcm_drop(pcm);
    snd_pcm_close(pcm);
    pcm = nullptr;
    pending_frames = 0;
}

static const char *alsa_error_text(int err)
{
    return snd_strerror(err);
}

const sound_output alsa_output = {
    "ALSA default", output_stream, "default", alsa_open, alsa_tone, alsa_rest, alsa_close, alsa_error_text,
};
