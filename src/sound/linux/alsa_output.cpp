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
#include "device_watch.h"
#include "outputs.h"
#include "stream_pace.h"
#include "tone_wave.h"

// The period asked for. When a piece goes out, what is still queued (the
// lead less the piece) must outlast a period, since the device takes sound a
// period at a time, and a wake-up late by a scheduler tick under load.
static const int64_t period_ns = 10 * 1000000LL;
static const int64_t shortest_piece_ns = 2 * 1000000LL;
static_assert(lead_ns >= period_ns + spare_ns + shortest_piece_ns, "the lead leaves no room for a piece");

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
static std::vector<int16_t> silence;  // room for the pad after a hang; written by alsa_open
static bool opened_before = false;  // the configuration was read, at read_generation
static unsigned read_generation = 0;

// Sound waiting to go out as the next piece. Filled by append; emptied by write_pending.
static std::vector<int16_t> pending;
static int64_t pending_frames = 0;
static int64_t pending_silent_frames = 0;  // of them, the silence it starts with

// The pace and the grid. Written by alsa_open and write_pending.
static stream_pace pace;

// How late against the grid the device plays what was handed over last, by
// snd_pcm_delay. After a hang, the stream made afresh can be heard later than
// the old one by less than a period, which its fill, known a period at a
// time, cannot show: ALSA's pulse plugin makes a new server stream, whose
// sound goes after what the sink has already rendered (the pattern back 2 to
// 12 ms late in 9 hangs). The first piece after the restart measures it, and
// the silence that comes next is shortened by it (back -0.7 to +2.2 ms in 13
// hangs of 14; when a tone came first, that tone late and the rest after it
// short).
// Written by write_pending.
static int64_t heard_late_ns = 0;   // while playing, averaged over the last pieces
static bool heard_late_known = false;
static bool measure_after_restart = false;
static int64_t late_frames = 0;     // of silence still to leave out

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
    unsigned buffer = unsigned(lead_ns / 1000), period = unsigned(period_ns / 1000);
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
    lead_frames = std::max(frames_of_ns(lead_ns, rate), period_frames + frames_of_ns(spare_ns + shortest_piece_ns, rate));
    lead_frames = std::min(lead_frames, buffer_frames);
    piece_frames = std::max(lead_frames - period_frames - frames_of_ns(spare_ns, rate), frames_of_ns(shortest_piece_ns, rate));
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
    // A sound server started since the last read is only found in a
    // configuration read afresh: Debian's pulse.conf makes `default` the
    // pulse plugin by a hook that asks, as the configuration is read, whether
    // a server answers. A read costs about a millisecond, some 20 files and a
    // libpulse context, so it is made only once the watch saw a change (a
    // server's socket, a configuration file, a card) or cannot see.
    const unsigned generation = device_watch_generation();
    if (opened_before && (generation != read_generation || device_watch_blind()))
        snd_config_update_free_global();
    opened_before = true;
    read_generation = generation;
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
    silence.assign(size_t(lead_frames + frames_of_ns(stopped_ns, rate_hz)) * channels, 0);
    pending_frames = 0;
    pending_silent_frames = 0;
    pace_start(pace, rate_hz, lead_frames, period_frames, clock_now());
    heard_late_ns = 0;
    heard_late_known = false;
    measure_after_restart = false;
    late_frames = 0;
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

// Drops all the device holds; a running card refuses a prepare, so drop first.
static int drop_all()
{
    const int err = snd_pcm_drop(pcm);
    return err < 0 ? err : snd_pcm_prepare(pcm);
}

// What the device holds that it has not taken, once its state is mended:
// 0 after an underrun or a suspend, which start it afresh. At now, long
// after the queue ran dry by the clock (the program was stopped, or
// starved), the device has underrun or is about to say so, and might drop
// what comes next: it starts afresh too. By then it holds nothing unheard,
// even where its fill is known only a period at a time (the pulse plugin).
static int64_t device_fill(const timespec &now)
{
    switch (snd_pcm_state(pcm)) {
    case SND_PCM_STATE_RUNNING:
    case SND_PCM_STATE_DRAINING: {
        const int64_t fill = buffer_fill();
        if (fill < 0) {
            const int err = restart_stream(int(fill));
            return err < 0 ? err : 0;
        }
        if (fill == 0 && later(now, shifted_frames(pace.dry_at, lead_frames, rate_hz))) {
            const int err = drop_all();
            return err < 0 ? err : 0;
        }
        return fill;
    }
    case SND_PCM_STATE_PREPARED:
        return 0;
    case SND_PCM_STATE_XRUN: {
        const int err = restart_stream(-EPIPE);
        return err < 0 ? err : 0;
    }
    case SND_PCM_STATE_SUSPENDED: {
        const int err = restart_stream(-ESTRPIPE);
        return err < 0 ? err : 0;
    }
    default:
        return -EBADFD;
    }
}

