// SPDX-License-Identifier: MIT
#include "pc_speaker.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(sig_atomic_t) >= sizeof(int), "a descriptor must fit in sig_atomic_t");

// Written by the opening functions and speaker_close; read by speaker_tone and
// by speaker_silence_from_signal, which may interrupt any of them. The kind is
// set before the descriptor and the descriptor is cleared before it is
// closed, so a handler sees either no speaker or a complete one.
static volatile sig_atomic_t speaker_fd = -1;
static volatile sig_atomic_t current_kind = speaker_event;

// The PC timer's input clock (the kernel's PIT_TICK_RATE); both ends of
// KIOCSOUND divide it: we turn Hz into a divisor, the kernel turns it back.
static const uint32_t pit_clock_hz = 1193182;

static constexpr input_event make_event(uint16_t type, uint16_t code, int32_t value)
{
    input_event e{};
    e.type = type;
    e.code = code;
    e.value = value;
    return e;
}

// The "off" pair, fixed at compile time so the signal handler has nothing to
// build: it only hands this read-only buffer to write().
static constexpr input_event off_events[2] = {
    make_event(EV_SND, SND_TONE, 0),
    make_event(EV_SYN, SYN_REPORT, 0),
};

// Only write(), so it may run in a signal handler. The device takes the whole
// buffer in one call (a pipe too: it is far below PIPE_BUF), so a short write
// means the device failed.
static int write_events(int fd, const input_event *events, size_t count)
{
    const size_t size_bytes = count * sizeof *events;
    ssize_t n;
    do
        n = write(fd, events, size_bytes);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return -errno;
    return size_t(n) == size_bytes ? 0 : -EIO;
}

// KIOCSOUND takes an unsigned long; a bare int in the variadic call would
// leave the upper half of the register undefined.
static int console_sound(int fd, uint32_t divisor)
{
    return ioctl(fd, KIOCSOUND, static_cast<unsigned long>(divisor)) < 0 ? -errno : 0;
}

static int fail_closing(int fd)
{
    const int err = errno;
    close(fd);
    return -err;
}

static int adopt_or_close(int fd, speaker_kind kind)
{
    const int err = speaker_use_fd(fd, kind);
    if (err < 0)
        close(fd);
    return err;
}

uint32_t console_divisor(uint16_t frequency_hz)
{
    if (frequency_hz == 0)
        return 0;
    // Truncating, not rounding: the kernel divides the clock by the divisor
    // again to get the Hz it gives the beeper, and a rounded-up divisor
    // would come back one Hz low (440 Hz -> 2712 -> 439 Hz).
    const uint32_t divisor = pit_clock_hz / frequency_hz;
    // Below 19 Hz the divisor no longer fits the timer's 16-bit counter.
    // The lowest tone the timer can make is the honest answer; pcspkr plays
    // nothing at 20 Hz or below anyway, and the program never asks for it.
    return divisor > 65535 ? 65535 : divisor;
}

int speaker_use_fd(int fd, speaker_kind kind)
{
    if (speaker_fd >= 0)
        return -EBUSY;
    if (fd < 0 || (kind != speaker_event && kind != speaker_console))
        return -EINVAL;
    current_kind = kind;
    speaker_fd = fd;
    return 0;
}

int speaker_open_event(const char *path)
{
    if (speaker_fd >= 0)
        return -EBUSY;
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    struct stat st;
    if (fstat(fd, &st) < 0)
        return fail_closing(fd);
    if (!S_ISCHR(st.st_mode)) {
        close(fd);
        return -ENODEV;
    }
    // What the device can play, not EVIOCGSND: that reports which sounds are
    // playing right now, and a quiet beeper would show no SND_TONE there.
    // The kernel fills whole longs, so the bits are read as longs.
    unsigned long sound_bits[SND_CNT / (sizeof(long) * CHAR_BIT) + 1] = {};
    if (ioctl(fd, EVIOCGBIT(EV_SND, sizeof sound_bits), sound_bits) < 0)
        return fail_closing(fd);
    const unsigned bits_per_long = sizeof(long) * CHAR_BIT;
    if (!(sound_bits[SND_TONE / bits_per_long] & (1UL << (SND_TONE % bits_per_long)))) {
        close(fd);
        return -ENODEV;
    }
    return adopt_or_close(fd, speaker_event);
}

int speaker_open_console(const char *path)
{
    if (speaker_fd >= 0)
        return -EBUSY;
    // O_NOCTTY: a program with no terminal must not make the console its own.
    const int fd = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -errno;
    // Only a virtual terminal answers, and only to its own session or to a
    // process with CAP_SYS_TTY_CONFIG; the kernel checks both here.
    const int err = console_sound(fd, 0);
    if (err < 0) {
        close(fd);
        return err;
    }
    return adopt_or_close(fd, speaker_console);
}

bool speaker_is_open()
{
    return speaker_fd >= 0;
}

int speaker_tone(uint16_t frequency_hz)
{
    const int fd = speaker_fd;
    if (fd < 0)
        return -EBADF;
    if (current_kind == speaker_console)
        return console_sound(fd, console_divisor(frequency_hz));
    // The input core calls the beeper driver as soon as the EV_SND event is
    // written, so the speaker itself needs no SYN_REPORT. It is sent anyway,
    // in the same write: other readers of the device get events in packets
    // closed by it, and without one the core holds ours back.
    const input_event events[2] = {
        make_event(EV_SND, SND_TONE, frequency_hz),
        make_event(EV_SYN, SYN_REPORT, 0),
    };
    return write_events(fd, events, 2);
}

void speaker_silence_from_signal()
{
    const int saved_errno = errno;
    const int fd = speaker_fd;
    if (fd >= 0) {
        if (current_kind == speaker_console)
            console_sound(fd, 0);
        else
            write_events(fd, off_events, 2);
    }
    errno = saved_errno;
}

void speaker_close()
{
    const int fd = speaker_fd;
    if (fd < 0)
        return;
    speaker_fd = -1;
    // Closing does not stop a tone: the beeper goes on until told otherwise.
    if (current_kind == speaker_console)
        console_sound(fd, 0);
    else
        write_events(fd, off_events, 2);
    close(fd);
}
