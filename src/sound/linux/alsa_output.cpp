// SPDX-License-Identifier: MIT
// ALSA's "default" device as an output, a device of the stream writer
// (stream_writer.h): on a desktop it reaches a sound server through a
// plugin, on a bare machine the card itself. The writer is told what ALSA
// still holds that the device has not taken (the buffer's fill), never
// snd_pcm_delay, which also counts the device's own latency and would
// squeeze the lead to nothing on a sink with a long one (Bluetooth, network,
// a large PipeWire period).

#include <alsa/asoundlib.h>

#include <algorithm>
#include <vector>

#include "clock_time.h"
#include "device_places.h"
#include "outputs.h"
#include "stream_writer.h"
#include "tone_wave.h"

// The period asked for: what is still queued when a piece goes out must
// outlast one, since the device takes sound a period at a time.
static const int64_t period_ns = 10 * 1000000LL;

// libasound would print its own errors; the program says what matters itself.
static void quiet_alsa(const char *, int, const char *, int, const char *, ...) {}

// Written by alsa_open and alsa_close; read by the rest.
static snd_pcm_t *pcm = nullptr;
static uint32_t rate_hz = 48000;
static uint32_t channels = 1;
static int64_t buffer_frames = 0;
static int64_t period_frames = 0;
static bool opened_before = false;  // the configuration was read, at read_generation
static unsigned read_generation = 0;

// A piece spread over the device's channels. Written by alsa_write.
static std::vector<int16_t> frames_out;
// What the device held at the last look, and how the writer fed it then.
// Written by alsa_look.
static int64_t last_fill = 0;
static stream_flow last_flow = flow_steady;

// The pieces and their pace. Written by alsa_open and the writer.
static stream_writer writer;

// How late against the grid the device plays what was handed over last, by
// snd_pcm_delay: a stream made afresh after a hang can be heard later than
// the old one by less than a period, which its fill cannot show
// (doc/design.md, heard_late_ns). The first piece after a flush measures it,
// and the silence that comes next is shortened by it. Written by alsa_write
// and alsa_flush.
static int64_t heard_late_ns = 0;   // while playing, averaged over the last pieces
static bool heard_late_known = false;
static bool measure_after_flush = false;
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
// 0 after an underrun or a suspend, which start it afresh. Long after the
// queue ran dry by the grid (the program was stopped, or starved), the
// device has underrun or is about to say so, and might drop what comes
// next: it starts afresh too. By then it holds nothing unheard, whatever it
// says: the pulse plugin's fill, known a period at a time, may still be as
// old as the stop.
static int64_t device_fill(stream_flow flow)
{
    switch (snd_pcm_state(pcm)) {
    case SND_PCM_STATE_RUNNING:
    case SND_PCM_STATE_DRAINING: {
        const int64_t fill = buffer_fill();
        if (fill < 0) {
            const int err = restart_stream(int(fill));
            return err < 0 ? err : 0;
        }
        if (flow == flow_stale) {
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

static int alsa_look(const timespec &now, stream_flow flow, device_look &seen)
{
    const int64_t fill = device_fill(flow);
    if (fill < 0)
        return int(fill);
    last_fill = fill;
    last_flow = flow;
    seen = {look_seen, now, fill, period_frames};
    return 0;
}

static bool alsa_room(int64_t frames)
{
    return last_fill + frames <= buffer_frames;
}

// Writes frames to the device; what does not go in (no room after all, or a
// short write) is dropped, its time kept by the writer. Returns what went, or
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

// How late the last frame handed over is heard against when it is due;
// false when the device cannot say.
static bool heard_late(const timespec &due, int64_t &late_ns)
{
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm, &delay) < 0)
        return false;
    late_ns = ns_between(due, shifted_frames(clock_now(), delay, rate_hz));
    return true;
}

// A silent piece leaves out what the device plays late since a flush; the
// silence left out keeps its time on the grid.
static int64_t alsa_write(const stream_piece &piece)
{
    const int64_t skipped = piece.samples ? 0 : std::min(late_frames, piece.frames);
    late_frames -= skipped;
    const int64_t n = piece.frames - skipped;
    if (n == 0)
        return 0;
    frames_out.resize(size_t(n) * channels);
    for (int64_t i = 0; i < n; ++i)
        std::fill_n(&frames_out[size_t(i) * channels], channels, piece.samples ? piece.samples[i] : int16_t(0));
    const int64_t written = write_frames(frames_out.data(), n);
    if (written < 0)
        return written;
    int64_t late_ns = 0;
    if (measure_after_flush && heard_late(piece.ends_at, late_ns)) {
        late_frames = std::clamp<int64_t>(frames_of_ns(late_ns - heard_late_ns, rate_hz), 0, buffer_frames);
        measure_after_flush = false;
    } else if (last_flow == flow_steady && late_frames == 0 && heard_late(piece.ends_at, late_ns)) {
        // Averaged: a server's account of its latency comes in steps, moving
        // this by up to 4 ms from one piece to the next.
        heard_late_ns = heard_late_known ? heard_late_ns + (late_ns - heard_late_ns) / 16 : late_ns;
        heard_late_known = true;
    }
    return written;
}

static int alsa_flush(const timespec &now, timespec &from)
{
    from = now;
    measure_after_flush = true;
    late_frames = 0;
    last_fill = 0;
    return drop_all();
}

// Waiting for room, the device is looked at again every millisecond.
static int alsa_wait(const timespec &until, bool for_take)
{
    const timespec soon = shifted_ns(clock_now(), 1000000);
    sleep_until(for_take && later(until, soon) ? soon : until);
    return 0;
}

static const stream_device alsa_device = {
    clock_now, alsa_look, alsa_room, alsa_write, alsa_flush, alsa_wait,
};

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
    last_fill = 0;
    last_flow = flow_steady;
    heard_late_ns = 0;
    heard_late_known = false;
    measure_after_flush = false;
    late_frames = 0;
    writer_start(writer, alsa_device, rate_hz, period_frames, buffer_frames, clock_now());
    return 0;
}

static int alsa_tone(uint16_t frequency_hz, uint32_t duration_ms)
{
    const auto frames = static_cast<uint32_t>(uint64_t(duration_ms) * rate_hz / 1000);
    return writer_tone(writer, tone_wave(frequency_hz, frames, rate_hz, 1), frames);
}

static int alsa_rest(uint32_t duration_ms)
{
    return writer_rest(writer, int64_t(duration_ms) * rate_hz / 1000);
}

static void alsa_close()
{
    if (!pcm)
        return;
    snd_pcm_drop(pcm);
    snd_pcm_close(pcm);
    pcm = nullptr;
}

static const char *alsa_error_text(int err)
{
    return snd_strerror(err);
}

const sound_output alsa_output = {
    "ALSA default", output_stream, "default", alsa_open, alsa_tone, alsa_rest, alsa_close, alsa_error_text,
};