// Writes frames to the device; what does not go in (no room after all, or a
// short write) is dropped, its time kept by the pace. Returns what went, or
// a negative ALSA code.
static int64_t write_frames(const int16_t *samples, int64_t frames)
{
    snd_pcm_sframes_t written = snd_pcm_writei(pcm, samples, snd_pcm_uframes_t(frames));
    if (written == -EPIPE || written == -ESTRPIPE) {
        const int err = restart_stream(int(written));
        if (err < 0)
            return err;
        written = snd_pcm_writei(pcm, samples, snd_pcm_uframes_t(frames));
    }
    if (written == -EAGAIN)
        return 0;
    return written;
}

// How late the last frame handed over is heard against the grid; false when
// the device cannot say.
static bool heard_late(const timespec &now, int64_t &late_ns)
{
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm, &delay) < 0)
        return false;
    late_ns = ns_between(pace.dry_at, shifted_frames(now, delay, rate_hz));
    return true;
}

// Writes the pending piece once it fits in the lead. A device that takes no
// sound (a hung server) does not hold the program: the piece is dropped, the
// pace going on by the clock, and once the device takes sound again, what it
// held from before is dropped too, so that the pattern goes on on its grid.
static int write_pending()
{
    const int64_t n = pending_frames;
    int64_t silent = pending_silent_frames;
    pending_frames = 0;
    pending_silent_frames = 0;
    for (;;) {
        const timespec now = clock_now();
        const int64_t fill = device_fill(now);
        if (fill < 0)
            return int(fill);
        if (pace_look(pace, now, pace.handed_frames, fill)) {
            if (const int err = drop_all())
                return err;
            std::fill_n(pending.begin(), size_t(n) * channels, 0);  // of the tone cut by the hang
            silent = n;
            const int64_t pad = write_frames(silence.data(), pace_flushed(pace, now));
            if (pad < 0)
                return int(pad);
            measure_after_restart = true;
            late_frames = 0;
        }
        const pace_step step = pace_plan(pace, now, n, fill + n <= buffer_frames);
        if (step.action == pace_drop) {
            pace_dropped(pace, now, n);
            return 0;
        }
        if (step.action == pace_send) {
            // Silence left out keeps its time on the grid.
            const int64_t skipped = std::min(late_frames, silent);
            late_frames -= skipped;
            const int64_t written = n > skipped ? write_frames(&pending[size_t(skipped) * channels], n - skipped) : 0;
            if (written < 0)
                return int(written);
            pace_sent(pace, now, written);
            if (written < n)
                pace_dropped(pace, now, n - written);
            int64_t late_ns = 0;
            if (measure_after_restart && heard_late(now, late_ns)) {
                late_frames = std::clamp<int64_t>(frames_of_ns(late_ns - heard_late_ns, rate_hz), 0, lead_frames);
                measure_after_restart = false;
            } else if (pace.state == pace_playing && late_frames == 0 && heard_late(now, late_ns)) {
                // Averaged: a server's account of its latency comes in steps,
                // moving this by up to 4 ms from one piece to the next.
                heard_late_ns = heard_late_known ? heard_late_ns + (late_ns - heard_late_ns) / 16 : late_ns;
                heard_late_known = true;
            }
            return 0;
        }
        // Waiting for room, the device is looked at again every millisecond.
        const timespec soon = shifted_ns(now, 1000000);
        sleep_until(step.for_device && later(step.until, soon) ? soon : step.until);
    }
}

// Adds frames of samples (silence for nullptr) after what came before,
// writing each piece as it fills.
static int append(const int16_t *samples, int64_t frames)
{
    while (frames > 0) {
        const int64_t n = std::min(frames, piece_frames - pending_frames);
        int16_t *to = &pending[size_t(pending_frames) * channels];
        if (pace.state == pace_resumed)
            samples = nullptr;
        if (samples) {
            std::copy_n(samples, size_t(n) * channels, to);
            samples += size_t(n) * channels;
        } else {
            std::fill_n(to, size_t(n) * channels, 0);
            if (pending_silent_frames == pending_frames)
                pending_silent_frames += n;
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
    pace_tone_starts(pace);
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
    pending_silent_frames = 0;
}

static const char *alsa_error_text(int err)
{
    return snd_strerror(err);
}

const sound_output alsa_output = {
    "ALSA default", output_stream, "default", alsa_open, alsa_tone, alsa_rest, alsa_close, alsa_error_text,
};
