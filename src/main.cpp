// SPDX-License-Identifier: MIT
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>

#include "chord_cycle.h"

int main(int, char **)
{
    // A reader that goes away must not end the program: the sound is what matters.
    signal(SIGPIPE, SIG_IGN);
    // The banner is held whole in stdout's buffer and written only when
    // stdout can take it, so that a stopped terminal or a full pipe never
    // holds back the tones; the sound services write what is left between
    // tones. Its descriptor is the shell's too, so it is never made
    // non-blocking.
    setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);

    printf("Audible Multitasking Indicator: KELVORAN \n");
    printf("Short tones sound ");
    printf("for as long as this program is given processor time.\n");
    printf("  By the kelvoran developers. Press Ctrl+C to stop. \n\n");
    // Written now if stdout takes it within a few ms (an error counts: the
    // write then fails at once), or a file or pipe would never see it.
    pollfd out = {STDOUT_FILENO, POLLOUT, 0};
    if (poll(&out, 1, 5) > 0)
        fflush(stdout);

    const double semitone = pow(2.0, 1.0 / 12.0);
    chord_cycle(semitone);
}
