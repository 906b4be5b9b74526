// SPDX-License-Identifier: MIT
#include "chord_cycle.h"

#include "play_note.h"

double low_hz = 100.0;
double high_hz = 3200.0;

// semitone^count by repeated multiplication in long double; each tone forms
// its power afresh and only the stored note is rounded to double.
static long double semitone_power(double semitone, int count)
{
    long double power = semitone;
    for (int i = 1; i < count; ++i)
        power *= semitone;
    return power;
}

void chord_cycle(double semitone)
{
    for (;;) {
        double root_hz = low_hz;
        while (root_hz <= high_hz) {
            note_hz = root_hz;
            play_note();
            note_hz = static_cast<double>(note_hz * semitone_power(semitone, 4));
            play_note();
            note_hz = static_cast<double>(note_hz * semitone_power(semitone, 3));
            play_note();
            root_hz = root_hz * 2.0;
        }
        // Falling groups run root, a minor third down, a fifth down: the
        // major chord whose fifth is the root, so they do not retrace the rise.
        while (root_hz > low_hz) {
            note_hz = root_hz;
            play_note();
            note_hz = static_cast<double>(note_hz / semitone_power(semitone, 3));
            play_note();
            note_hz = static_cast<double>(note_hz / semitone_power(semitone, 4));
            play_note();
            root_hz = root_hz / 2.0;
        }
    }
}
