#include "dos_services.h"

#include <alsa/asoundlib.h>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "alsa_stream.h"
#include "tone_wave.h"

namespace {
enum class output { untried, stream, none };
}

// All written and read by DosBeep, DosSleep and the helpers below (one thread).
static output current = output::untried;
static uint32_t stream_rate_hz = 0;
static uint32_t stream_channels = 0;
static timespec clock_deadline;  // when the last clock-paced wait ends
static timespec next_retry;      // earliest time to try the device again
static bool lost_reported = false;
static int retries = 0;          // failed reopenings so far

// Sound is back about a second after a server returns. Reading the ALSA
// configuration again (which finds a sound server started since) costs more
// than the attempt itself, so it is done only on every fifth.
static const long retry_s = 1;
static const int retries_per_reload = 5;

static bool reached(const timespec &now, const timespec &when)
{
    return now.tv_sec > when.tv_sec || (now.tv_sec == when.tv_sec && now.tv_nsec >= when.tv_nsec);
}

static void add_ms(timespec *t, uint32_t ms)
{
    t->tv_sec += ms / 1000;
    t->tv_nsec += long(ms % 1000) * 1000000L;
    if (t->tv_nsec >= 1000000000L) {
        t->tv_sec += 1;
        t->tv_nsec -= 1000000000L;
    }
}

// libasound would print its own errors; the program says what matters itself.
static void quiet_alsa(const char *, int, const char *, int, const char *, ...) {}

// Waits until ms after the end of the previous clock-paced wait, so a run of
// waits keeps its pace without drift. After a long stall (the process was
// stopped) the pace starts afresh from now rather than rushing to catch up.
static uint16_t wait_ms(uint32_t ms)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec late = clock_deadline;
    add_ms(&late, 100);
    if (reached(now, late))
        clock_deadline = now;
    add_ms(&clock_deadline, ms);
    int err;
    while ((err = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &clock_deadline, nullptr)) == EINTR) {
    }
    return err == 0 ? 0 : 1;
}

static void use_clock()
{
    current = output::none;
    clock_gettime(CLOCK_MONOTONIC, &clock_deadline);
    next_retry = clock_deadline;
    add_ms(&next_retry, retry_s * 1000);
}

// The one place that chooses where tones go.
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
        if (!first)
            fprintf(stderr, "kelvoran: sound device back: playing again\n");
        current = output::stream;
        lost_reported = false;
        return;
    }
    if (first)
        fprintf(stderr, "kelvoran: no sound device: %s\n", snd_strerror(err));
    use_clock();
}

static void lose_stream(int err)
{
    alsa_close();
    if (!lost_reported)
        fprintf(stderr, "kelvoran: sound device lost: %s\n", snd_strerror(err));
    lost_reported = true;
    use_clock();
}

static void ready_output()
{
    if (current == output::untried) {
        open_output();
        return;
    }
    if (current != output::none)
        return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!reached(now, next_retry))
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
        const int err = alsa_write(tone_wave(frequency_hz, frames, stream_rate_hz, stream_channels), frames);
        if (err == 0)
            return 0;
        lose_stream(err);
    }
    wait_ms(duration_ms);
    return 1;
}

uint16_t DosSleep(uint32_t time_ms)
{
    if (current == output::stream) {
        // The rest is silence in the same stream, so tone and rest follow one
        // another sample-exactly at the pace of the audio clock.
        static const int16_t silence[4800 * 2] = {};
        const uint32_t chunk = sizeof silence / sizeof silence[0] / stream_channels;
        uint64_t left = frames_for(time_ms);
        while (left > 0) {
            const auto frames = static_cast<uint32_t>(left < chunk ? left : chunk);
            const int err = alsa_write(silence, frames);
            if (err < 0) {
                lose_stream(err);
                return wait_ms(time_ms);
            }
            left -= frames;
        }
        return 0;
    }
    return wait_ms(time_ms);
}
