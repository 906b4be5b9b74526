// SPDX-License-Identifier: MIT
// A stand-in for DosBeep and DosSleep that writes each call to standard
// output as a line ("beep 100 50", "sleep 20") straight to the descriptor,
// past stdio's buffer, so the order of banner and tones is what a reader of
// the program's output sees. Ends the process after 72 tones (two cycles).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "dos_services.h"

static int beeps_written = 0;  // counted by DosBeep, read by DosSleep

static void put_line(const char *line, int length)
{
    if (length > 0 && write(1, line, size_t(length)) < 0)
        _exit(3);
}

uint16_t DosBeep(uint16_t frequency_hz, uint16_t duration_ms)
{
    char line[32];
    put_line(line, snprintf(line, sizeof line, "beep %u %u\n", unsigned(frequency_hz), unsigned(duration_ms)));
    ++beeps_written;
    return 0;
}

uint16_t DosSleep(uint32_t time_ms)
{
    char line[32];
    put_line(line, snprintf(line, sizeof line, "sleep %u\n", unsigned(time_ms)));
    if (beeps_written >= 72)
        _exit(0);
    return 0;
}
