// SPDX-License-Identifier: MIT
#include <cmath>
#include <csignal>
#include <cstdio>

#include "chord_cycle.h"

int main(int, char **)
{
    // A reader that goes away must not end the program: the sound is what matters.
    signal(SIGPIPE, SIG_IGN);

    printf("Audible Multitasking Indicator: KELVORAN \n");
    printf("Rising and falling chords of short tones sound ");
    printf("for as long as this program is given processor time.\n");
    printf("  By the kelvoran developers. Press Ctrl+C to stop. \n\n");
    // Flushed now, or a file or pipe would never see the banner.
    fflush(stdout);

    const double semitone = pow(2.0, 1.0 / 12.0);
    chord_cycle(semitone);
}
