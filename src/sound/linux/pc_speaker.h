// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>

// The PC speaker, for machines with no sound card or sound server: either the
// kernel's input-event beeper device or the console's KIOCSOUND ioctl. One
// speaker at a time. Nothing here blocks, prints or exits; failures return a
// negative errno and the caller decides what to do.

enum speaker_kind { speaker_event, speaker_console };

// Opens an input-event beeper (e.g. the pcspkr event device), checking that it
// is a character device that can play SND_TONE. Returns 0; on failure a
// negative errno (-ENOTTY: not an input device, -ENODEV: not a character
// device or no tones) with nothing left open; -EBUSY if a speaker is open.
int speaker_open_event(const char *path);

// Opens a console (/dev/tty0, /dev/console) and silences it with KIOCSOUND 0,
// which also proves we may use it. Returns 0; on failure a negative errno
// (-ENOTTY: not a virtual terminal, -EPERM: not ours, -EBUSY) with nothing left open.
int speaker_open_console(const char *path);

// Takes over an already-open descriptor with no device checks (a stand-in
// device in tests); speaker_close closes it. Returns 0, -EBUSY if a speaker
// is already open, -EINVAL for a bad fd or kind.
int speaker_use_fd(int fd, speaker_kind kind);

// True while a speaker is open, whether opened here or handed in.
bool speaker_is_open();

// Starts sounding frequency_hz until the next call; 0 is silence. Does not
// block and does not time anything: the caller keeps time with the clock.
// Returns 0, -EBADF with no speaker open, or the negative errno of the write.
int speaker_tone(uint16_t frequency_hz);

// Silences the speaker from a signal handler: one write() or ioctl() on the
// descriptor already open, nothing else, errno left as it was. Safe to call
// again from a second signal, and a no-op with no speaker open.
void speaker_silence_from_signal();

// Silences and closes the speaker; a no-op with none open. A thread that could
// run speaker_silence_from_signal meanwhile must have those signals blocked,
// or its write could land on whatever reuses the descriptor number.
void speaker_close();

// The KIOCSOUND argument for frequency_hz: the PC timer's divisor,
// 1193182 / frequency_hz, at most 65535; 0 (silence) for 0 Hz.
uint32_t console_divisor(uint16_t frequency_hz);
