// SPDX-License-Identifier: MIT
#include "dos_services.h"

#include <alsa/asoundlib.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "alsa_stream.h"
#include "clock_time.h"
#include "pc_speaker.h"
#include "tone_wave.h"

namespace {
enum class output { untried, stream, speaker, none };
}

// All written and read by DosBeep, DosSleep and the helpers below (one thread).
static output current = output::untried;
static uint32_t stream_rate_hz = 0;
static uint32_t stream_channels = 0;
static timespec clock_deadline;  // when the last clock-paced wait ends
static timespec next_retry;      // earliest time to try the device again
static bool lost_reported = false;
static int retries = 0;          // failed reopenings so far
static bool had_stream = false;  // once a stream has played, only a stream is tried again

// Sound is back about a second after a server returns. Reading the ALSA
// configuration again (which finds a sound server started since) costs more
// than the attempt itself, so it is done only on every fifth.
static const long retry_s = 1;
static const int retries_per_reload = 5;

static const char speaker_event_path[] = "/dev/input/by-path/platform-pcspkr-event-spkr";

// libasound would print its own errors; the program says what matters itself.
static void quiet_alsa(const char *, int, const char *, int, const char *, ...) {}

// Waits until ms after the end of the previous clock-paced wait, so a run of
// waits keeps its pace without drift. After a long stall (the process was
// stopped) the pace starts afresh from now rather than rushing to catch up.
static uint16_t wait_ms(uint32_t ms)
{
    const timespec now = clock_now();
    if (later(now, shifted_ns(clock_deadline, 100 * 1000000LL)))
        clock_deadline = now;
    clock_deadline = shifted_ns(clock_deadline, int64_t(ms) * 1000000);
    return sleep_until(clock_deadline) == 0 ? 0 : 1;
}

static void use_clock()
{
    current = output::none;
    clock_deadline = clock_now();
    next_retry = shifted_ns(clock_deadline, retry_s * 1000000000LL);
}

// A PC speaker sounds on after the process ends, so the signals that end or
// suspend it silence the speaker first, then take their default action. Only
// write() or ioctl() on the open descriptor happen here.
static void silence_and_end(int sig)
{
    speaker_silence_from_signal();
    signal(sig, SIG_DFL);
    raise(sig);  // delivered as the handler returns: the default action
}

static void silence_and_stop(int sig)
{
    speaker_silence_from_signal();
    signal(sig, SIG_DFL);
    sigset_t this_one;
    sigemptyset(&this_one);
    sigaddset(&this_one, sig);
    sigprocmask(SIG_UNBLOCK, &this_one, nullptr);
    raise(sig);  // stops here until continued
    signal(sig, silence_and_stop);
}

// A signal that was ignored when the program started (nohup, a background
// job) stays ignored.
static void catch_unless_ignored(int sig, void (*handler)(int))
{
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
        return;
    struct sigaction act = {};
    act.sa_handler = handler;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    sigaction(sig, &act, nullptr);
}

static void guard_speaker()
{
    static bool guarded = false;
    if (guarded)
        return;
    guarded = true;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        catch_unless_ignored(sig, silence_and_end);
    catch_unless_ignored(SIGTSTP, silence_and_stop);
}

// The one place that chooses where tones go: the sound device, else the PC
// speaker (its input-event device, then the console), else the clock alone.
// A speaker handed in before the first tone counts as found. A sound server
// that went away is waited for: its listener is not to be beeped at instead.
static void open_output()
{
    const bool first = current == output::untried;
    if (first)
        snd_lib_error_set_handler(quiet_alsa);
    else if (++retries % retries_per_reload == 0)
        snd_config_update_free_global();
    const int err = alsa_open(&stream_rate_hz, &stream_channels);
    if (err == 0) {
        tone_wave_forget();
        current = output::stream;
        had_stream = true;
    } else if (!had_stream && (speaker_is_open() || speaker_open_event(speaker_event_path) == 0 ||
               speaker_open_console("/dev/tty0") == 0 || speaker_open_console("/dev/console") == 0)) {
        guard_speaker();
        current = output::speaker;
        clock_deadline = clock_now();
    } else {
        if (first)
            fprintf(stderr, "kelvoran: no sound device: %s\n", snd_strerror(err));
        use_clock();
        return;
    }
    if (!first)
        fprintf(stderr, "kelvoran: sound device back: playing again\n");
    lost_reported = false;
}

static void lose_output(const char *why)
{
    if (!lost_reported)
        fprintf(stderr, "kelvoran: sound device lost: %s\n", why);
    lost_reported = true;
    use_clock();
}

static void lose_stream(int err)
{
    alsa_close();
    lose_output(snd_strerror(err));
}

static void ready_output()
{
    if (current == output::untried) {
        open_output();
        return;
    }
    if (current != output::none)
        return;
    if (later(next_retry, clock_now()))
        return;
    const timespec deadline = clock_deadline;
    open_output();
    if (current == output::none)
        clock_deadline = deadline;  // a failed retry must not shift the pace
}

static uint64_t frames_for(uint32_t ms)
{
    return uint64_t(ms) * stream_rate_hz / 1000;
}

uint16_t DosBeep(uint16_t frequency_hz, uint16_t duration_ms)
{
    ready_output();
    if (current == output::stream) {
        const auto frames = static_cast<uint32_t>(frames_for(duration_ms));
        const int err = alsa_write_tone(tone_wave(frequency_hz, frames, stream_rate_hz, stream_channels), frames);
        if (err == 0)
            return 0;
        lose_stream(err);
    } else if (current == output::speaker) {
        // The speaker has no clock of its own: the tone lasts until the deadline.
        int err = speaker_tone(frequency_hz);
        wait_ms(duration_ms);
        if (err == 0)
            err = speaker_tone(0);
        if (err == 0)
            return 0;
        speaker_close();
        lose_output(strerror(-err));
        return 1;
    }
    wait_ms(duration_ms);
    return 1;
}

uint16_t DosSleep(uint32_t time_ms)
{
    if (current == output::stream) {
        // The rest is silence in the same stream, so tone and rest follow one
        // another sample-exactly at the pace of the audio clock.
        const int err = alsa_write_silence(static_cast<uint32_t>(frames_for(time_ms)));
        if (err < 0) {
            lose_stream(err);
            return wait_ms(time_ms);
        }
        return 0;
    }
    return wait_ms(time_ms);
}
