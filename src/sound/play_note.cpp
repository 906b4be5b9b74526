// SPDX-License-Identifier: MIT
#include "play_note.h"

#include "dos_services.h"

double note_hz = 0.0;
uint16_t beep_ms = 50;
uint32_t rest_ms = 20;

void play_note()
{
    // The sum is formed in long double and converted by truncation toward zero,
    // which for the positive frequencies of the cycle rounds halves up.
    const long double sum_hz = static_cast<long double>(note_hz) + 0.5L;
    const int64_t whole_hz = static_cast<int64_t>(sum_hz);
    DosBeep(static_cast<uint16_t>(whole_hz & 0xffff), beep_ms);
    DosSleep(rest_ms);
}
