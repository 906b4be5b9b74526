// SPDX-License-Identifier: MIT
#include <cmath>
#include <cstdio>

#include "chord_cycle.h"
#include "stdout_pending.h"

int main(int, char **)
{
    // The banner is held whole in stdout's buffer and written only when
    // stdout can take it, so that a stopped console or a full pipe never
    // holds back the tones; the sound services write what is left between
    // tones. A reader that goes away does not end the program.
    hold_stdout();

    printf("Audible Multitasking Indicator: KELVORAN \n");
    printf("Short tones sound ");
    printf("for as long as this program is given processor time.\n");
    printf("  By the kelvoran developers. Press Ctrl+C to stop. \n\n");
    // Written now if stdout takes it within a few ms, or a file or pipe
    // would never see it.
    write_pending_stdout(5);

    const double semitone = pow(2.0, 1.0 / 12.0);
    chord_cycle(semitone);
}
