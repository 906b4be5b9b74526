// SPDX-License-Identifier: MIT
#include "recording_services.h"

#include "dos_services.h"

std::vector<recorded_call> recorded_calls;
size_t record_limit = 72;

// Counted afresh from the record on each call, so clearing recorded_calls also restarts the count.
size_t recorded_beeps()
{
    size_t beeps = 0;
    for (const recorded_call &c : recorded_calls)
        beeps += c.beep;
    return beeps;
}

uint16_t DosBeep(uint16_t frequency_hz, uint16_t duration_ms)
{
    recorded_calls.push_back({true, frequency_hz, duration_ms});
    return 0;
}

uint16_t DosSleep(uint32_t time_ms)
{
    recorded_calls.push_back({false, time_ms, 0});
    // Checked after the push, so the sleep that throws is itself already in the record.
    if (recorded_beeps() >= record_limit)
        throw recording_full{};
    return 0;
}
