// SPDX-License-Identifier: MIT
// The end's event and routine, alone in this file so that the clock's waits
// and the process's set-up share them without linking each other.

#include "process_end.h"

// Written once by end_with (process_prepare); read by the waits.
static HANDLE end_event = nullptr;
static void (*end_routine)() = nullptr;

void end_with(HANDLE event, void (*routine)())
{
    end_event = event;
    end_routine = routine;
}

HANDLE end_asked_event()
{
    return end_event;
}

void end_now()
{
    end_routine();
    // The routine ends the process; were it to return, the system ends it.
    ExitProcess(1);
}
