// SPDX-License-Identifier: MIT
// The PC speaker as outputs: the kernel's input-event beeper, else a console's
// KIOCSOUND. The speaker has no clock of its own, so a tone lasts until a
// deadline of the system clock, and the rest after it likewise.

#include <cstring>

#include "clock_time.h"
#include "outputs.h"
#include "pc_speaker.h"

static int open_event(const char *path)
{
    const int err = speaker_open_event(path);
    if (err == 0)
        pace_restart();
    return err;
}

static int open_console(const char *path)
{
    const int err = speaker_open_console(path);
    if (err == 0)
        pace_restart();
    return err;
}

static int speaker_output_tone(uint16_t frequency_hz, uint32_t duration_ms)
{
    int err = speaker_tone(frequency_hz);
    pace_wait_ms(duration_ms);
    if (err == 0)
        err = speaker_tone(0);
    return err;
}

static int speaker_output_rest(uint32_t duration_ms)
{
    pace_wait_ms(duration_ms);
    return 0;
}

static const char *speaker_error_text(int err)
{
    return strerror(-err);
}

const sound_output speaker_event_output = {
    "PC speaker", output_speaker, "/dev/input/by-path/platform-pcspkr-event-spkr",
    open_event, speaker_output_tone, speaker_output_rest, speaker_close, speaker_error_text,
};

const sound_output console_tty0_output = {
    "PC speaker (/dev/tty0)", output_speaker, "/dev/tty0",
    open_console, speaker_output_tone, speaker_output_rest, speaker_close, speaker_error_text,
};

const sound_output console_output = {
    "PC speaker (/dev/console)", output_speaker, "/dev/console",
    open_console, speaker_output_tone, speaker_output_rest, speaker_close, speaker_error_text,
};
